// Device, dashboard, system and private network group routes.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "base/version.hpp"
#include "manage/device_service.hpp"
#include "manage/group_service.hpp"
#include "manage/sync.hpp"
#include "manage/sysinfo.hpp"
#include "web/api/api.hpp"
#include "web/bind.hpp"
#include "web/middleware.hpp"
#include "web/page_tickets.hpp"
#include "web/token.hpp"

namespace tuv::web::api {

namespace {

using ojson = nlohmann::ordered_json;
using SvcPtr = std::shared_ptr<Services>;

// Longest remark, device name or search text accepted, in bytes; longest verify key.
constexpr size_t kMaxRemarkBytes = 1024;
constexpr size_t kMaxVKeyBytes = 128;

constexpr std::string_view kBadParams = "参数有误";

Result<void> too_long(std::string_view key, const std::string& value, size_t max) {
  if (value.size() > max) return fail(std::string(key) + " 长度不能超过 " + std::to_string(max));
  return ok();
}

// ---- records

struct NDevice {
  std::string Remark;
  std::string VKey;
  void Bind(Binder& b) {
    b.Field("remark", Remark);
    b.Field("vkey", VKey);
  }
  Result<void> Validate() const {
    if (auto s = too_long("remark", Remark, kMaxRemarkBytes); !s) return s;
    return too_long("vkey", VKey, kMaxVKeyBytes);
  }
};

struct ListReq {
  PagerFilter pager;
  std::string Key;
  void Bind(Binder& b) {
    b.Pager(pager);
    b.Field("key", Key);
  }
  Result<void> Validate() const { return too_long("key", Key, kMaxRemarkBytes); }
};

struct RenameReq {
  std::string Name;
  void Bind(Binder& b) { b.Field("name", Name); }
  Result<void> Validate() const { return too_long("name", Name, kMaxRemarkBytes); }
};

// ---- device handlers

asio::awaitable<void> add_device(SvcPtr s, Context& c) {
  NDevice in;
  if (auto err = BindJSON(c, in)) {
    Fail(c, domain::ErrBadRequest.With(std::move(*err)));
    co_return;
  }
  std::string remark = std::string(TrimSpace(in.Remark));
  if (remark.empty()) {
    Fail(c, domain::ErrBadRequest.With("remark 为必填字段"));
    co_return;
  }
  std::string vkey = std::move(in.VKey);
  const bool compress = s->cfg.Compress;
  const bool crypt = s->cfg.Crypt;
  auto done = co_await s->devices->New(CallerOf(c), std::move(remark), std::move(vkey), compress, crypt);
  if (!done) {
    Fail(c, done.error());
    co_return;
  }
  Success(c, ojson::object());
}

asio::awaitable<void> list_devices(SvcPtr s, Context& c) {
  ListReq in;
  if (auto err = BindQuery(c, in)) {
    Fail(c, domain::ErrBadRequest.With(std::move(*err)));
    co_return;
  }
  std::string key = std::move(in.Key);
  auto page = co_await s->devices->List(CallerOf(c), in.pager, std::move(key));
  if (!page) {
    Fail(c, page.error());
    co_return;
  }
  Success(c, ojson(*page));
}

asio::awaitable<void> delete_device(SvcPtr s, Context& c) {
  const int64_t id = PathID(c);
  if (!co_await DeviceOwned(*s, c, id)) co_return;
  auto done = co_await s->devices->Delete(id);
  if (!done) {
    Fail(c, done.error());
    co_return;
  }
  Success(c, ojson{{"id", id}});
}

asio::awaitable<void> rename_device(SvcPtr s, Context& c) {
  const int64_t id = PathID(c);
  RenameReq in;
  if (auto err = BindJSON(c, in); err || in.Name.empty()) {
    Fail(c, domain::ErrBadRequest.With(std::string(kBadParams)));
    co_return;
  }
  if (!co_await DeviceOwned(*s, c, id)) co_return;
  manage::DeviceService::RemarkChange change = [name = in.Name](store::DeviceRemark& d) { d.remark = name; };
  auto done = co_await s->devices->UpdateRemark(id, change);
  if (!done) {
    Fail(c, domain::ErrBadRequest.With(done.error().message()));
    co_return;
  }
  Success(c, ojson{{"id", id}});
}

asio::awaitable<void> change_status(SvcPtr s, Context& c) {
  const int64_t id = PathID(c);
  const bool enabled = c.Param("status") == "true";
  // a missing device is no error; another account's device answers the same and stays
  if (!co_await s->devices->Owned(CallerOf(c), id)) {
    Success(c, ojson::object());
    co_return;
  }
  co_await s->devices->ChangeStatus(id, enabled);
  co_await manage::synchronize(*s->sync);
  Success(c, ojson::object());
}

// A token for the device's page: the caller's login limited to /v1/tvd/<id>/ and to at
// most kPageTokenLife, so that what the page's own script may read of its address opens
// nothing else. It dies with the caller's login.
constexpr std::chrono::seconds kPageTokenLife{30 * 60};

std::string PagePath(int64_t id) { return "/v1/tvd/" + std::to_string(id) + "/"; }

// The caller's login limited to the device's page, or the failure answered.
std::optional<PageTickets::Grant> page_grant(const std::string& secret, int64_t id, Context& c) {
  const std::string credential = c.GetString(kTokenKey);
  auto payload = VerifyToken(std::string_view(credential).substr(std::min<size_t>(7, credential.size())), secret);
  if (!payload) {
    Fail(c, domain::ErrUnauthorizedToken.SetMsg("身份验证失败"));
    return std::nullopt;
  }
  const auto now = static_cast<int64_t>(UnixNow());
  auto exp = payload->find("exp");
  const int64_t left = exp == payload->end() ? kPageTokenLife.count() : JsonInt(&*exp) - now;
  const auto life = std::chrono::seconds(std::clamp<int64_t>(left, 1, kPageTokenLife.count()));
  auto epoch = payload->find(std::string(kTokenEpochClaim));
  auto data = payload->find("Data");
  auto token = NewToken(data == payload->end() ? nlohmann::json::object() : *data, secret,
                        {WithExpires(life), WithTokenEpoch(epoch == payload->end() ? 0 : JsonInt(&*epoch)),
                         WithPathPrefix(PagePath(id))});
  if (!token) {
    Fail(c, domain::ErrServer.With(token.error().message()));
    return std::nullopt;
  }
  return PageTickets::Grant{id, std::move(*token), life.count()};
}

asio::awaitable<void> page_token(SvcPtr s, std::string secret, Context& c) {
  const int64_t id = PathID(c);
  if (!co_await DeviceOwned(*s, c, id)) co_return;
  auto grant = page_grant(secret, id, c);
  if (!grant) co_return;
  Success(c, ojson{{"token", grant->token}, {"expired_at", static_cast<int64_t>(UnixNow()) + grant->max_age}});
}

// A single-use ticket for the device's page, for a form post to /v1/device-page.
asio::awaitable<void> page_ticket(SvcPtr s, std::string secret, std::shared_ptr<PageTickets> tickets,
                                  Context& c) {
  const int64_t id = PathID(c);
  if (!co_await DeviceOwned(*s, c, id)) co_return;
  auto grant = page_grant(secret, id, c);
  if (!grant) co_return;
  const std::string ticket = tickets->Issue(std::move(*grant));
  Success(c, ojson{{"ticket", ticket}, {"expired_at", static_cast<int64_t>(UnixNow()) + PageTickets::kTicketLife.count()}});
}

// The ticket of a form post, exchanged for the page's cookie; the tab goes on to the page.
// No login is needed here: the ticket is the proof, and it opens nothing a second time.
asio::awaitable<void> open_page(std::shared_ptr<PageTickets> tickets, Context& c) {
  std::string ticket;
  if (auto src = SourceOf(c); src && src->kind == BindSource::Kind::Values) {
    // the form's own field (the body's values come before the query's)
    for (auto& [k, v] : src->values) {
      if (k != "ticket") continue;
      ticket = v;
      break;
    }
  }
  auto grant = ticket.empty() ? std::nullopt : tickets->Redeem(ticket);
  if (!grant) {
    c.Data(401, "text/plain; charset=utf-8", "身份验证失败，请从控制台重新打开设备页面");
    co_return;
  }
  const std::string path = PagePath(grant->device);
  c.SetHeader("Set-Cookie", std::string(kPageCookie) + "=" + grant->token + "; Path=" + path +
                                "; Max-Age=" + std::to_string(grant->max_age) + "; HttpOnly; SameSite=Strict");
  c.SetHeader("Cache-Control", "no-store");
  c.Redirect(303, path);
  co_return;
}

asio::awaitable<void> home(SvcPtr s, std::string version, int64_t port, Context& c) {
  auto r = co_await s->devices->Home(CallerOf(c));
  if (!r) {
    Fail(c, r.error());
    co_return;
  }
  r->Version = std::move(version);
  r->Port = port;
  Success(c, ojson(*r));
}

asio::awaitable<void> system_info(std::string version, Context& c) {
  const std::string started = Time::Local(manage::sysinfo::ProcessStart()).Format();
  ojson pairs = ojson::array();
  pairs.push_back(ojson{{"k", "启动时间"}, {"v", started}});
  pairs.push_back(ojson{{"k", "软件版本"}, {"v", version}});
  Success(c, ojson{{"version", std::move(pairs)}});
  // Nothing above suspends; this co_return is what makes the function a coroutine, as its
  // awaitable return type needs.
  co_return;
}

// ---- group handlers (through WrapH)

// The group service's inputs with their request keys.
struct FindGroupsIn : manage::pnet::FindGroupInput {
  // The derived record adds only the mapping of keys to fields, so find_groups can take the plain
  // service input by reference to the base. The three records below work the same way.
  void Bind(Binder& b) {
    b.Pager(pager);
    b.Field("gateway", Gateway);
    b.Field("name", Name);
    b.Field("username", Username);
  }
};

struct AddGroupIn : manage::pnet::AddGroupInput {
  void Bind(Binder& b) {
    b.Field("gateway", Gateway);
    b.Field("name", Name);
    b.Field("username", Username);
  }
};

struct FindP2PsIn : manage::pnet::FindP2PInput {
  void Bind(Binder& b) {
    b.Pager(pager);
    b.Field("group_id", GroupID);
  }
};

struct SetP2PIn : manage::pnet::SetP2PInput {
  void Bind(Binder& b) {
    b.Field("group_id", GroupID);
    b.Field("device_ids", DeviceIDs);
  }
};

asio::awaitable<Result<ojson>> find_groups(SvcPtr s, manage::pnet::FindGroupInput& in) {
  auto r = co_await s->groups->FindGroups(in);
  if (!r) co_return std::unexpected(r.error());
  ojson items = ojson::array();
  for (const auto& g : r->items) items.push_back(g);
  co_return ojson{{"items", std::move(items)}, {"total", r->total}};
}

asio::awaitable<Result<ojson>> add_group(SvcPtr s, manage::pnet::AddGroupInput& in) {
  auto r = co_await s->groups->AddGroup(in);
  if (!r) co_return std::unexpected(r.error());
  co_return ojson(*r);
}

asio::awaitable<Result<ojson>> del_group(SvcPtr s, Context& c) {
  std::string id = c.Param("id");
  auto r = co_await s->groups->DelGroup(std::move(id));
  if (!r) co_return std::unexpected(r.error());
  co_return ojson(*r);
}

asio::awaitable<Result<ojson>> find_p2ps(SvcPtr s, manage::pnet::FindP2PInput& in) {
  auto r = co_await s->groups->FindP2Ps(in);
  if (!r) co_return std::unexpected(r.error());
  // each member as its device row; a row that cannot be read is left out
  auto devices = [st = s->groups->storer(), members = r->items]() mutable {
    ojson items = ojson::array();
    for (const auto& m : members) {
      auto d = store::GetDevice(st, m.device_id);
      if (!d) {
        log::error("get device", {{"err", d.error().detail}});
        continue;
      }
      items.push_back(*d);
    }
    return items;
  };
  ojson items = co_await run_blocking(devices);
  co_return ojson{{"items", std::move(items)}, {"total", r->total}};
}

asio::awaitable<Result<ojson>> set_p2p(SvcPtr s, manage::pnet::SetP2PInput& in) {
  auto r = co_await s->groups->SetP2P(in);
  if (!r) co_return std::unexpected(r.error());
  s->devices->LogUnknown(in.DeviceIDs);
  co_return ojson{{"msg", "ok"}};
}

}  // namespace

void InstallDeviceRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s) {
  auto& v1 = setup.v1;
  const HandlerFunc& auth = setup.auth;
  const std::string version = setup.inputs.version;
  const int64_t bridge_port = setup.inputs.bridge_port;

  v1.GET("/system", auth, [version](Context& c) { return system_info(version, c); });
  v1.GET("/home", auth, [s, version, bridge_port](Context& c) { return home(s, version, bridge_port, c); });

  v1.GET("/devices", auth, EtagHandler(), [s](Context& c) { return list_devices(s, c); });
  v1.POST("/devices", auth, [s](Context& c) { return add_device(s, c); });
  v1.DELETE("/devices/:id", auth, [s](Context& c) { return delete_device(s, c); });
  v1.PUT("/devices/:id", auth, [s](Context& c) { return rename_device(s, c); });
  v1.PUT("/devices/:id/status/:status", auth, [s](Context& c) { return change_status(s, c); });
  v1.POST("/devices/:id/page-token", auth,
          [s, secret = setup.secret](Context& c) { return page_token(s, secret, c); });
  auto tickets = std::make_shared<PageTickets>();
  v1.POST("/devices/:id/page-ticket", auth,
          [s, secret = setup.secret, tickets](Context& c) { return page_ticket(s, secret, tickets, c); });
  v1.POST("/device-page", [tickets](Context& c) { return open_page(tickets, c); });

  // Private networks span devices of every account and carry the P2P settings: levels
  // 1 and 2 only.
  const HandlerFunc admin = AuthLevel(2);
  v1.GET("/groups", auth, admin, WrapH([s](Context&, FindGroupsIn& in) { return find_groups(s, in); }));
  v1.POST("/groups", auth, admin, WrapH([s](Context&, AddGroupIn& in) { return add_group(s, in); }));
  v1.DELETE("/groups/:id", auth, admin, WrapH([s](Context& c, Empty&) { return del_group(s, c); }));
  v1.GET("/p2ps", auth, admin, WrapH([s](Context&, FindP2PsIn& in) { return find_p2ps(s, in); }));
  v1.POST("/p2ps", auth, admin, WrapH([s](Context&, SetP2PIn& in) { return set_p2p(s, in); }));
}

}  // namespace tuv::web::api
