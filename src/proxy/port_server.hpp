#pragma once
// The public side of port-mapping tasks: TCP listeners (fixed target, HTTP proxy,
// transparent redirect) and UDP listeners, each connection or datagram session carried
// through the bridge to the task's device.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "base/map.hpp"
#include "base/result.hpp"
#include "proxy/net_bridge.hpp"
#include "model/records.hpp"
#include "proxy/http_message.hpp"
#include "proxy/relay.hpp"
#include "transport/conn.hpp"
#include "transport/listener.hpp"
#include "transport/stream.hpp"

namespace tuv::proxy {

namespace asio = boost::asio;
using transport::StreamPtr;

inline constexpr std::string_view kErrTrafficExceeded = "Traffic exceeded";
inline constexpr std::string_view kErrConnLimit = "Connections exceed the current client limit";
inline constexpr std::string_view kErrPortRange = "端口范围错误";
inline constexpr std::string_view kErrUnauthorized = "401 Unauthorized";
inline constexpr size_t kUdpBufferSize = 1672;
inline constexpr auto kUdpIdle = std::chrono::seconds(600);

// The exact answer to a request without valid proxy credentials (125 bytes).
inline constexpr std::string_view kUnauthorizedAnswer =
    "HTTP/1.1 401 Unauthorized\nContent-Type: text/plain; charset=utf-8\n"
    "WWW-Authenticate: Basic realm=\"quenProxy\"\n\n401 Unauthorized";

// What the task manager runs for a task: Start serves until the listener ends.
class Service {
 public:
  virtual ~Service() = default;
  virtual asio::awaitable<Result<void>> Start() = 0;
  virtual Result<void> Close() = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// The admission check: a client over its traffic limit or at its connection limit is
// refused (and counted on `counted`); otherwise NowConn goes up by one (the caller lowers
// it when done).
Result<void> CheckFlowAndConnNum(model::Client& c, const ProxyCounters& counted);

// Lowers the client's connection count (NowConn) when the admitted connection ends: it
// goes with the relay of the connection (DealClient's hold) and dies with it. With a
// tunnel, the connection is counted on it as well (served, and open while the slot lives).
struct ConnSlot {
  model::ClientPtr c;
  model::TunnelPtr t;
  ConnSlot() = default;
  explicit ConnSlot(model::ClientPtr client, model::TunnelPtr task = nullptr)
      : c(std::move(client)), t(std::move(task)) {
    if (t) {
      t->ConnsServed.fetch_add(1, std::memory_order_relaxed);
      t->ConnsOpen.fetch_add(1, std::memory_order_relaxed);
    }
  }
  ~ConnSlot() {
    if (c) c->ReleaseConn();
    if (t) t->ConnsOpen.fetch_sub(1, std::memory_order_relaxed);
  }
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
};

// Proxy credentials: "Authorization", else "Proxy-Authorization", as "<scheme> <base64
// of user:password>"; the scheme word is not looked at.
bool CheckAuth(const RequestHead& r, std::string_view user, std::string_view password);

// "a-b" with b > a, both decimal.
Result<std::pair<int, int>> ParsePortRange(std::string_view range);

// A public connection for DealClient to hand to a client's device. Every member has an
// initialiser, so a caller names only the ones it sets.
struct DealOptions {
  StreamPtr conn{};           // the public side
  model::ClientPtr client{};  // whose device serves it
  std::string target{};       // "host:port" as the device (or, local_proxy, the server) dials it
  // Bytes already read from the public side (a request head, a ClientHello): written to
  // the device before the copying starts.
  std::string first_bytes{};
  std::string conn_type = std::string(transport::kConnTcp);
  // Runs once the device took the link (may be empty).
  std::function<void()> on_linked{};
  // Written to the public side once the device took the link, before the copying starts
  // (a SOCKS5 success reply: the client hears it only when the device side stands).
  std::string linked_answer{};
  // Charges the traffic record once both directions ended (may be empty).
  FlowCharge flow{};
  bool local_proxy = false;  // the server dials target itself
  // Kept until both directions ended (say, the connection's ConnSlot).
  std::shared_ptr<void> hold{};
};

// The part every proxy server shares.
class BaseServer {
 public:
  BaseServer(std::shared_ptr<NetBridge> bridge, model::TunnelPtr task);

  // Empty user or password: everyone passes. Otherwise a request without the right
  // credentials gets the 401 answer, the connection is closed and the result is
  // "401 Unauthorized".
  asio::awaitable<Result<void>> Auth(const RequestHead& r, transport::Stream& c, std::string_view user,
                                     std::string_view password);
  // "HTTP/1.1 404 Not Found\n\n" and the error page.
  asio::awaitable<void> WriteConnFail(transport::Stream& c);

  void FlowAdd(int64_t in, int64_t out);
  void FlowAddHost(model::Host& host, int64_t in, int64_t out);

  // Hands a public connection to the client's device: on the thread of the device's
  // streams (ServeAtDevice) it sends the link (SendLinkInfo), wraps the device's stream as
  // the link asks (WrapForLink), writes the first bytes into it and starts the copy job
  // both ways (StartCopyConns), which runs until either side ends. Returns as soon as
  // that work runs on its own: the caller's coroutine ends and an idle connection holds
  // nothing but its relay. A device that cannot be reached is logged ("get connection
  // from") and the public side closed.
  asio::awaitable<void> DealClient(DealOptions o);

  int64_t id() const { return id_; }
  const model::TunnelPtr& task() const { return task_; }
  const ProxyCounters& counters() const { return bridge_->counters(); }
  // The page after the 404 head of a connection that found no mapping.
  std::string error_content;

 protected:
  int64_t id_ = 0;
  std::shared_ptr<NetBridge> bridge_;
  model::TunnelPtr task_;
  std::mutex mu_;
};

class TunnelModeServer final : public Service, public BaseServer, public std::enable_shared_from_this<TunnelModeServer> {
 public:
  enum class Handler { Tunnel, Http, Trans };

  TunnelModeServer(asio::any_io_executor ex, Handler h, std::shared_ptr<NetBridge> bridge,
                   model::TunnelPtr task);

  asio::awaitable<Result<void>> Start() override;
  Result<void> Close() override;

  // The handlers (also used directly by the secret-mode hand-off).
  // slot: the connection's ConnSlot, handed on to the relay
  asio::awaitable<void> ProcessTunnel(StreamPtr c, std::shared_ptr<ConnSlot> slot);
  asio::awaitable<void> ProcessHttp(StreamPtr c, std::shared_ptr<ConnSlot> slot);
  asio::awaitable<void> HandleTrans(StreamPtr c, std::shared_ptr<ConnSlot> slot);

 private:
  asio::awaitable<void> Serve(StreamPtr c);
  // DealClient for the task: its traffic record is charged, its target says whether
  // the server dials.
  asio::awaitable<void> Deal(DealOptions o);
  asio::awaitable<Result<void>> RunListener(std::shared_ptr<transport::Listener> l);

  asio::any_io_executor ex_;
  Handler handler_;
  std::mutex listeners_mu_;
  std::shared_ptr<transport::Listener> listener_;
  std::vector<std::shared_ptr<transport::Listener>> listeners_;
  bool closed_ = false;
};

class UDPModeServer final : public Service, public BaseServer, public std::enable_shared_from_this<UDPModeServer> {
 public:
  UDPModeServer(asio::any_io_executor ex, std::shared_ptr<NetBridge> bridge, model::TunnelPtr task);

  asio::awaitable<Result<void>> Start() override;
  Result<void> Close() override;

  size_t sessions() const { return sessions_by_addr_.Len(); }

 private:
  struct Listener;
  using ListenerPtr = std::shared_ptr<Listener>;
  asio::awaitable<void> ReadLoop(ListenerPtr l);
  asio::awaitable<void> Process(ListenerPtr l, asio::ip::udp::endpoint peer, std::string data);
  asio::awaitable<void> ReplyLoop(ListenerPtr l, asio::ip::udp::endpoint peer, std::string key, StreamPtr s);
  Result<ListenerPtr> Open(const std::string& ip, int port);

  asio::any_io_executor ex_;
  Map<std::string, StreamPtr> sessions_by_addr_;
  std::mutex listeners_mu_;
  std::vector<ListenerPtr> listeners_;
  bool closed_ = false;
};

}  // namespace tuv::proxy
