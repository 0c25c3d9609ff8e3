// The audit log's listing: GET /v1/audit, for levels 1 and 2.
//
//   ?page=1&size=20            paging, newest first (size up to 100)
//   &username=alice | &uid=3   one account's rows (an unknown name lists nothing)
//   &url=/v1/devices           rows whose url starts with this
//   &from=...&to=...           created in [from, to): RFC 3339 or Unix seconds
//
// Answers {"items":[...],"total":n}; an item's data is the masked request body as JSON.

#include <algorithm>
#include <charconv>
#include <map>

#include "account/core.hpp"
#include "base/runtime.hpp"
#include "store/sys_logs.hpp"
#include "web/api/api.hpp"
#include "web/bind.hpp"
#include "web/middleware.hpp"

namespace tuv::web::api {

namespace {

using ojson = nlohmann::ordered_json;

constexpr int64_t kMaxPage = 100;

struct AuditIn {
  PagerFilter pager;
  std::string username;
  int64_t uid = 0;
  std::string url;
  std::string from;
  std::string to;
  void Bind(Binder& b) {
    b.Pager(pager);
    b.Field("username", username);
    b.Field("uid", uid);
    b.Field("url", url);
    b.Field("from", from);
    b.Field("to", to);
  }
};

// A bound of the time range: RFC 3339 text or Unix seconds; the zero time when empty.
Result<Time> time_of(const std::string& text, std::string_view name) {
  if (text.empty()) return Time();
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec == std::errc() && end == text.data() + text.size())
    return Time::Local(std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
  auto t = Time::ParseRFC3339(text);
  if (!t) return fail(std::string(name) + " 时间格式不正确");
  return *t;
}

ojson item_json(const store::SysLog& r, const std::string& username) {
  ojson data = nullptr;
  if (!r.data.empty()) {
    auto parsed = ojson::parse(r.data, nullptr, false);
    if (!parsed.is_discarded()) data = std::move(parsed);
  }
  return ojson{{"id", r.id},
               {"created_at", r.created_at.RFC3339()},
               {"uid", r.uid},
               {"username", username},
               {"method", r.method},
               {"url", r.url},
               {"ip", r.ip},
               {"status_code", r.status_code},
               {"duration", r.duration},
               {"trace_id", r.trace_id},
               {"remark", r.remark},
               {"data", std::move(data)},
               {"error_msg", r.error_msg}};
}

struct Listed {
  std::vector<store::SysLog> rows;
  int64_t total = 0;
  std::map<int64_t, std::string> names;  // uid -> username of the rows' accounts
};

asio::awaitable<Result<ojson>> list_audit(std::shared_ptr<Services> s, Context&, AuditIn& in) {
  store::SysLogFilter f;
  auto from = time_of(in.from, "from");
  auto to = time_of(in.to, "to");
  if (!from) co_return std::unexpected(domain::ErrBadRequest.With(from.error().message()));
  if (!to) co_return std::unexpected(domain::ErrBadRequest.With(to.error().message()));
  f.from = *from;
  f.to = *to;
  f.url_prefix = in.url;
  if (in.uid != 0) f.uid = in.uid;
  f.limit = std::clamp<int64_t>(in.pager.Size > 0 ? in.pager.Size : 20, 1, kMaxPage);
  f.offset = ((in.pager.Page >= 1 ? in.pager.Page : 1) - 1) * f.limit;
  auto run = [&s, &f, &in]() -> Result<Listed> {
    Listed out;
    if (!in.username.empty()) {
      auto user = s->users->store().GetUserByUsername(in.username);
      if (!user) {
        if (store::IsNotFound(user.error())) return out;
        return fail(user.error());
      }
      if (f.uid && *f.uid != user->id) return out;
      f.uid = user->id;
    }
    auto page = store::ListSysLogs(*s->db, f);
    if (!page) return fail(page.error());
    out.rows = std::move(page->first);
    out.total = page->second;
    for (const auto& r : out.rows) {
      if (r.uid == 0 || out.names.contains(r.uid)) continue;
      auto user = s->users->store().GetUserByID(r.uid);
      out.names[r.uid] = user ? user->username : "";
    }
    return out;
  };
  auto listed = co_await run_blocking(run);
  if (!listed) co_return std::unexpected(domain::ErrStore.SetMsg(listed.error().message()));
  ojson items = ojson::array();
  for (const auto& r : listed->rows) items.push_back(item_json(r, r.uid ? listed->names[r.uid] : ""));
  co_return ojson{{"items", std::move(items)}, {"total", listed->total}};
}

}  // namespace

void InstallAuditRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s) {
  setup.v1.GET("/audit", setup.auth, AuthLevel(2),
               WrapH([s](Context& c, AuditIn& in) { return list_audit(s, c, in); }));
}

}  // namespace tuv::web::api
