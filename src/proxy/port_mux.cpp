#include "proxy/port_mux.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "proxy/common.hpp"
#include "proxy/http_message.hpp"

namespace tuv::proxy {

namespace {


size_t Index(PortClass c) { return static_cast<size_t>(c); }

}  // namespace

// BytesToNum writes the byte values one after another in decimal: GET is 71, 69, 84 and gives
// 716984. Manager is not returned from here, because three bytes cannot show the Host.
PortClass ClassifyStart(int64_t num) {
  switch (num) {
    case 848384:  // TST
    case 666584:  // BAT
      return PortClass::Bridge;
    case 677978:  // CON
    case 686976:  // DEL
    case 716984:  // GET
    case 726965:  // HEA
    case 798084:  // OPT
    case 807983:  // POS
    case 808584:  // PUT
    case 848265:  // TRA
      return PortClass::Http;
    default:
      return PortClass::Https;
  }
}

asio::awaitable<Result<std::string>> ReadRequestToHost(Stream& s, std::string& collected, size_t max_bytes) {
  auto head_len = co_await ReadHeadBytes(s, collected, max_bytes);
  if (!head_len) co_return std::unexpected(head_len.error());
  auto head = ParseRequestHead(std::string_view(collected).substr(0, *head_len));
  if (!head) co_return std::unexpected(head.error());
  if (head->host.empty()) co_return fail("request without a host");
  std::string_view host = TrimSpace(head->host);
  // A host without a colon is kept whole, since substr reads npos as the rest; shop:8080 becomes
  // shop. The copy is needed because head ends with this coroutine.
  co_return std::string(host.substr(0, host.find(':')));
}

// ---- PortConn ----

asio::awaitable<error_code> PortConn::wait_readable() {
  // Bytes still to be replayed count as readable. Waiting on the socket instead could hang when
  // the peer has already sent all it will.
  if (start_ < rs_.size()) co_return error_code{};
  co_return co_await conn_->wait_readable();
}

void PortConn::async_wait_readable(transport::ReadableHandler done) {
  if (start_ < rs_.size()) {
    asio::post(get_executor(), [done = std::move(done)]() mutable { std::move(done)(error_code{}); });
    return;
  }
  conn_->async_wait_readable(std::move(done));
}

asio::awaitable<IoResult> PortConn::read_some(std::span<char> buf) {
  if (start_ < rs_.size()) {
    const size_t left = rs_.size() - start_;
    if (buf.size() < left) {
      std::memcpy(buf.data(), rs_.data() + start_, buf.size());
      start_ += buf.size();
      co_return IoResult{{}, buf.size()};
    }
    std::memcpy(buf.data(), rs_.data() + start_, left);
    // Swapping frees the memory, which clear would keep for the life of the connection. With rs_
    // empty and start_ zero, later reads go straight to conn_.
    std::string().swap(rs_);
    start_ = 0;
    // Without read_more_ the read ends here: an HTTP peer has sent its whole head and may be
    // waiting for an answer, so a further read could block.
    if (!read_more_ || buf.size() == left) co_return IoResult{{}, left};
    // The replayed bytes are delivered either way; a failure of this extra read shows
    // up again on the next read.
    auto more = co_await conn_->read_some(buf.subspan(left));
    co_return IoResult{{}, left + more.n};
  }
  co_return co_await conn_->read_some(buf);
}

// ---- PortListener ----

asio::awaitable<Result<PortConnPtr>> PortListener::Accept() {
  // Checked before the channel, since a closed channel still gives out what it had buffered.
  if (closed_.load()) co_return fail(std::string(kErrListenerClosed));
  // GCC 12 and co_await: see README
  auto got = co_await ch_->async_receive(kTuple);
  if (std::get<0>(got) || !std::get<1>(got)) co_return fail(std::string(kErrListenerClosed));
  co_return std::move(std::get<1>(got));
}

asio::awaitable<Result<StreamPtr>> PortListener::accept() {
  auto r = co_await Accept();
  // Through the Listener interface a closed listener also says what every closed
  // listener says, so the common accept loop ends quietly instead of retrying.
  if (!r) co_return fail(r.error().message() + ": " + std::string(transport::kErrClosedConn));
  StreamPtr s = std::move(*r);
  co_return s;
}

Result<void> PortListener::Close() {
  if (closed_.exchange(true)) return fail(std::string(kErrListenerClosed));
  ch_->close();
  return ok();
}

// ---- PortMux ----

PortMux::PortMux(asio::any_io_executor ex, std::shared_ptr<transport::TcpListener> l, std::string manager_host,
                 Options opts)
    : ex_(std::move(ex)),
      listener_(std::move(l)),
      manager_host_(std::move(manager_host)),
      opts_(std::move(opts)),
      gate_("bridge", opts_.conns_per_address, opts_.budget, opts_.refused) {
  for (auto& slot : slots_) slot.ch = std::make_shared<PortConnChannel>(ex_, 1);
}

Result<std::shared_ptr<PortMux>> PortMux::NewPortMux(asio::any_io_executor ex, uint16_t port,
                                                     std::string manager_host, Options opts) {
  auto l = transport::TcpListener::Listen(ex, opts.ip + ":" + std::to_string(port));
  if (!l) {
    log::error(kLogStartPmuxError, {{"err", l.error().message()}});
    return std::unexpected(l.error());
  }
  std::shared_ptr<PortMux> m(new PortMux(ex, std::move(*l), std::move(manager_host), std::move(opts)));
  asio::co_spawn(m->ex_, AcceptLoop(m), asio::detached);
  return m;
}

std::shared_ptr<PortListener> PortMux::listener(PortClass c) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[Index(c)];
  if (slot.listener && !slot.listener->IsClose()) return slot.listener;
  // A closed channel cannot be reopened, so a class taken again gets a new one. Once the
  // multiplexer is closed the old channel stays, so the new listener does not wait for connections
  // that cannot come.
  if (slot.listener && !closed_.load()) slot.ch = std::make_shared<PortConnChannel>(ex_, 1);
  slot.listener = std::make_shared<PortListener>(slot.ch, listener_->address());
  return slot.listener;
}

// Returns a copy of the pointer, so hand_over can wait on the channel without mu_ even while
// listener() puts another into the slot.
std::shared_ptr<PortConnChannel> PortMux::channel(PortClass c) {
  std::lock_guard lock(mu_);
  return slots_[Index(c)].ch;
}

void PortMux::Close() {
  // closed_ is set before mu_ is taken: listener() either sees it and makes no new channel, or has
  // stored its new channel before the loop below closes it.
  if (closed_.exchange(true)) return;
  listener_->close();
  std::lock_guard lock(mu_);
  for (auto& slot : slots_) slot.ch->close();
}

asio::awaitable<void> PortMux::AcceptLoop(std::shared_ptr<PortMux> self) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto r = co_await self->listener_->accept();
    if (!r) {
      if (self->IsClose() || r.error().message().find(transport::kErrClosedConn) != std::string::npos) co_return;
      log::warn("accept", {{"err", r.error().message()}});
      // A failing accept (out of descriptors, say) must not spin.
      pause = std::min(std::chrono::milliseconds(1000), pause.count() ? pause * 2 : std::chrono::milliseconds(5));
      asio::steady_timer t(self->ex_, pause);
      co_await t.async_wait(kTuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    StreamPtr conn = std::move(*r);
    auto peer = transport::SplitHostPort(conn->remote_address());
    // The gate counts by address without the port; text that does not split is used whole. The
    // ticket then travels with the connection into its PortConn.
    ConnTicket ticket = self->gate_.Admit(peer ? peer->first : conn->remote_address());
    if (!ticket) {
      conn->close();
      continue;
    }
    asio::co_spawn(self->ex_, Process(self, std::move(conn), std::move(ticket)), asio::detached);
  }
}

asio::awaitable<void> PortMux::Process(std::shared_ptr<PortMux> self, StreamPtr conn, ConnTicket ticket) {
  const auto limit = self->opts_.classify_timeout;
  // One absolute deadline covers the first bytes and the head together, so a peer sending slowly
  // gains no extra time.
  if (limit.count() > 0) conn->set_read_deadline(std::chrono::steady_clock::now() + limit);
  std::string rs(3, '\0');
  auto first = co_await transport::read_full(*conn, rs);
  if (first.ec) {
    conn->close();
    co_return;
  }
  PortClass cls = ClassifyStart(BytesToNum(rs));
  bool read_more = false;
  if (cls == PortClass::Http) {
    auto host = co_await ReadRequestToHost(*conn, rs);
    if (!host) {
      log::warn("read line error", {{"err", host.error().message()}});
      conn->close();
      co_return;
    }
    if (*host == self->manager_host_) cls = PortClass::Manager;
  } else if (cls == PortClass::Https) {
    read_more = true;
  }
  // Left in place, the deadline would also cut off the consumer's later reads.
  if (limit.count() > 0) conn->set_read_deadline(std::nullopt);
  co_await self->hand_over(cls,
                           std::make_shared<PortConn>(std::move(conn), std::move(rs), read_more, std::move(ticket)));
}

asio::awaitable<void> PortMux::hand_over(PortClass c, PortConnPtr pc) {
  using namespace asio::experimental::awaitable_operators;
  auto ch = channel(c);
  // Succeeds at once when a receiver waits or the one buffered place is free; the timer is needed
  // just when that place is taken.
  if (ch->try_send(error_code{}, pc)) co_return;
  if (!ch->is_open()) {
    pc->close();
    co_return;
  }
  asio::steady_timer timer(ex_, opts_.handover_timeout);
  // The first to finish cancels the other. Index 0 without an error means the channel took the
  // connection.
  auto res = co_await (ch->async_send(error_code{}, pc, kTuple) || timer.async_wait(kTuple));
  if (res.index() == 0 && !std::get<0>(std::get<0>(res))) co_return;
  // Nobody took it in time (or the queue ended): the connection is dropped.
  pc->close();
}

}  // namespace tuv::proxy
