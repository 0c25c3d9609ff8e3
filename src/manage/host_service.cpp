#include "manage/host_service.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/runtime.hpp"
#include "manage/host_name.hpp"
#include "store/repo.hpp"

namespace tuv::manage {

namespace {
using domain::ErrBadRequest;
using domain::StoreError;

// Whether the host mapping is one of the device's.
bool of_device(const model::Host& h, int64_t device) {
  std::shared_lock lock(h.mu);
  return h.Client && h.Client->Id == device;
}
}  // namespace

// A clash needs both name and location to match, so one name may serve "/" and "/api" as two
// mappings. The host with the given id is passed over, so it does not clash with itself. Each
// host's lock is taken in turn, so the caller must hold none of them.
bool HostNameTaken(const engine::DbUtils& reg, int64_t id, std::string_view name, std::string_view location) {
  for (const auto& h : reg.db().Hosts.Values()) {
    if (!h) continue;
    std::shared_lock lock(h->mu);
    if (h->Id != id && h->HostName == name && h->Location == location) return true;
  }
  return false;
}

HostService::HostService(store::DB db, std::shared_ptr<Engine> sync, engine::DbUtils& registry)
    : db_(std::move(db)), sync_(std::move(sync)), registry_(registry) {}

asio::awaitable<void> HostService::settle() {
  if (sync_) co_await synchronize(*sync_);
}

asio::awaitable<Result<domain::Empty>> HostService::Add(int64_t device, HostAddReq req) {
  auto name = CheckHostName(req.Host, registry_.DeviceHostSuffix());
  if (!name) co_return std::unexpected(name.error());
  req.Host = std::move(*name);
  auto create = [device, &req, &reg = registry_]() -> Result<domain::Empty> {
    auto h = std::make_shared<model::Host>();
    h->Id = reg.GetHostId();
    h->HostName = req.Host;
    h->Target.SetTargetStr(req.Target);
    h->Target.SetLocalProxy(false);
    h->Remark = req.Remark;
    h->Location = req.Location;
    h->Scheme = "all";
    auto client = reg.GetClient(device);
    if (!client) return std::unexpected(StoreError(client.error()));
    h->Client = *client;
    if (auto s = reg.NewHost(h); !s) {
      if (s.error().message() == engine::kErrHostExist) {
        return std::unexpected(ErrBadRequest.SetMsg(std::string(engine::kErrHostExist)));
      }
      return std::unexpected(StoreError(s.error()));
    }
    return domain::Empty{};
  };
  auto made = co_await run_blocking(create);
  if (!made) co_return made;
  co_await settle();
  co_return made;
}

asio::awaitable<Result<HostPage>> HostService::List(int64_t device, store::PagerFilter pager) {
  if (sync_) sync_->Add(2);
  auto read = [this, device, &pager]() -> Result<HostPage> {
    std::vector<store::Host> rows;
    const std::vector<store::QueryOption> opts{store::Where("device_id=? AND visit", device), store::Order("id DESC")};
    auto found = store::Repo<store::Host>(*db_).Find(rows, pager, opts);
    if (!found) return std::unexpected(StoreError(found.error()));
    auto total = store::HostStore(*db_).Count(device);
    if (!total) return std::unexpected(StoreError(total.error()));
    HostPage page;
    for (const auto& r : rows) page.items.push_back(r.Map());
    page.total = *total;
    return page;
  };
  co_return co_await run_blocking(read);
}

asio::awaitable<Result<domain::Empty>> HostService::Update(int64_t device, int64_t id, HostAddReq req) {
  auto name = CheckHostName(req.Host, registry_.DeviceHostSuffix());
  if (!name) co_return std::unexpected(name.error());
  req.Host = std::move(*name);
  auto change = [device, id, &req, &reg = registry_]() -> Result<domain::Empty> {
    auto h = reg.GetHostById(id);
    if (!h || !of_device(**h, device)) return std::unexpected(ErrBadRequest.With(std::string(kNoSuchHost)));
    std::string old_name;
    {
      std::shared_lock lock((*h)->mu);
      old_name = (*h)->HostName;
    }
    if (old_name != req.Host && HostNameTaken(reg, id, req.Host, req.Location)) {
      return std::unexpected(ErrBadRequest.With(std::string(engine::kErrHostExist)));
    }
    auto client = reg.GetClient(device);
    if (!client) return std::unexpected(ErrBadRequest);
    {
      std::unique_lock lock((*h)->mu);
      (*h)->Client = *client;
      (*h)->HostName = req.Host;
      (*h)->Remark = req.Remark;
      (*h)->Location = req.Location;
      (*h)->Scheme = "all";
    }
    (*h)->Target.SetTargetStr(req.Target);
    (*h)->Target.SetLocalProxy(false);
    if (auto s = reg.StoreHostToJsonFile(); !s) return std::unexpected(StoreError(s.error()));
    return domain::Empty{};
  };
  auto done = co_await run_blocking(change);
  if (!done) co_return done;
  co_await settle();
  co_return done;
}

asio::awaitable<Result<domain::Empty>> HostService::Delete(int64_t device, int64_t id) {
  auto del = [device, id, &reg = registry_]() -> Result<domain::Empty> {
    auto h = reg.GetHostById(id);
    if (!h || !of_device(**h, device)) return std::unexpected(ErrBadRequest.With(std::string(kNoSuchHost)));
    reg.DelHost(id);
    return domain::Empty{};
  };
  auto done = co_await run_blocking(del);
  if (!done) co_return done;
  co_await settle();
  co_return done;
}

}  // namespace tuv::manage
