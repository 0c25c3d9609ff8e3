#pragma once
// The engine's metrics: the counter handles its parts are given when they are built, and
// the series read from its records and sessions whenever the registry is rendered (a
// device's or tunnel's series exist exactly as long as its record).

#include "base/conn_limit.hpp"
#include "base/metrics.hpp"
#include "engine/bridge.hpp"
#include "proxy/net_bridge.hpp"

namespace tuv::engine {

class TaskManager;

struct EngineCounters {
  BridgeCounters bridge;
  proxy::ProxyCounters proxy;
  ConnGate::RefusalCounters bridge_port;  // the shared bridge port's gate
  ConnGate::RefusalCounters web_port;     // the web port's gate
};

// Adds the counter families and takes their handles (once per registry).
EngineCounters AddEngineCounters(metrics::Registry& reg);

// Adds the families read from the task manager's records at render time: devices online,
// bridge sessions, and connections and bytes per device and per tunnel. tasks must outlive
// every render.
void AddEngineSeries(metrics::Registry& reg, const TaskManager& tasks);

}  // namespace tuv::engine
