#include "proxy/socks5_server.hpp"

#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "proxy/common.hpp"
#include "proxy/device_thread.hpp"
#include "transport/conn.hpp"
#include "transport/socks5.hpp"
#include "transport/tcp_stream.hpp"

namespace tuv::proxy {

namespace tr = transport;
namespace s5 = transport::socks5;
using asio::ip::udp;

namespace {

model::ClientPtr socks_task_client(const model::TunnelPtr& t) {
  std::shared_lock lock(t->mu);
  return t->Client;
}

// The task's own accounts (user name to password); empty when it has none.
std::map<std::string, std::string> accounts_of(const model::TunnelPtr& t) {
  std::shared_lock lock(t->mu);
  return t->MultiAccount ? t->MultiAccount->AccountMap : std::map<std::string, std::string>{};
}

std::pair<std::string, std::string> login_of(const model::Client& c) {
  std::shared_lock lock(c.mu);
  return {c.Cnf.U, c.Cnf.P};
}

// A two-byte answer of the negotiation (version, method or status).
asio::awaitable<void> answer(tr::Stream& c, uint8_t version, uint8_t value) {
  const std::array<char, 2> b{static_cast<char>(version), static_cast<char>(value)};
  (void)co_await c.write(b);
}

// A reply carrying the local address of the client's connection.
asio::awaitable<void> reply(tr::Stream& c, uint8_t rep) {
  const auto r = s5::MakeReply(rep, c.local_address());
  (void)co_await c.write(r);
}

enum class AddressFault { kRead, kType };

struct RequestAddress {
  std::string host;
  uint16_t port = 0;
  std::string text;  // host:port, an IPv6 host in brackets
};

// The address field of a request: ATYP, then 4, 1 + length or 16 address bytes, then the
// port. Every length comes from the field itself and stays within its 259 bytes.
asio::awaitable<std::expected<RequestAddress, AddressFault>> read_address(tr::Stream& c) {
  std::array<char, s5::kMaxAddressField> buf{};
  if (auto r = co_await tr::read_full(c, std::span(buf.data(), 1)); r.ec) co_return std::unexpected(AddressFault::kRead);
  const auto atyp = static_cast<uint8_t>(buf[0]);
  size_t have = 1;
  if (atyp == s5::kAtypDomain) {
    if (auto r = co_await tr::read_full(c, std::span(buf.data() + 1, 1)); r.ec)
      co_return std::unexpected(AddressFault::kRead);
    have = 2;
  }
  const size_t size = s5::AddressFieldSize(atyp, static_cast<uint8_t>(buf[1]));
  if (size == 0) co_return std::unexpected(AddressFault::kType);
  if (auto r = co_await tr::read_full(c, std::span(buf.data() + have, size - have)); r.ec)
    co_return std::unexpected(AddressFault::kRead);
  auto p = s5::ParseAddress(std::span<const char>(buf.data(), size));
  if (!p) co_return std::unexpected(AddressFault::kType);
  co_return RequestAddress{p->addr.Host(), p->addr.port, p->addr.Text()};
}

// The request's address; a bad one is answered (an unknown type with reply 8) and the
// connection closed.
asio::awaitable<std::optional<RequestAddress>> request_address(tr::Stream& c) {
  auto a = co_await read_address(c);
  if (a) co_return std::move(*a);
  if (a.error() == AddressFault::kType) co_await reply(c, s5::kRepAddressNotSupported);
  c.close();
  co_return std::nullopt;
}

std::string host_of(std::string_view address) {
  auto hp = tr::SplitHostPort(address);
  return hp ? hp->first : std::string(address);
}

}  // namespace

Sock5ModeServer::Sock5ModeServer(asio::any_io_executor ex, std::shared_ptr<NetBridge> bridge, model::TunnelPtr task,
                                 std::string what_is_my_ip_url)
    : BaseServer(std::move(bridge), std::move(task)), ex_(ex), what_is_my_ip_url_(std::move(what_is_my_ip_url)) {}

asio::awaitable<Result<void>> Sock5ModeServer::Start() {
  auto self = shared_from_this();
  std::string ip;
  int64_t port = 0;
  {
    std::shared_lock lock(task_->mu);
    ip = task_->ServerIp;
    port = task_->Port;
  }
  auto l = tr::TcpListener::Listen(ex_, ip + ":" + std::to_string(port));
  if (!l) co_return fail(l.error());
  {
    std::lock_guard lock(listener_mu_);
    if (closed_) {
      (*l)->close();
      co_return ok();
    }
    listener_ = *l;
  }
  // GCC 12 and co_await: see README
  tr::ConnHandler handler = [self](StreamPtr c) { return self->Serve(std::move(c)); };
  co_await tr::Accept(**l, handler);
  co_return ok();
}

Result<void> Sock5ModeServer::Close() {
  std::shared_ptr<tr::Listener> l;
  {
    std::lock_guard lock(listener_mu_);
    closed_ = true;
    l = std::exchange(listener_, nullptr);
  }
  if (l) l->close();
  return ok();
}

asio::awaitable<void> Sock5ModeServer::Serve(StreamPtr c) {
  auto self = shared_from_this();
  auto client = socks_task_client(task_);
  if (!client) {
    c->close();
    co_return;
  }
  if (auto st = CheckFlowAndConnNum(*client, bridge_->counters()); !st) {
    log::warn("client id %d, task id %d, error %s, when socks5 connection",
              {{"clientId", client->Id}, {"taskId", id_}, {"err", st.error().message()}});
    c->close();
    co_return;
  }
  auto slot = std::make_shared<ConnSlot>(client, task_);
  log::info("New socks5 connection", {{"clientId", client->Id}, {"remoteAddress", c->remote_address()}});
  co_await HandleConn(std::move(c), std::move(slot), std::move(client));
}

asio::awaitable<void> Sock5ModeServer::HandleConn(StreamPtr c, std::shared_ptr<ConnSlot> slot,
                                                  model::ClientPtr client) {
  std::array<char, 2> head{};
  if (auto r = co_await tr::read_full(*c, head); r.ec) {
    log::warn("negotiation err", {{"err", r.ec.message()}});
    c->close();
    co_return;
  }
  if (static_cast<uint8_t>(head[0]) != s5::kVersion) {
    log::warn("only support socks5, request from", {{"remoteAddress", c->remote_address()}});
    c->close();
    co_return;
  }
  // The offered methods are not looked at: the task decides.
  std::array<char, 255> methods{};
  const size_t nmethods = static_cast<uint8_t>(head[1]);
  if (nmethods > 0) {
    if (auto r = co_await tr::read_full(*c, std::span(methods.data(), nmethods)); r.ec) {
      log::warn("wrong method");
      c->close();
      co_return;
    }
  }
  const auto [user, password] = login_of(*client);
  if ((user.empty() || password.empty()) && accounts_of(task_).empty()) {
    co_await answer(*c, s5::kVersion, s5::kMethodNone);
  } else {
    co_await answer(*c, s5::kVersion, s5::kMethodUserPass);
    if (auto st = co_await Auth(*c); !st) {
      log::warn("Validation failed:", {{"err", st.error().message()}});
      c->close();
      co_return;
    }
  }
  co_await HandleRequest(std::move(c), std::move(slot), std::move(client));
}

asio::awaitable<Result<void>> Sock5ModeServer::Auth(tr::Stream& c) {
  std::array<char, 2> head{};
  if (auto r = co_await tr::read_full(c, head); r.ec) co_return fail(r.ec.message());
  if (static_cast<uint8_t>(head[0]) != s5::kAuthVersion) co_return fail(std::string(kErrAuthMethod));
  std::array<char, 255> user_buf{}, pass_buf{};
  const size_t ulen = static_cast<uint8_t>(head[1]);
  if (auto r = co_await tr::read_full(c, std::span(user_buf.data(), ulen)); r.ec) co_return fail(r.ec.message());
  char plen_byte = 0;
  if (auto r = co_await tr::read_full(c, std::span(&plen_byte, 1)); r.ec) co_return fail(std::string(kErrPasswordLength));
  const size_t plen = static_cast<uint8_t>(plen_byte);
  if (auto r = co_await tr::read_full(c, std::span(pass_buf.data(), plen)); r.ec) co_return fail(r.ec.message());
  const std::string_view user(user_buf.data(), ulen), password(pass_buf.data(), plen);

  bool match = false;
  if (auto accounts = accounts_of(task_); !accounts.empty()) {
    auto it = accounts.find(std::string(user));
    if (it == accounts.end()) co_return fail(std::string(kErrAuthFailed));
    match = it->second == password;
  } else if (auto client = socks_task_client(task_)) {
    const auto [u, p] = login_of(*client);
    match = user == u && password == p;
  }
  if (match) {
    co_await answer(c, s5::kAuthVersion, 0);
    co_return ok();
  }
  co_await answer(c, s5::kAuthVersion, 1);
  co_return fail(std::string(kErrAuthFailed));
}

asio::awaitable<void> Sock5ModeServer::HandleRequest(StreamPtr c, std::shared_ptr<ConnSlot> slot,
                                                     model::ClientPtr client) {
  std::array<char, 3> req{};  // VER, CMD, RSV
  if (auto r = co_await tr::read_full(*c, req); r.ec) {
    log::warn("illegal request", {{"err", r.ec.message()}});
    c->close();
    co_return;
  }
  switch (static_cast<uint8_t>(req[1])) {
    case s5::kCmdConnect: co_await HandleConnect(std::move(c), std::move(slot), std::move(client)); break;
    case s5::kCmdUdpAssociate: co_await HandleUdp(std::move(c), std::move(slot), std::move(client)); break;
    case s5::kCmdBind: c->close(); break;
    default:
      co_await reply(*c, s5::kRepCommandNotSupported);
      c->close();
  }
}

asio::awaitable<void> Sock5ModeServer::HandleConnect(StreamPtr c, std::shared_ptr<ConnSlot> slot,
                                                     model::ClientPtr client) {
  auto a = co_await request_address(*c);
  if (!a) co_return;
  const auto ok_reply = s5::MakeReply(s5::kRepSucceeded, c->local_address());
  auto task = task_;
  DealOptions o{.conn = std::move(c),
                .client = std::move(client),
                .target = std::move(a->text),
                .linked_answer = std::string(ok_reply.data(), ok_reply.size()),
                .flow = [task](int64_t in, int64_t out) { task->Flow.Add(in, out); },
                .local_proxy = task_->Target.LocalProxy(),
                .hold = std::move(slot)};
  co_await DealClient(std::move(o));
}

asio::awaitable<void> Sock5ModeServer::HandleUdp(StreamPtr c, std::shared_ptr<ConnSlot> slot,
                                                 model::ClientPtr client) {
  auto a = co_await request_address(*c);
  if (!a) co_return;
  log::warn(a->host, {{"port", a->port}});
  // The association lives on the thread of the device's streams, its socket with it.
  tr::Stream& conn = *c;
  const int64_t client_id = client->Id;
  co_await ServeAtDevice(*bridge_, client_id, conn, Associate(std::move(c), std::move(slot), std::move(client)));
}

namespace {

// What a UDP association holds: its socket and one buffer per direction.
struct Association {
  explicit Association(asio::any_io_executor ex) : sock(ex) {}
  udp::socket sock;
  udp::endpoint client_udp;  // the source of the client's first datagram
  bool client_known = false;
  std::array<char, kUdpBufferSize> up{};
  std::array<char, kSocksUdpAnswerMax> down{};
  std::array<char, 4> len{};
  std::array<char, 512> discard{};
};

}  // namespace

asio::awaitable<void> Sock5ModeServer::Associate(StreamPtr c, std::shared_ptr<ConnSlot> slot,
                                                 model::ClientPtr client) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto admitted = std::move(slot);  // NowConn stays raised while the association lives
  std::string ip;
  {
    std::shared_lock lock(task_->mu);
    ip = task_->ServerIp;
  }
  if (ip.empty()) ip = "0.0.0.0";
  boost::system::error_code ec;
  const auto local_ip = asio::ip::make_address(ip, ec);
  if (ec) {
    log::error("build local reply addr error", {{"err", ec.message()}});
    c->close();
    co_return;
  }
  auto as = std::make_unique<Association>(co_await asio::this_coro::executor);
  const udp::endpoint bind_ep(local_ip, 0);
  as->sock.open(bind_ep.protocol(), ec);
  if (!ec) as->sock.bind(bind_ep, ec);
  if (ec) {
    co_await reply(*c, s5::kRepAddressNotSupported);
    log::error("listen local reply udp port error", {{"err", ec.message()}});
    c->close();
    co_return;
  }
  const uint16_t udp_port = as->sock.local_endpoint(ec).port();
  const std::string server_ip = co_await GetServerIpByClientIp(host_of(c->remote_address()), what_is_my_ip_url_);
  const auto bound = s5::MakeReply(s5::kRepSucceeded, server_ip + ":" + std::to_string(udp_port));
  (void)co_await c->write(bound);

  bool crypt = false, compress = false;
  {
    std::shared_lock lock(client->mu);
    crypt = client->Cnf.Crypt;
    compress = client->Cnf.Compress;
  }
  tr::Link link = tr::NewLink(std::string(tr::kConnUdp5), "", crypt, compress, c->remote_address(), false);
  auto stream = co_await bridge_->SendLinkInfo(client->Id, link, task_);
  if (!stream) {
    log::warn("get connection from client", {{"clientId", client->Id}, {"err", stream.error().message()}});
    c->close();
    co_return;
  }
  // Carried as it is: the datagrams keep their own framing, without TLS or compression.
  StreamPtr device = *stream;
  const std::string local_addr = as->sock.local_endpoint(ec).address().to_string() + ":" + std::to_string(udp_port);

  // Client to device: every datagram as one write, its SOCKS header included.
  auto to_device = [&]() -> asio::awaitable<void> {
    for (;;) {
      udp::endpoint from;
      auto [rec, n] = co_await as->sock.async_receive_from(asio::buffer(as->up), from, kTuple);
      if (rec) {
        // the association's own end closed the socket: nothing failed
        if (rec != asio::error::operation_aborted) {
          log::error("read data from", {{"localAddr", local_addr}, {"err", rec.message()}});
        }
        break;
      }
      if (!as->client_known) {
        as->client_udp = from;
        as->client_known = true;
      }
      if (auto w = co_await device->write(std::span<const char>(as->up.data(), n)); w.ec) {
        log::error("write data to client error", {{"err", w.ec.message()}});
        break;
      }
    }
    c->close();
  };
  // Device to client: a little-endian length of 1 to 1,671, then that many bytes.
  auto to_client = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await tr::read_full(*device, as->len);
      const uint32_t n = static_cast<uint8_t>(as->len[0]) | static_cast<uint8_t>(as->len[1]) << 8 |
                         static_cast<uint32_t>(static_cast<uint8_t>(as->len[2])) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(as->len[3])) << 24;
      if (r.ec || n < 1 || n > kSocksUdpAnswerMax) {
        log::warn("read len bytes error", {{"err", r.ec ? r.ec.message() : "length " + std::to_string(n) + " out of range"}});
        break;
      }
      if (auto d = co_await tr::read_full(*device, std::span(as->down.data(), n)); d.ec) {
        log::warn("read data form client error", {{"err", d.ec.message()}});
        break;
      }
      if (!as->client_known) continue;  // nobody to answer yet
      auto [sec, sent] = co_await as->sock.async_send_to(asio::buffer(as->down.data(), n), as->client_udp, kTuple);
      if (sec) {
        log::warn("write data to user ", {{"err", sec.message()}});
        break;
      }
    }
    c->close();
  };
  // The association lasts as long as the client's connection; what it sends is dropped.
  auto hold = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await c->read_some(as->discard);
      if (r.ec) break;
    }
    c->close();
    device->close();
    boost::system::error_code ignored;
    as->sock.close(ignored);
  };
  co_await (to_device() && to_client() && hold());
}

}  // namespace tuv::proxy
