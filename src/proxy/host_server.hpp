#pragma once
// The host proxy: web services inside devices' networks published by host name on the
// shared public port. Plain HTTP requests are matched by their Host, TLS connections by
// the server name of their ClientHello; TLS is terminated with the host mapping's own
// certificate (or the default one) or, in pass-through mode, relayed untouched.
//
// One browser connection carries any number of requests. Requests for the same host
// mapping share one device stream; a request for another mapping closes that stream
// (after the answers still due) and opens one to the new mapping's device. A response
// task per stream relays the answers in order, while the request loop reads and
// forwards the next requests. Bodies and answers are streamed, never held whole.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/config.hpp"
#include "base/map.hpp"
#include "base/result.hpp"
#include "proxy/net_bridge.hpp"
#include "model/records.hpp"
#include "proxy/cache.hpp"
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
  int64_t httpPort = 0;
  int64_t httpsPort = 0;
  bool useCache = false;
  int64_t cacheLen = 100;
  bool addOrigin = true;
  bool justProxy = false;  // HTTPS passed through untouched
  std::string defaultCertFile;
  std::string defaultKeyFile;
  // A browser connection may wait this long for its next request head or the next
  // piece of a request body; a write to the browser may stall ioTimeout.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration ioTimeout = std::chrono::seconds(60);
  // The ClientHello of a TLS connection must arrive within this time.
  std::chrono::steady_clock::duration helloTimeout = std::chrono::seconds(10);
  // Where the plain HTTP and the TLS connections come from (null: unavailable).
  std::function<std::shared_ptr<transport::Listener>()> httpListener;
  std::function<std::shared_ptr<transport::Listener>()> httpsListener;
  // Where host mappings are looked up (required).
  HostLookup lookup;
  // Device host names under this suffix carry a device's key: log lines shorten it.
  std::string deviceHostSuffix;
  // Folder holding web/static/page/error.html (empty: GetRunPath()).
  std::string runPath;
};

using ResponseCache = Cache<std::string, std::shared_ptr<const std::string>>;

class HttpsServer;

class httpServer final : public Service, public BaseServer, public std::enable_shared_from_this<httpServer> {
 public:
  httpServer(asio::any_io_executor ex, std::shared_ptr<NetBridge> bridge, model::TunnelPtr task,
             HostProxyOptions opts);

  // Loads the error page, starts the HTTPS side and serves plain HTTP until closed.
  asio::awaitable<Result<void>> Start() override;
  // Closes both listeners.
  Result<void> Close() override;

  // The handler of one scheme's connections ("http" or "https").
  transport::ConnHandler NewServer(int64_t port, std::string scheme);
  // One browser connection, request after request.
  asio::awaitable<void> handleHttp(StreamPtr c, std::string scheme);

  size_t CacheLen();

 private:
  friend class HttpsServer;
  struct Exchange;
  struct Pending;
  struct Browser;
  struct Mapping;
  enum class CacheAnswer { None, Answered, Stop };
  // The steps of handleHttp: the mapping of the current request (its device stream and
  // response task), the requests for it until another mapping is asked for (true) or
  // the connection ends (false), a request answered from the cache, one forwarded, the
  // next request head, and the end of the connection.
  asio::awaitable<void> serveBrowser(std::unique_ptr<Browser> b);
  // The executor of the first request's device, once the browser's connection has moved
  // there (a TLS connection does not move; it is then served where it is).
  std::optional<asio::any_io_executor> moveToDevice(Browser& b);
  asio::awaitable<std::optional<Mapping>> openMapping(Browser& b);
  asio::awaitable<bool> serveMapping(Browser& b, const Mapping& m);
  asio::awaitable<CacheAnswer> answerFromCache(Browser& b, const Mapping& m);
  asio::awaitable<bool> forwardRequest(Browser& b, const Mapping& m);
  asio::awaitable<bool> readNextHead(Browser& b);
  asio::awaitable<void> endConnection(Browser& b);
  asio::awaitable<void> responseTask(std::shared_ptr<Exchange> x, StreamPtr c);
  asio::awaitable<void> finish(std::shared_ptr<Exchange> x);
  // 400 for a request whose body framing is ambiguous (the connection then closes).
  asio::awaitable<void> writeBadFraming(transport::Stream& c);
  std::shared_ptr<const std::string> cacheGet(const std::string& key);
  void cacheAdd(const std::string& key, std::string value);

  asio::any_io_executor ex_;
  HostProxyOptions o_;
  std::mutex cache_mu_;
  std::unique_ptr<ResponseCache> cache_;  // only with useCache
  std::mutex listeners_mu_;
  std::shared_ptr<transport::Listener> http_listener_, https_listener_;
  std::shared_ptr<HttpsServer> https_;
};

// The TLS server of one server name: connections handed over (unbuffered) to the
// server that decrypts them. Close does nothing; connections for a server that could
// not start are closed, so that none waits for it.
class HttpsListener final : public transport::Listener, public std::enable_shared_from_this<HttpsListener> {
 public:
  HttpsListener(asio::any_io_executor ex, std::string parent_addr);
  ~HttpsListener() override;

  // The next handed-over connection; "get connection error" once shut.
  asio::awaitable<Result<StreamPtr>> accept() override;
  void close() override {}
  std::string address() const override { return parentListener_; }

  // Hands a connection to the server.
  asio::awaitable<Result<void>> Hand(StreamPtr c);
  // For a server that could not start: every connection handed over from now on is
  // closed at once. The listener must live for the rest of the process (it is kept in
  // httpsListenerMap).
  void Shut();

 private:
  struct Channel;
  asio::any_io_executor ex_;
  std::unique_ptr<Channel> acceptConn_;
  std::string parentListener_;
};

class HttpsServer final : public std::enable_shared_from_this<HttpsServer> {
 public:
  HttpsServer(asio::any_io_executor ex, std::shared_ptr<transport::Listener> l,
              std::shared_ptr<NetBridge> bridge, model::TunnelPtr task, HostProxyOptions opts);

  // Serves the TLS connections of the listener until it closes.
  asio::awaitable<Result<void>> Start();
  // Starts the TLS server of one name on l with the certificate files.
  void NewHttps(std::shared_ptr<HttpsListener> l, std::string cert_file, std::string key_file);
  // Pass-through: the device's target gets the TLS stream untouched.
  asio::awaitable<void> handleHttps(StreamPtr c);

  // server name (or "default") -> the listener of its TLS server; at most
  // kMaxRecordedNames names are recorded (later ones are looked up each time)
  Map<std::string, std::shared_ptr<HttpsListener>> httpsListenerMap;
  static constexpr size_t kMaxRecordedNames = 4096;

 private:
  // certificate and key file names -> the listener of the TLS server made from them
  Map<std::string, std::shared_ptr<HttpsListener>> tlsByFiles_;
  asio::awaitable<void> route(StreamPtr c);
  asio::awaitable<void> serveTls(std::shared_ptr<HttpsListener> l, std::string cert_file, std::string key_file);

  asio::any_io_executor ex_;
  std::shared_ptr<transport::Listener> listener_;
  HostProxyOptions o_;
  std::shared_ptr<httpServer> http_;  // scheme "https": no origin headers, no error page
};

// The task manager's server for the host proxy: settings from the engine configuration,
// listeners from the shared port's multiplexer.
std::function<ServicePtr(asio::any_io_executor, std::shared_ptr<NetBridge>, model::TunnelPtr)>
NewHostServerMode(std::function<std::shared_ptr<PortMux>()> mux, HostLookup lookup, VardeConfig cfg,
                  std::string deviceHostSuffix = "");

}  // namespace tuv::proxy
