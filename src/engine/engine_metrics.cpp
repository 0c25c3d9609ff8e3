#include "engine/engine_metrics.hpp"

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "engine/tasks.hpp"

namespace tuv::engine {

namespace {

// The id of the client a tunnel belongs to, 0 for none.
template <class Rec>
int64_t owner_of(const Rec& r) {
  std::shared_lock lock(r.mu);
  return r.Client ? r.Client->Id : 0;
}

}  // namespace

EngineCounters AddEngineCounters(metrics::Registry& reg) {
  auto& refused = reg.AddCounter("tuvaris_connections_refused_total",
                                 "Connections refused before they were served, by port and reason.",
                                 {"port", "reason"});
  auto& hosts = reg.AddCounter("tuvaris_host_proxy_requests_total",
                               "Answers of the host proxy by status class: the devices' answers, and its own refusals "
                               "(no mapping or device, ambiguous framing).", {"class"});
  auto& stalls = reg.AddCounter("tuvaris_mux_window_stalls_total",
                                "Times a stream writer of a bridge multiplexer waited for the peer's window.");
  EngineCounters c;
  c.bridge.bad_handshake = &refused.With({"bridge", "bad_handshake"});
  c.bridge.disabled_client = &refused.With({"bridge", "disabled_client"});
  c.bridge.no_key = &refused.With({"bridge", "no_key"});
  c.bridge.unknown_work_type = &refused.With({"bridge", "unknown_work_type"});
  c.bridge.window_stalls = &stalls.With({});
  c.bridge_port = {&refused.With({"bridge", "per_address"}), &refused.With({"bridge", "total"})};
  c.web_port = {&refused.With({"web", "per_address"}), &refused.With({"web", "total"})};
  c.proxy.refused_traffic_limit = &refused.With({"tunnel", "traffic_limit"});
  c.proxy.refused_conn_limit = &refused.With({"tunnel", "conn_limit"});
  for (int i = 0; i < 5; ++i) c.proxy.host_answers[i] = &hosts.With({std::to_string(i + 1) + "xx"});
  return c;
}

void AddEngineSeries(metrics::Registry& reg, const TaskManager& tasks) {
  using metrics::Samples;
  using metrics::Type;
  const TaskManager* t = &tasks;
  reg.AddComputed("tuvaris_devices_online", "Devices with a bridge session.", Type::Gauge, {}, [t](Samples& out) {
    auto b = t->bridge();
    int64_t n = 0;
    if (b) {
      for (const auto& c : t->registry().db().Clients.Values()) n += b->GetSession(c->Id) ? 1 : 0;
    }
    out.push_back({{}, static_cast<double>(n)});
  });
  reg.AddComputed("tuvaris_bridge_sessions", "Sessions the bridge holds (a device's connections to it).",
                  Type::Gauge, {}, [t](Samples& out) {
                    auto b = t->bridge();
                    out.push_back({{}, b ? static_cast<double>(b->Client.Len()) : 0.0});
                  });

  // per tunnel
  reg.AddComputed("tuvaris_tunnel_connections_total", "Public connections a tunnel served since start.",
                  Type::Counter, {"device", "tunnel"}, [t](Samples& out) {
                    for (const auto& r : t->registry().db().Tasks.Values())
                      out.push_back({{std::to_string(owner_of(*r)), std::to_string(r->Id)},
                                     static_cast<double>(r->ConnsServed.load(std::memory_order_relaxed))});
                  });
  reg.AddComputed("tuvaris_tunnel_connections_open", "Public connections of a tunnel open now.", Type::Gauge,
                  {"device", "tunnel"}, [t](Samples& out) {
                    for (const auto& r : t->registry().db().Tasks.Values())
                      out.push_back({{std::to_string(owner_of(*r)), std::to_string(r->Id)},
                                     static_cast<double>(r->ConnsOpen.load(std::memory_order_relaxed))});
                  });
  reg.AddComputed("tuvaris_tunnel_bytes_total",
                  "Bytes through a tunnel, charged when a connection ends: in from the public side toward the "
                  "device, out from the device back.",
                  Type::Counter, {"device", "tunnel", "direction"}, [t](Samples& out) {
                    for (const auto& r : t->registry().db().Tasks.Values()) {
                      const auto f = r->Flow.Get();
                      const std::string dev = std::to_string(owner_of(*r)), id = std::to_string(r->Id);
                      out.push_back({{dev, id, "in"}, static_cast<double>(f.InletFlow)});
                      out.push_back({{dev, id, "out"}, static_cast<double>(f.ExportFlow)});
                    }
                  });

  // per device
  reg.AddComputed("tuvaris_device_connections_total", "Public connections admitted for a device since start.",
                  Type::Counter, {"device"}, [t](Samples& out) {
                    for (const auto& c : t->registry().db().Clients.Values())
                      out.push_back({{std::to_string(c->Id)},
                                     static_cast<double>(c->ConnsServed.load(std::memory_order_relaxed))});
                  });
  reg.AddComputed("tuvaris_device_connections_open", "Public connections of a device open now.", Type::Gauge,
                  {"device"}, [t](Samples& out) {
                    for (const auto& c : t->registry().db().Clients.Values())
                      out.push_back({{std::to_string(c->Id)}, static_cast<double>(c->NowConn.load())});
                  });
  reg.AddComputed("tuvaris_device_bytes_total",
                  "Bytes through a device's tunnels and hosts, as charged to them: in toward the device, out "
                  "from it.",
                  Type::Counter, {"device", "direction"}, [t](Samples& out) {
                    const auto& db = t->registry().db();
                    struct Sum {
                      int64_t in = 0, out = 0;
                    };
                    std::unordered_map<int64_t, Sum> sums;
                    for (const auto& c : db.Clients.Values()) sums[c->Id];
                    auto add = [&](const auto& rec) {
                      auto it = sums.find(owner_of(*rec));
                      if (it == sums.end()) return;
                      const auto f = rec->Flow.Get();
                      it->second.in += f.InletFlow;
                      it->second.out += f.ExportFlow;
                    };
                    for (const auto& h : db.Hosts.Values()) add(h);
                    for (const auto& r : db.Tasks.Values()) add(r);
                    for (const auto& [id, s] : sums) {
                      out.push_back({{std::to_string(id), "in"}, static_cast<double>(s.in)});
                      out.push_back({{std::to_string(id), "out"}, static_cast<double>(s.out)});
                    }
                  });
}

}  // namespace tuv::engine
