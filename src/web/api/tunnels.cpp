// Routes of a device's tunnels and host mappings, the port check and the port range.
//
// The handlers bind and check the request; the tunnel and host services change the
// engine (on the blocking pool) and wait for the sync engine before the answer.

#include <memory>
#include <string>

#include "engine/registry.hpp"
#include "manage/device_service.hpp"
#include "manage/host_service.hpp"
#include "manage/tunnel_service.hpp"
#include "web/api/api.hpp"
#include "web/bind.hpp"
#include "web/middleware.hpp"

namespace tuv::web::api {

namespace {

using manage::HostService;
using manage::TunnelService;
using TunnelsPtr = std::shared_ptr<TunnelService>;
using HostsPtr = std::shared_ptr<HostService>;
using SvcPtr = std::shared_ptr<Services>;

// ---- request records

struct AddTunerReq {
  int64_t Port = 0;
  std::string Remark;
  std::string Mode;
  std::string Target;
  // password: the key of a secret or p2p tunnel; with username, the one login of a
  // proxy-mode tunnel
  manage::ProxyLogin Login;
  nlohmann::json Accounts;  // proxy modes: [{"user", "password"}, ...]; null when not sent
  void Bind(Binder& b) {
    b.Field("port", Port);
    b.Field("remark", Remark);
    b.Field("mode", Mode);
    b.Field("target", Target);
    b.Field("username", Login.username);
    b.Field("password", Login.password);
    b.Field("accounts", Accounts);
  }
};

inline constexpr std::string_view kAccountsMalformed = "accounts 须为 {user, password} 的列表";

// What the mode needs of the request: the key of a secret or p2p tunnel, the logins of
// a proxy-mode tunnel.
Result<manage::TunnelSecrets> secrets_of(const AddTunerReq& in) {
  manage::TunnelSecrets out;
  if (engine::IsKeyMode(in.Mode)) {
    out.key = in.Login.password;
    return out;
  }
  out.login = in.Login;
  if (in.Accounts.is_null()) return out;
  if (!in.Accounts.is_array()) return std::unexpected(domain::ErrBadRequest.SetMsg(std::string(kAccountsMalformed)));
  auto& list = out.accounts.emplace();
  for (const auto& a : in.Accounts) {
    const auto user = a.is_object() ? a.find("user") : a.end();
    const auto pass = a.is_object() ? a.find("password") : a.end();
    if (!a.is_object() || user == a.end() || pass == a.end() || !user->is_string() || !pass->is_string())
      return std::unexpected(domain::ErrBadRequest.SetMsg(std::string(kAccountsMalformed)));
    list.push_back({user->get<std::string>(), pass->get<std::string>()});
  }
  return out;
}

struct ListTunnelReq {
  std::string Mode;
  PagerFilter pager;
  void Bind(Binder& b) {
    b.Field("mode", Mode);
    b.Pager(pager);
  }
};

struct HostAddReq {
  // The service's own record is kept as a member, so the handlers pass `in.in` on without copying
  // it field by field.
  manage::HostAddReq in;
  void Bind(Binder& b) {
    b.Field("host", in.Host);
    b.Field("target", in.Target);
    b.Field("remark", in.Remark);
    b.Field("location", in.Location);
  }
};

struct PagerReq {
  PagerFilter pager;
  void Bind(Binder& b) { b.Pager(pager); }
};

struct UpdatePortReq {
  // The range is text under the key "port" and goes through ParsePortRange, unlike the numeric
  // port of a tunnel.
  std::string Port;
  void Bind(Binder& b) { b.Field("port", Port); }
};

// ---- helpers

// A number of the path: text that is not one counts as 0.

// Binds the JSON body (whatever its Content-Type) or the query string; on failure
// answers "ErrBadRequest" with the binder's message.
bool bind_answer(Context& c, std::optional<std::string> err) {
  // No message means the binding worked. On false the failure has already been answered, so the
  // handler must return without answering again.
  if (!err) return true;
  Fail(c, domain::ErrBadRequest.With(std::move(*err)));
  return false;
}
template <class In>
bool bind_body(Context& c, In& in) {
  return bind_answer(c, BindJSON(c, in));
}
template <class In>
bool bind_query(Context& c, In& in) {
  return bind_answer(c, BindQuery(c, in));
}

template <class T>
bool failed(Context& c, const Result<T>& a) {
  if (a) return false;
  Fail(c, a.error());
  return true;
}

// ---- tunnels

asio::awaitable<void> add_tunnel(SvcPtr s, TunnelsPtr svc, Context& c) {
  AddTunerReq in;
  if (!bind_body(c, in)) co_return;
  auto target = manage::CheckTunnelTarget(in.Target);
  if (failed(c, target)) co_return;
  auto secrets = secrets_of(in);
  if (failed(c, secrets)) co_return;
  const int64_t device = PathID(c, "id");
  if (!co_await DeviceOwned(*s, c, device)) co_return;
  if (target->range) {
    auto made = co_await svc->AddByPortRange(device, in.Port, in.Remark, in.Mode, target->text);
    if (failed(c, made)) co_return;
  } else {
    auto made = co_await svc->Add(device, in.Port, in.Remark, in.Mode, target->text, std::move(*secrets));
    if (failed(c, made)) co_return;
  }
  Success(c, {{"id", device}});
}

asio::awaitable<void> list_tunnels(SvcPtr s, TunnelsPtr svc, Context& c) {
  ListTunnelReq in;
  if (!bind_query(c, in)) co_return;
  // a device the caller may not manage lists as a missing one: nothing
  if (!co_await s->devices->Owned(CallerOf(c), PathID(c, "id"))) {
    Success(c, {{"items", nlohmann::ordered_json::array()}, {"total", 0}});
    co_return;
  }
  auto page = co_await svc->List(PathID(c, "id"), in.Mode, in.pager);
  if (failed(c, page)) co_return;
  Success(c, {{"items", std::move(page->items)}, {"total", page->total}});
}

asio::awaitable<void> update_tunnel(SvcPtr s, TunnelsPtr svc, Context& c) {
  AddTunerReq in;
  if (!bind_body(c, in)) co_return;
  auto secrets = secrets_of(in);
  if (failed(c, secrets)) co_return;
  if (!co_await DeviceOwned(*s, c, PathID(c, "id"))) co_return;
  const int64_t id = PathID(c, "tid");
  auto done = co_await svc->Update(PathID(c, "id"), id, in.Port, in.Remark, in.Mode, in.Target, std::move(*secrets));
  if (failed(c, done)) co_return;
  Success(c, {{"id", id}});
}

// PUT .../tunnels/:tid/status/:status, status "true" or "false" as for a device.
asio::awaitable<void> tunnel_status(SvcPtr s, TunnelsPtr svc, Context& c) {
  const int64_t device = PathID(c, "id");
  if (!co_await DeviceOwned(*s, c, device)) co_return;
  const int64_t id = PathID(c, "tid");
  auto done = co_await svc->SetStatus(device, id, c.Param("status") == "true");
  if (failed(c, done)) co_return;
  Success(c, {{"id", id}});
}

// The device's own proxy login, which a proxy-mode tunnel without accounts asks for.
asio::awaitable<void> device_login(SvcPtr s, TunnelsPtr svc, Context& c) {
  const int64_t device = PathID(c, "id");
  if (!co_await DeviceOwned(*s, c, device)) co_return;
  auto login = co_await svc->DeviceLogin(device);
  if (failed(c, login)) co_return;
  Success(c, {{"user", login->username}, {"password", login->password}});
}

asio::awaitable<void> delete_tunnel(SvcPtr s, TunnelsPtr svc, Context& c) {
  const int64_t device = PathID(c, "id");
  if (!co_await DeviceOwned(*s, c, device)) co_return;
  const int64_t id = PathID(c, "tid");
  auto done = co_await svc->Delete(device, id);
  if (failed(c, done)) co_return;
  Success(c, {{"id", id}});
}

asio::awaitable<void> port_detection(TunnelsPtr svc, Context& c) {
  const std::string mode = c.Query("mode");
  // Port text and mode are checked together first, so a bad request is answered without reaching
  // the service; the checked value is what PortDetection gets.
  auto first = manage::CheckPortDetection(c.Query("port"), mode);
  if (failed(c, first)) co_return;
  auto ports = co_await svc->PortDetection(mode, *first);
  Success(c, nlohmann::ordered_json(ports));
}

asio::awaitable<void> get_port_range(std::shared_ptr<manage::PortAllocator> ports, Context& c) {
  Success(c, {{"port", ports->Text()}});
  co_return;
}

asio::awaitable<void> update_port_range(std::shared_ptr<manage::PortAllocator> ports, Context& c) {
  UpdatePortReq in;
  if (!bind_body(c, in)) co_return;
  auto range = manage::ParsePortRange(in.Port);
  if (failed(c, range)) co_return;
  ports->Set(*range);
  Success(c, nlohmann::ordered_json::object());
}

// ---- hosts

asio::awaitable<Result<Empty>> add_host(SvcPtr s, HostsPtr svc, Context& c, HostAddReq& in) {
  const int64_t device = PathID(c, "id");
  auto owned = co_await s->devices->Owned(CallerOf(c), device);
  if (!owned) co_return std::unexpected(owned.error());
  co_return co_await svc->Add(device, in.in);
}

asio::awaitable<void> list_hosts(SvcPtr s, HostsPtr svc, Context& c) {
  PagerReq in;
  if (!bind_query(c, in)) co_return;
  if (!co_await s->devices->Owned(CallerOf(c), PathID(c, "id"))) {
    Success(c, {{"items", nlohmann::ordered_json::array()}, {"total", 0}});
    co_return;
  }
  auto page = co_await svc->List(PathID(c, "id"), in.pager);
  if (failed(c, page)) co_return;
  Success(c, {{"items", std::move(page->items)}, {"total", page->total}});
}

asio::awaitable<void> update_host(SvcPtr s, HostsPtr svc, Context& c) {
  HostAddReq in;
  if (!bind_body(c, in)) co_return;
  if (!co_await DeviceOwned(*s, c, PathID(c, "id"))) co_return;
  const int64_t id = PathID(c, "hid");
  auto done = co_await svc->Update(PathID(c, "id"), id, in.in);
  if (failed(c, done)) co_return;
  Success(c, {{"id", id}});
}

asio::awaitable<void> delete_host(SvcPtr s, HostsPtr svc, Context& c) {
  const int64_t device = PathID(c, "id");
  if (!co_await DeviceOwned(*s, c, device)) co_return;
  const int64_t id = PathID(c, "hid");
  auto done = co_await svc->Delete(device, id);
  if (failed(c, done)) co_return;
  Success(c, {{"id", id}});
}

}  // namespace

void InstallTunnelRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s) {
  auto tunnels = s->tunnels;
  auto hosts = s->hosts;
  auto& v1 = setup.v1;
  const HandlerFunc& auth = setup.auth;

  v1.POST("/devices/:id/tunnels", auth, [s, tunnels](Context& c) { return add_tunnel(s, tunnels, c); });
  v1.GET("/devices/:id/tunnels", auth, EtagHandler(),
         [s, tunnels](Context& c) { return list_tunnels(s, tunnels, c); });
  v1.DELETE("/devices/:id/tunnels/:tid", auth, [s, tunnels](Context& c) { return delete_tunnel(s, tunnels, c); });
  v1.PUT("/devices/:id/tunnels/:tid", auth, [s, tunnels](Context& c) { return update_tunnel(s, tunnels, c); });
  v1.PUT("/devices/:id/tunnels/:tid/status/:status", auth,
         [s, tunnels](Context& c) { return tunnel_status(s, tunnels, c); });
  v1.GET("/devices/:id/proxy-login", auth, [s, tunnels](Context& c) { return device_login(s, tunnels, c); });

  v1.POST("/devices/:id/hosts", auth,
          WrapH([s, hosts](Context& c, HostAddReq& in) { return add_host(s, hosts, c, in); }));
  v1.GET("/devices/:id/hosts", auth, EtagHandler(), [s, hosts](Context& c) { return list_hosts(s, hosts, c); });
  v1.DELETE("/devices/:id/hosts/:hid", auth, [s, hosts](Context& c) { return delete_host(s, hosts, c); });
  v1.PUT("/devices/:id/hosts/:hid", auth, [s, hosts](Context& c) { return update_host(s, hosts, c); });

  v1.GET("/tunnels/tools/port", auth, [tunnels](Context& c) { return port_detection(tunnels, c); });
  v1.GET("/tunnels/port", auth, [ports = s->ports](Context& c) { return get_port_range(ports, c); });
  // the port range is the server's, not a device's
  v1.PUT("/tunnels/port", auth, AuthLevel(2),
         [ports = s->ports](Context& c) { return update_port_range(ports, c); });
}

}  // namespace tuv::web::api
