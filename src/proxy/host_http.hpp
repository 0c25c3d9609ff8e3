#pragma once
// The host proxy's HTTP front end: one browser connection, request after request, over
// plain TCP or over a TLS connection the HTTPS front end terminated.
//
// Requests for the same host mapping share one device stream; a request for another
// mapping closes that stream (after the answers still due) and opens one to the new
// mapping's device. A response task per stream relays the answers in order, while the
// request loop reads and forwards the next requests. Bodies and answers are streamed,
// never held whole; answers of paths with a "." may be kept in the response cache.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxy/cache.hpp"
#include "proxy/host_server.hpp"
#include "proxy/port_server.hpp"
#include "transport/stream.hpp"

namespace tuv::proxy {

using ResponseCache = Cache<std::string, std::shared_ptr<const std::string>>;

class HttpServer final : public BaseServer, public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(std::shared_ptr<NetBridge> bridge, model::TunnelPtr task, HostProxyOptions opts);

  // One browser connection, request after request; scheme ("http" or "https") is what
  // its requests are looked up and logged with.
  asio::awaitable<void> ServeConnection(StreamPtr c, std::string scheme);

  size_t CacheLen();

 private:
  struct Exchange;
  struct Pending;
  struct Browser;
  struct Mapping;
  enum class CacheAnswer { None, Answered, Stop };
  // The steps of ServeConnection: the mapping of the current request (its device stream
  // and response task), the requests for it until another mapping is asked for (true) or
  // the connection ends (false), a request answered from the cache, one forwarded, the
  // next request head, and the end of the connection.
  // self: the server stays alive while the loop runs (it may run on another thread).
  asio::awaitable<void> ServeBrowser(std::shared_ptr<HttpServer> self, std::unique_ptr<Browser> b);
  asio::awaitable<std::optional<Mapping>> OpenMapping(Browser& b);
  asio::awaitable<bool> ServeMapping(Browser& b, const Mapping& m);
  asio::awaitable<CacheAnswer> AnswerFromCache(Browser& b, const Mapping& m);
  asio::awaitable<bool> ForwardRequest(Browser& b, const Mapping& m);
  asio::awaitable<bool> ReadNextHead(Browser& b);
  asio::awaitable<void> EndConnection(Browser& b);
  asio::awaitable<void> ResponseTask(std::shared_ptr<Exchange> x, StreamPtr c);
  asio::awaitable<void> Finish(std::shared_ptr<Exchange> x);
  // 400 for a request whose body framing is ambiguous (the connection then closes).
  asio::awaitable<void> WriteBadFraming(transport::Stream& c);
  std::shared_ptr<const std::string> CacheGet(const std::string& key);
  void CacheAdd(const std::string& key, std::string value);
  // Counts one answer to the browser by its status class (nothing for another code).
  void count_answer(int status) const;

  HostProxyOptions o_;
  std::mutex cache_mu_;
  std::unique_ptr<ResponseCache> cache_;  // only with use_cache
};

}  // namespace tuv::proxy
