#pragma once
// The public side of "socks5" tasks: a SOCKS version 5 proxy (no authentication, or
// username and password against the device's login or the task's accounts) whose CONNECTs
// and UDP associations are carried through the task's device.

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "model/records.hpp"
#include "proxy/port_server.hpp"
#include "transport/listener.hpp"
#include "transport/stream.hpp"

namespace tuv::proxy {

inline constexpr std::string_view kErrAuthMethod = "验证方式不被支持";
inline constexpr std::string_view kErrPasswordLength = "密码长度获取错误";
inline constexpr std::string_view kErrAuthFailed = "验证不通过";

// The framing of a UDP association's answers from the device: a 32-bit little-endian
// length, 1 to this many bytes.
inline constexpr size_t kSocksUdpAnswerMax = 1671;

class Sock5ModeServer final : public Service, public BaseServer, public std::enable_shared_from_this<Sock5ModeServer> {
 public:
  // what_is_my_ip_url: where a UDP association asks for the server's external address
  // (the address a public client is told to send its datagrams to).
  Sock5ModeServer(asio::any_io_executor ex, std::shared_ptr<NetBridge> bridge, model::TunnelPtr task,
                  std::string what_is_my_ip_url = "");

  asio::awaitable<Result<void>> Start() override;
  Result<void> Close() override;

  // The username/password sub-negotiation on c, after METHOD 2 was chosen. Answers
  // 1, 0 on a match and 1, 1 on a mismatch (none for a user the task's accounts lack).
  using BaseServer::Auth;
  asio::awaitable<Result<void>> Auth(transport::Stream& c);

  // One accepted connection: the admission check, then the negotiation.
  asio::awaitable<void> Serve(StreamPtr c);

 private:
  asio::awaitable<void> HandleConn(StreamPtr c, std::shared_ptr<ConnSlot> slot, model::ClientPtr client);
  asio::awaitable<void> HandleRequest(StreamPtr c, std::shared_ptr<ConnSlot> slot, model::ClientPtr client);
  asio::awaitable<void> HandleConnect(StreamPtr c, std::shared_ptr<ConnSlot> slot, model::ClientPtr client);
  asio::awaitable<void> HandleUdp(StreamPtr c, std::shared_ptr<ConnSlot> slot, model::ClientPtr client);
  asio::awaitable<void> Associate(StreamPtr c, std::shared_ptr<ConnSlot> slot, model::ClientPtr client);

  asio::any_io_executor ex_;
  std::string what_is_my_ip_url_;
  std::mutex listener_mu_;
  std::shared_ptr<transport::Listener> listener_;
  bool closed_ = false;
};

}  // namespace tuv::proxy
