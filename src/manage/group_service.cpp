#include "manage/group_service.hpp"

#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace tuv::manage::pnet {

namespace {

Result<void> check_length(std::string_view key, const std::string& value) {
  if (value.size() > kMaxFieldBytes) return fail(std::string(key) + " 长度不能超过 " + std::to_string(kMaxFieldBytes));
  return ok();
}

Error store_error(std::string_view format_head, const tuv::Error& e, std::string_view tail = "") {
  return domain::ErrStore.With(std::string(format_head) + e.message() + std::string(tail));
}

}  // namespace

Result<void> AddGroupInput::Validate() const {
  if (auto s = check_length("gateway", Gateway); !s) return s;
  if (auto s = check_length("name", Name); !s) return s;
  return check_length("username", Username);
}

Result<void> SetP2PInput::Validate() const { return check_length("group_id", GroupID); }

Core::Core(store::Storer storer) : storer_(std::move(storer)) {}

Result<std::shared_ptr<Core>> NewPnetCore(store::DB db) {
  // the server's stores migrate their tables when they are built
  auto storer = store::Storer::New(std::move(db), store::Storer::Migrate::Yes);
  if (!storer) return fail(storer.error());
  return std::make_shared<Core>(std::move(*storer));
}

asio::awaitable<Result<Paged<store::Group>>> Core::FindGroups(FindGroupInput in) {
  auto read = [st = storer_, pager = in.pager]() mutable -> Result<Paged<store::Group>> {
    Paged<store::Group> out;
    auto total = st.Group().Find(out.items, pager, {store::Order("created_at DESC")});
    if (!total) return std::unexpected(store_error("Find err[", total.error(), "]"));
    out.total = *total;
    for (auto& g : out.items) {
      std::vector<store::P2P> members;
      auto n = st.P2P().Find(members, store::Page{kMemberPage, 0}, {store::Where("group_id=?", g.id)});
      if (!n) {
        log::error("Find p2p", {{"err", n.error().message()}, {"group_id", g.id}});
        continue;
      }
      g.nodes = std::move(members);
    }
    return out;
  };
  auto answer = co_await run_blocking(read);
  co_return answer;
}

asio::awaitable<Result<store::Group>> Core::AddGroup(AddGroupInput in) {
  auto add = [st = storer_, in = std::move(in)]() mutable -> Result<store::Group> {
    store::Group g;
    g.gateway = in.Gateway;
    g.name = in.Name;
    g.username = in.Username;
    g.id = store::IDManager(st.db()).UniqueID(kGroupPrefix, kGroupIDLength);
    if (auto s = st.Group().Add(g); !s) return std::unexpected(store_error("Add err[", s.error(), "]"));
    return g;
  };
  auto answer = co_await run_blocking(add);
  co_return answer;
}

asio::awaitable<Result<store::Group>> Core::DelGroup(std::string id) {
  auto del = [st = storer_, id = std::move(id)]() mutable -> Result<store::Group> {
    store::Group g;
    if (auto s = st.Group().Del(g, {store::Where("id=?", id)}); !s)
      return std::unexpected(store_error("Del err[", s.error(), "]"));
    return g;
  };
  auto answer = co_await run_blocking(del);
  co_return answer;
}

asio::awaitable<Result<Paged<store::P2P>>> Core::FindP2Ps(FindP2PInput in) {
  auto read = [st = storer_, in = std::move(in)]() mutable -> Result<Paged<store::P2P>> {
    std::vector<store::QueryOption> opts{store::Order("created_at DESC")};
    if (!in.GroupID.empty()) opts.push_back(store::Where("group_id=?", in.GroupID));
    Paged<store::P2P> out;
    auto total = st.P2P().Find(out.items, in.pager, opts);
    if (!total) return std::unexpected(store_error("Find err[", total.error(), "]"));
    out.total = *total;
    return out;
  };
  auto answer = co_await run_blocking(read);
  co_return answer;
}

asio::awaitable<Result<SetP2PResult>> Core::SetP2P(SetP2PInput in) {
  if (in.DeviceIDs.size() > kMaxGroupDevices) co_return std::unexpected(domain::ErrBadRequest.SetMsg("不能超过 5 个设备"));
  auto apply = [st = storer_, in = std::move(in)]() mutable -> Result<SetP2PResult> {
    std::vector<store::P2P> current;
    auto n = st.P2P().Find(current, store::Page{kMemberPage, 0}, {store::Where("group_id=?", in.GroupID)});
    if (!n) return std::unexpected(store_error("查询关联设备失败: ", n.error()));

    const std::set<int64_t> wished(in.DeviceIDs.begin(), in.DeviceIDs.end());
    std::set<int64_t> members;
    SetP2PResult out;
    for (const auto& m : current) {
      members.insert(m.device_id);
      if (wished.contains(m.device_id)) continue;
      store::P2P gone;
      auto s = st.P2P().Del(gone, {store::Where("group_id=? AND device_id=?", in.GroupID, m.device_id)});
      if (!s) return std::unexpected(store_error("删除设备关联失败: ", s.error()));
      out.removed.push_back(m.device_id);
    }
    for (int64_t id : wished) {
      if (members.contains(id)) continue;
      store::P2P row;
      row.group_id = in.GroupID;
      row.device_id = id;
      if (auto s = st.P2P().Add(row); !s) return std::unexpected(store_error("添加设备关联失败: ", s.error()));
      out.added.push_back(id);
    }
    return out;
  };
  auto answer = co_await run_blocking(apply);
  co_return answer;
}

}  // namespace tuv::manage::pnet
