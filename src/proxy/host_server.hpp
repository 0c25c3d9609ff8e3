#pragma once
// The host proxy: web services inside devices' networks published by host name on the
// shared public port. Plain HTTP requests are matched by their Host, TLS connections by
// the server name of their ClientHello; TLS is terminated with the host mapping's own
// certificate (or the default one) or, in pass-through mode, relayed untouched.
//
// Its rooms: host_http.* is the HTTP front end (a browser connection, request after
// request, and the response cache), host_https.* the HTTPS front end (the server name,
// termination, pass-through). This file holds what both use: the options, the host
// lookup and what it finds, and the service the task manager runs, which starts both
// front ends on the shared port's listeners.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/config.hpp"
#include "base/result.hpp"
#include "model/records.hpp"
#include "proxy/net_bridge.hpp"
#include "proxy/port_mux.hpp"
#include "proxy/port_server.hpp"
#include "transport/listener.hpp"
#include "transport/stream.hpp"

namespace tuv::proxy {

inline constexpr std::string_view kErrorPageFallback = "来到无人的荒漠~";
inline constexpr std::string_view kErrGetConnection = "get connection error";
// A response is kept in the cache only up to this size; larger ones are relayed only.
inline constexpr size_t kMaxCachedResponse = 2 * 1024 * 1024;

// The host mapping for a request: host name, scheme ("http" or "https") and target;
// a failure when none matches.
using HostLookup =
    std::function<Result<model::HostPtr>(std::string_view host, std::string_view scheme, std::string_view target)>;

struct HostProxyOptions {
  int64_t http_port = 0;
  int64_t https_port = 0;
  bool use_cache = false;
  int64_t cache_len = 100;
  bool add_origin = true;
  bool just_proxy = false;  // HTTPS passed through untouched
  std::string default_cert_file;
  std::string default_key_file;
  // A browser connection may wait this long for its next request head or the next
  // piece of a request body; a write to the browser may stall io_timeout.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(60);
  // The ClientHello of a TLS connection must arrive within this time.
  std::chrono::steady_clock::duration hello_timeout = std::chrono::seconds(10);
  // Where the plain HTTP and the TLS connections come from (null: unavailable).
  std::function<std::shared_ptr<transport::Listener>()> http_listener;
  std::function<std::shared_ptr<transport::Listener>()> https_listener;
  // Where host mappings are looked up (required).
  HostLookup lookup;
  // Device host names under this suffix carry a device's key: log lines shorten it.
  std::string device_host_suffix;
  // Folder holding web/static/page/error.html (empty: GetRunPath()).
  std::string run_path;
};

// What the front ends read of a host mapping, and of the client that serves it, taken
// under the record's lock.
struct HostView {
  model::ClientPtr client;
  int64_t id = 0;
  std::string name, host_change, header_change, cert, key;
};
HostView ViewHost(const model::HostPtr& h);

struct ClientView {
  std::string user, password;  // the device's login (basic credentials of its hosts)
  bool crypt = false, compress = false;
};
ClientView ViewClient(const model::ClientPtr& c);

class HttpServer;
class HttpsServer;

// The host proxy's service: loads the error page, starts the HTTPS front end and serves
// plain HTTP until closed.
class HostServer final : public Service, public std::enable_shared_from_this<HostServer> {
 public:
  HostServer(asio::any_io_executor ex, std::shared_ptr<NetBridge> bridge, model::TunnelPtr task,
             HostProxyOptions opts);
  ~HostServer() override;

  asio::awaitable<Result<void>> Start() override;
  // Closes both listeners.
  Result<void> Close() override;

  // Answers held by the plain HTTP side's response cache.
  size_t CacheLen();

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<NetBridge> bridge_;
  model::TunnelPtr task_;
  HostProxyOptions o_;
  std::shared_ptr<HttpServer> http_;
  std::mutex listeners_mu_;
  std::shared_ptr<transport::Listener> http_listener_, https_listener_;
  std::shared_ptr<HttpsServer> https_;
};

// The task manager's server for the host proxy: settings from the engine configuration,
// listeners from the shared port's multiplexer.
std::function<ServicePtr(asio::any_io_executor, std::shared_ptr<NetBridge>, model::TunnelPtr)>
NewHostServerMode(std::function<std::shared_ptr<PortMux>()> mux, HostLookup lookup, VardeConfig cfg,
                  std::string device_host_suffix = "");

}  // namespace tuv::proxy
