#include "proxy/port_server.hpp"

#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "proxy/device_thread.hpp"
#include "proxy/relay.hpp"
#include "transport/buffer_pool.hpp"
#include "transport/raw_connection.hpp"
#include "transport/tcp_stream.hpp"
#include "transport/wrap.hpp"

namespace tuv::proxy {

namespace tr = transport;
using asio::ip::udp;

namespace {

int64_t client_id_of(const model::TunnelPtr& t) {
  std::shared_lock lock(t->mu);
  return t->Client ? t->Client->Id : 0;
}

// The returned pointer keeps the client alive after the lock is gone, but the tunnel may get
// another client meanwhile. Null means the tunnel has none, which callers must test.
model::ClientPtr client_of(const model::TunnelPtr& t) {
  std::shared_lock lock(t->mu);
  return t->Client;
}

// "ip:port" for a listener; an empty ip means every interface.
std::string listen_address(const std::string& ip, int64_t port) {
  return (ip.empty() ? std::string() : ip) + ":" + std::to_string(port);
}

// The original destination of a redirected connection (SO_ORIGINAL_DST).
std::string original_destination(const tr::Stream& s) {
  int fd = tr::NativeSocket(&s);
  // A stream without a native socket gives an empty string, while a socket whose original
  // destination cannot be read gives ":0".
  if (fd < 0) return "";
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &addr, &len) != 0) return ":0";
  // In sockaddr_in, bytes 2 and 3 hold the port and 4 to 7 the address, both in network order.
  // Port bytes 31 and 144 give 31 * 256 + 144 = 8080.
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  const unsigned port = (b[2] << 8) | b[3];
  return std::to_string(b[4]) + "." + std::to_string(b[5]) + "." + std::to_string(b[6]) + "." +
         std::to_string(b[7]) + ":" + std::to_string(port);
}
}  // namespace

// ---- admission and authentication ----

Result<void> CheckFlowAndConnNum(model::Client& c, const ProxyCounters& counted) {
  const auto f = c.Flow.Get();
  if (f.FlowLimit > 0 && f.FlowLimit * 1048576 < f.ExportFlow + f.InletFlow) {
    metrics::Inc(counted.refused_traffic_limit);
    return fail(std::string(kErrTrafficExceeded));
  }
  if (!c.TryTakeConn()) {
    metrics::Inc(counted.refused_conn_limit);
    return fail(std::string(kErrConnLimit));
  }
  return ok();
}

bool CheckAuth(const RequestHead& r, std::string_view user, std::string_view password) {
  auto two_parts = [](std::string_view v, std::string_view& second) {
    auto sp = v.find(' ');
    if (sp == std::string_view::npos) return false;
    second = v.substr(sp + 1);
    return true;
  };
  std::string_view cred;
  // Proxy-Authorization is looked at just when Authorization has no space in it; credentials found
  // in the first header are final, even if they turn out wrong.
  if (!two_parts(r.fields.Get("Authorization"), cred) && !two_parts(r.fields.Get("Proxy-Authorization"), cred))
    return false;
  auto decoded = Base64Decode(cred);
  if (!decoded) return false;
  // Splits at the first colon, so a password may contain colons: "u:p:q" is user "u" with password
  // "p:q".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  return std::string_view(*decoded).substr(0, colon) == user && std::string_view(*decoded).substr(colon + 1) == password;
}

// Both ends are included: "8000-8002" gives 8000 and 8002. Equal or reversed ends are refused, and
// so is text left over after a number, as in "8000-8002x".
Result<std::pair<int, int>> ParsePortRange(std::string_view range) {
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return fail(std::string(kErrPortRange));
  auto num = [](std::string_view s, int& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  int a = 0, b = 0;
  if (!num(range.substr(0, dash), a) || !num(range.substr(dash + 1), b) || b <= a) return fail(std::string(kErrPortRange));
  return std::pair{a, b};
}

// ---- BaseServer ----

BaseServer::BaseServer(std::shared_ptr<NetBridge> bridge, model::TunnelPtr task)
    : bridge_(std::move(bridge)), task_(std::move(task)) {
  // The id is copied once under the lock, so later log lines can use id_ without locking. task
  // must not be null.
  std::shared_lock lock(task_->mu);
  id_ = task_->Id;
}

asio::awaitable<Result<void>> BaseServer::Auth(const RequestHead& r, tr::Stream& c, std::string_view user,
                                               std::string_view password) {
  if (user.empty() || password.empty()) co_return ok();
  if (CheckAuth(r, user, password)) co_return ok();
  (void)co_await c.write(kUnauthorizedAnswer);
  c.close();
  co_return fail(std::string(kErrUnauthorized));
}

asio::awaitable<void> BaseServer::WriteConnFail(tr::Stream& c) {
  std::string out = "HTTP/1.1 404 Not Found\n\n";
  out += error_content;
  (void)co_await c.write(out);
}

// in counts bytes from the visitor towards the target and out the bytes coming back, as process
// and reply_loop use them.
void BaseServer::FlowAdd(int64_t in, int64_t out) {
  std::lock_guard lock(mu_);
  task_->Flow.Add(in, out);
}

void BaseServer::FlowAddHost(model::Host& host, int64_t in, int64_t out) {
  std::lock_guard lock(mu_);
  host.Flow.Add(in, out);
}

namespace {

// DealClient's work on the connection's thread: the link, the wrap, the first bytes and
// the copy job. It holds what it uses: it may run on after the server that started it
// is gone.
asio::awaitable<void> hand_to_device(std::shared_ptr<NetBridge> bridge, model::TunnelPtr task, DealOptions o) {
  const model::ClientPtr& client = o.client;
  bool crypt = false, compress = false;
  {
    std::shared_lock lock(client->mu);
    crypt = client->Cnf.Crypt;
    compress = client->Cnf.Compress;
  }
  tr::Link link = tr::NewLink(o.conn_type, o.target, crypt, compress, o.conn->remote_address(), o.local_proxy);
  auto target = co_await bridge->SendLinkInfo(client->Id, link, task);
  if (!target) {
    log::warn("get connection from", {{"clientId", client->Id}, {"err", target.error().message()}});
    o.conn->close();
    co_return;
  }
  if (o.on_linked) o.on_linked();
  // A failed write shows up again in the copy, which then ends the pair.
  if (!o.linked_answer.empty()) (void)co_await o.conn->write(o.linked_answer);
  StreamPtr device = tr::WrapForLink(std::move(*target), link.Crypt, link.Compress, client->Rate, bridge->link_tls());
  // A failed write shows up again in the copy, which then ends the pair.
  if (!o.first_bytes.empty()) (void)co_await device->write(o.first_bytes);
  co_await StartCopyConns(std::move(device), std::move(o.conn), std::move(o.flow), std::move(o.hold),
                          bridge->copy_pools());
}

}  // namespace

asio::awaitable<void> BaseServer::DealClient(DealOptions o) {
  tr::Stream& c = *o.conn;
  const int64_t client_id = o.client->Id;
  auto hand = hand_to_device(bridge_, task_, std::move(o));
  co_await ServeAtDevice(*bridge_, client_id, c, std::move(hand));
}

// ---- TCP ----

TunnelModeServer::TunnelModeServer(asio::any_io_executor ex, Handler h, std::shared_ptr<NetBridge> bridge,
                                   model::TunnelPtr task)
    : BaseServer(std::move(bridge), std::move(task)), ex_(ex), handler_(h) {}

asio::awaitable<Result<void>> TunnelModeServer::RunListener(std::shared_ptr<tr::Listener> l) {
  auto self = shared_from_this();
  // GCC 12 and co_await: see README
  tr::ConnHandler handler = [self](StreamPtr c) { return self->Serve(std::move(c)); };
  co_await tr::Accept(*l, handler);
  co_return ok();
}

asio::awaitable<Result<void>> TunnelModeServer::Start() {
  auto self = shared_from_this();
  std::string ip, range;
  int64_t port = 0;
  {
    std::shared_lock lock(task_->mu);
    ip = task_->ServerIp;
    range = task_->PortRange;
    port = task_->Port;
  }
  if (range.empty()) {
    auto l = tr::TcpListener::Listen(ex_, listen_address(ip, port));
    if (!l) co_return fail(l.error());
    {
      std::lock_guard lock(listeners_mu_);
      if (closed_) {
        (*l)->close();
        co_return ok();
      }
      listener_ = *l;
    }
    co_return co_await RunListener(*l);
  }
  auto r = ParsePortRange(range);
  if (!r) co_return fail(r.error());
  std::vector<std::shared_ptr<tr::Listener>> opened;
  for (int p = r->first; p <= r->second; p++) {
    auto l = tr::TcpListener::Listen(ex_, listen_address(ip, p));
    if (!l) {
      for (auto& o : opened) o->close();
      co_return fail(l.error());
    }
    opened.push_back(*l);
  }
  {
    std::lock_guard lock(listeners_mu_);
    listeners_ = opened;
    if (closed_)
      for (auto& o : opened) o->close();
  }
  for (auto& l : opened) asio::co_spawn(ex_, RunListener(l), asio::detached);
  co_return ok();
}

Result<void> TunnelModeServer::Close() {
  std::shared_ptr<tr::Listener> single;
  std::vector<std::shared_ptr<tr::Listener>> range;
  {
    std::lock_guard lock(listeners_mu_);
    closed_ = true;
    single = listener_;
    range = listeners_;
  }
  if (single) single->close();
  for (auto& l : range) l->close();
  return ok();
}

asio::awaitable<void> TunnelModeServer::Serve(StreamPtr c) {
  auto self = shared_from_this();
  auto client = client_of(task_);
  if (!client) {
    c->close();
    co_return;
  }
  if (auto st = CheckFlowAndConnNum(*client, bridge_->counters()); !st) {
    log::warn("client id %d, task id %d,error %s, when tcp connection",
              {{"clientId", client->Id}, {"taskId", id_}, {"err", st.error().message()}});
    c->close();
    co_return;
  }
  auto slot = std::make_shared<ConnSlot>(client, task_);
  int64_t port = 0;
  {
    std::shared_lock lock(task_->mu);
    port = task_->Port;
  }
  log::info("new tcp connection,local port %d,client %d,remote address %s",
            {{"port", port}, {"clientId", client->Id}, {"addr", c->remote_address()}});
  switch (handler_) {
    case Handler::Tunnel: co_await ProcessTunnel(std::move(c), std::move(slot)); break;
    case Handler::Http: co_await ProcessHttp(std::move(c), std::move(slot)); break;
    case Handler::Trans: co_await HandleTrans(std::move(c), std::move(slot)); break;
  }
}

namespace {
FlowCharge charge_task(const model::TunnelPtr& t) {
  // Captures the tunnel pointer by value, so the record stays valid for a relay that outlives the
  // tunnel's removal.
  return [t](int64_t in, int64_t out) { t->Flow.Add(in, out); };
}
}  // namespace

asio::awaitable<void> TunnelModeServer::Deal(DealOptions o) {
  o.flow = charge_task(task_);
  o.local_proxy = task_->Target.LocalProxy();
  co_await DealClient(std::move(o));
}

asio::awaitable<void> TunnelModeServer::ProcessTunnel(StreamPtr c, std::shared_ptr<ConnSlot> slot) {
  auto self = shared_from_this();
  auto target = task_->Target.GetRandomTarget();
  auto client = client_of(task_);
  if (!target || !client) {
    int64_t port = 0;
    {
      std::shared_lock lock(task_->mu);
      port = task_->Port;
    }
    c->close();
    log::warn("tcp port %d ,client id %d,task id %d connect error %s",
              {{"port", port}, {"clientId", client ? client->Id : 0}, {"taskId", id_},
               {"err", target ? std::string("no client") : target.error().message()}});
    co_return;
  }
  DealOptions o{.conn = std::move(c), .client = std::move(client), .target = std::move(*target), .hold = std::move(slot)};
  co_await Deal(std::move(o));
}

asio::awaitable<void> TunnelModeServer::HandleTrans(StreamPtr c, std::shared_ptr<ConnSlot> slot) {
  auto self = shared_from_this();
  auto client = client_of(task_);
  if (!client) co_return;
  std::string target = original_destination(*c);
  DealOptions o{.conn = std::move(c), .client = std::move(client), .target = std::move(target), .hold = std::move(slot)};
  co_await Deal(std::move(o));
}

asio::awaitable<void> TunnelModeServer::ProcessHttp(StreamPtr c, std::shared_ptr<ConnSlot> slot) {
  auto self = shared_from_this();
  auto client = client_of(task_);
  if (!client) co_return;
  std::string rb;
  auto head_len = co_await ReadHeadBytes(*c, rb);
  Result<RequestHead> req = std::unexpected(head_len ? Error() : head_len.error());
  if (head_len) req = ParseRequestHead(std::string_view(rb).substr(0, *head_len));
  // the bytes are relayed as they came: a body framing read two ways never passes
  if (req && req->bad_framing) req = fail("ambiguous request body framing");
  if (!req) {
    c->close();
    log::info("http proxy", {{"err", req.error().message()}});
    co_return;
  }
  if (req->method == "CONNECT") {
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)co_await c->write(kEstablished);
    rb.clear();
  }
  // The tunnel's own accounts when it has any, else the device's login: the account
  // whose credentials the request carries, or (none does) the first, which refuses it.
  std::vector<std::pair<std::string, std::string>> accounts;
  {
    std::shared_lock lock(task_->mu);
    if (task_->MultiAccount) {
      for (const auto& [u, p] : task_->MultiAccount->AccountMap) {
        if (!u.empty() && !p.empty()) accounts.emplace_back(u, p);
      }
    }
  }
  if (accounts.empty()) {
    std::shared_lock lock(client->mu);
    accounts.emplace_back(client->Cnf.U, client->Cnf.P);
  }
  auto login = std::find_if(accounts.begin(), accounts.end(),
                            [&](const auto& a) { return CheckAuth(*req, a.first, a.second); });
  const auto& [user, password] = login != accounts.end() ? *login : accounts.front();
  if (auto st = co_await Auth(*req, *c, user, password); !st) co_return;
  DealOptions o{.conn = std::move(c),
                .client = std::move(client),
                .target = HostAddress(req->host),
                .first_bytes = std::move(rb),
                .hold = std::move(slot)};
  co_await Deal(std::move(o));
}

// ---- UDP ----

struct UDPModeServer::Listener {
  // The socket is built on the strand, so its completions run there. strand must stay declared
  // before sock, since members are initialised in that order.
  Listener(asio::any_io_executor ex) : strand(asio::make_strand(ex)), sock(strand) {}
  asio::strand<asio::any_io_executor> strand;
  udp::socket sock;
  int port = 0;
};

namespace {
// Never destroyed, like the copy loops' pools: a relay may still run while the process exits.
transport::BufferPool& udp_pool() {
  static auto* pool = new transport::BufferPool(kUdpBufferSize, 1024);
  return *pool;
}

std::string endpoint_text(const udp::endpoint& ep) {
  auto a = ep.address();
  // An IPv4 peer seen through an IPv6 socket is written in plain IPv4 form. The text is both the
  // addrMap key and the remote address sent in the link.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

UDPModeServer::UDPModeServer(asio::any_io_executor ex, std::shared_ptr<NetBridge> bridge, model::TunnelPtr task)
    : BaseServer(std::move(bridge), std::move(task)), ex_(ex) {}

Result<UDPModeServer::ListenerPtr> UDPModeServer::Open(const std::string& ip, int port) {
  auto l = std::make_shared<Listener>(ex_);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return fail("listen udp " + ip + ":" + std::to_string(port) + ": " + ec.message());
  udp::endpoint ep(addr, static_cast<uint16_t>(port));
  l->sock.open(ep.protocol(), ec);
  if (!ec) l->sock.bind(ep, ec);
  if (ec) return fail("listen udp " + ip + ":" + std::to_string(port) + ": " + ec.message());
  l->port = l->sock.local_endpoint(ec).port();
  return l;
}

asio::awaitable<Result<void>> UDPModeServer::Start() {
  auto self = shared_from_this();
  std::string ip, range;
  int64_t port = 0;
  {
    std::unique_lock lock(task_->mu);
    if (task_->ServerIp.empty()) task_->ServerIp = "0.0.0.0";
    ip = task_->ServerIp;
    range = task_->PortRange;
    port = task_->Port;
  }
  int from = static_cast<int>(port), to = static_cast<int>(port);
  if (!range.empty()) {
    auto r = ParsePortRange(range);
    if (!r) co_return fail(r.error());
    from = r->first;
    to = r->second;
  }
  std::vector<ListenerPtr> opened;
  for (int p = from; p <= to; p++) {
    auto l = Open(ip, p);
    if (!l) {
      for (auto& o : opened) o->sock.close();
      co_return fail(l.error());
    }
    opened.push_back(*l);
  }
  {
    std::lock_guard lock(listeners_mu_);
    if (closed_) {
      for (auto& o : opened) o->sock.close();
      co_return ok();
    }
    listeners_ = opened;
  }
  for (auto& l : opened) asio::co_spawn(l->strand, ReadLoop(l), asio::detached);
  co_return ok();
}

Result<void> UDPModeServer::Close() {
  std::vector<ListenerPtr> ls;
  {
    std::lock_guard lock(listeners_mu_);
    closed_ = true;
    ls.swap(listeners_);
  }
  for (auto& l : ls) asio::post(l->strand, [l] {
      boost::system::error_code ec;
      l->sock.close(ec);
    });
  return ok();
}

asio::awaitable<void> UDPModeServer::ReadLoop(ListenerPtr l) {
  auto self = shared_from_this();
  auto buf = udp_pool().Get();
  const int64_t client_id = client_id_of(task_);
  for (;;) {
    udp::endpoint peer;
    auto [ec, n] = co_await l->sock.async_receive_from(asio::buffer(buf.data(), buf.size()), peer, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !l->sock.is_open()) break;
      continue;
    }
    const std::string addr = endpoint_text(peer);
    log::info("New udp connection,client %d,remote address %s", {{"clientId", client_id}, {"addr", addr}});
    std::string data(buf.data(), n);
    asio::co_spawn(l->strand, Process(l, peer, std::move(data)), asio::detached);
  }
}

asio::awaitable<void> UDPModeServer::Process(ListenerPtr l, udp::endpoint peer, std::string data) {
  auto self = shared_from_this();
  const std::string key = endpoint_text(peer);
  if (auto [s, found] = sessions_by_addr_.Load(key); found) {
    (void)co_await s->write(data);
    FlowAdd(static_cast<int64_t>(data.size()), 0);
    co_return;
  }
  auto client = client_of(task_);
  if (!client) co_return;
  if (auto st = CheckFlowAndConnNum(*client, bridge_->counters()); !st) {
    log::warn("client id %d, task id %d,error %s, when udp connection",
              {{"clientId", client->Id}, {"taskId", id_}, {"err", st.error().message()}});
    co_return;
  }
  ConnSlot slot(client, task_);
  std::string target = task_->Target.TargetStr();
  if (target.find('-') != std::string::npos) {
    auto colon = target.find(':');
    if (colon == std::string::npos || target.find(':', colon + 1) != std::string::npos) {
      log::warn("端口范围错误");
      co_return;
    }
    target = target.substr(0, colon) + ":" + std::to_string(l->port);
  }
  bool crypt = false, compress = false;
  {
    std::shared_lock lock(client->mu);
    crypt = client->Cnf.Crypt;
    compress = client->Cnf.Compress;
  }
  tr::Link link = tr::NewLink(std::string(tr::kConnUdp), target, crypt, compress, key, task_->Target.LocalProxy());
  auto stream = co_await bridge_->SendLinkInfo(client->Id, link, task_);
  if (!stream) co_return;
  StreamPtr s = tr::WrapForLink(*stream, link.Crypt, link.Compress, nullptr, bridge_->link_tls());
  sessions_by_addr_.Store(key, s);
  (void)co_await s->write(data);
  FlowAdd(static_cast<int64_t>(data.size()), 0);
  co_await ReplyLoop(l, peer, key, s);
}

asio::awaitable<void> UDPModeServer::ReplyLoop(ListenerPtr l, udp::endpoint peer, std::string key, StreamPtr s) {
  auto self = shared_from_this();
  auto buf = udp_pool().Get();
  std::string err;
  for (;;) {
    s->set_read_deadline(std::chrono::steady_clock::now() + kUdpIdle);
    auto r = co_await s->read_some(buf.span());
    if (r.n > 0) {
      // the listener's strand: this coroutine runs on it
      auto [ec, sent] = co_await l->sock.async_send_to(asio::buffer(buf.data(), r.n), peer, kTuple);
      (void)sent;
      FlowAdd(0, static_cast<int64_t>(r.n));
    }
    if (r.ec) {
      err = r.ec.message();
      break;
    }
  }
  sessions_by_addr_.CompareAndDelete(key, s);
  log::warn("udp connection", {{"err", err}});
  s->close();
}

}  // namespace tuv::proxy
