#include "proxy/host_http.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "proxy/device_thread.hpp"
#include "proxy/http_message.hpp"
#include "transport/copy.hpp"
#include "transport/wrap.hpp"

namespace tuv::proxy {

namespace tr = transport;

namespace {

// Requests forwarded to a device whose answers are still due (pipelining depth).
constexpr size_t kPendingAnswers = 16;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The status code of a stored answer ("HTTP/1.1 200 OK..."), 0 when it has none.
int stored_status(std::string_view answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/") || answer[8] != ' ') return 0;
  int code = 0;
  for (char c : answer.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace

// ---- the exchange with one device stream ----

// What the response task needs to know of a request it answers, in request order.
// Whether the device switched protocols on an upgrade request (101).
using SwitchChannel = asio::experimental::concurrent_channel<void(tr::error_code, bool)>;

struct HttpServer::Pending {
  bool last = false;     // no more requests: end after the answers due
  // An upgrade request: the verdict goes here, and after a 101 both sides copy raw bytes.
  std::shared_ptr<SwitchChannel> upgrade;
  bool no_body = false;  // HEAD or CONNECT
  bool store = false;    // keep the answer in the cache under key
  std::string key;
  std::shared_ptr<const std::string> cached;  // the answer, from the cache
};

struct HttpServer::Exchange {
  using PendingChannel = asio::experimental::concurrent_channel<void(tr::error_code, Pending)>;
  using DoneChannel = asio::experimental::concurrent_channel<void(tr::error_code)>;

  Exchange(asio::any_io_executor ex, StreamPtr s, model::HostPtr h)
      : dev(std::move(s)), host(std::move(h)), pending(ex, kPendingAnswers), done(ex, 1) {}

  StreamPtr dev;
  model::HostPtr host;
  PendingChannel pending;
  DoneChannel done;
  std::atomic<bool> switching{false};  // a host switch: the browser connection stays open
  std::atomic<int> due{0};  // requests sent whose answers are not yet relayed
};

// ---- HttpServer ----

void HttpServer::count_answer(int status) const {
  if (status >= 100 && status < 600) metrics::Inc(counters().host_answers[status / 100 - 1]);
}

HttpServer::HttpServer(std::shared_ptr<NetBridge> bridge, model::TunnelPtr task, HostProxyOptions opts)
    : BaseServer(std::move(bridge), std::move(task)), o_(std::move(opts)) {
  if (o_.use_cache) cache_ = std::make_unique<ResponseCache>(static_cast<size_t>(std::max<int64_t>(o_.cache_len, 0)));
}

size_t HttpServer::CacheLen() {
  std::lock_guard lock(cache_mu_);
  return cache_ ? cache_->Len() : 0;
}

std::shared_ptr<const std::string> HttpServer::CacheGet(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  if (!cache_) return nullptr;
  auto [v, found] = cache_->Get(key);
  return found ? *v : nullptr;
}

void HttpServer::CacheAdd(const std::string& key, std::string value) {
  auto v = std::make_shared<const std::string>(std::move(value));
  std::lock_guard lock(cache_mu_);
  if (cache_) cache_->Add(key, std::move(v));
}

asio::awaitable<void> HttpServer::Finish(std::shared_ptr<Exchange> x) {
  // the last marker waits behind the answers due; a task that already ended refuses it
  const tr::error_code none;
  Pending last;
  last.last = true;
  (void)co_await x->pending.async_send(none, std::move(last), kTuple);
  (void)co_await x->done.async_receive(kTuple);
}

asio::awaitable<void> HttpServer::ResponseTask(std::shared_ptr<Exchange> x, StreamPtr c) {
  auto self = shared_from_this();
  ResponseRelay relay;
  CoarseDeadline write_deadline(o_.io_timeout);
  std::string capture;
  bool got_last = false;
  for (;;) {
    auto [ec, p] = co_await x->pending.async_receive(kTuple);
    if (ec || p.last) {
      got_last = true;
      break;
    }
    if (p.cached) {
      count_answer(stored_status(*p.cached));
      write_deadline.Write(*c);
      auto w = co_await c->write(*p.cached);
      x->due.fetch_sub(1);
      if (w.ec) {
        log::error("write response", {{"err", w.ec.message()}});
        break;
      }
      continue;
    }
    capture.clear();
    bool overflow = false;
    ResponseRelay::Outcome out;
    auto st = co_await relay.Relay(*x->dev, *c, p.no_body, p.store ? &capture : nullptr, kMaxCachedResponse, overflow,
                                   write_deadline, out);
    x->due.fetch_sub(1);
    if (out.written > 0) FlowAddHost(*x->host, 0, out.written);
    count_answer(out.status);
    if (p.upgrade) {
      const bool switched = st && out.status == 101;
      p.upgrade->try_send(tr::error_code{}, switched);
      if (switched) {
        // a websocket (or another protocol): the device's bytes go to the browser as they are
        std::string rest;
        relay.TakeRest(rest);
        relay.Release();
        c->set_write_deadline(std::nullopt);
        tr::IoResult w;
        if (!rest.empty()) w = co_await c->write(rest);
        if (!w.ec) {
          auto copied = co_await tr::CopyBuffer(*c, *x->dev);
          FlowAddHost(*x->host, 0, static_cast<int64_t>(rest.size()) + copied.written);
        }
        break;
      }
    }
    if (!st) {
      if (out.write_failed) log::error("write response", {{"err", st.error().message()}});
      break;
    }
    if (p.store && !overflow) CacheAdd(p.key, std::move(capture));
    // an idle exchange holds no buffer
    if (!x->pending.ready()) relay.Release();
  }
  x->dev->close();
  if (!x->switching.load()) c->close();
  // The request loop ends every exchange with the last marker; whatever it still sends
  // until then is dropped, so it never waits on a full queue.
  while (!got_last) {
    auto [ec, p] = co_await x->pending.async_receive(kTuple);
    if (!ec && p.upgrade) p.upgrade->try_send(tr::error_code{}, false);
    got_last = ec || p.last;
  }
  x->done.try_send(tr::error_code{});
}

// One browser connection: its reader, the exchange of its current host mapping and how
// it ends.
struct HttpServer::Browser {
  Browser(StreamPtr conn, std::string sch, std::chrono::steady_clock::duration idle)
      : c(std::move(conn)), scheme(std::move(sch)), addr(c->remote_address()), read_deadline(idle) {}
  StreamPtr c;
  std::string scheme;
  std::string addr;
  RequestReader rd;
  RequestHead req;
  // waiting for a request and a stalled request body are bounded alike
  CoarseDeadline read_deadline;
  ConnSlot counted;              // the client of the first host keeps this connection counted
  std::shared_ptr<Exchange> x;   // the exchange of the current host mapping
  bool auth_closed = false;
  bool abort = false;            // the browser side failed: answers still due are not waited for
  bool bad_framing = false;      // a later request was refused for its framing
  std::string out, piece;
};

// The host mapping the current requests go to.
struct HttpServer::Mapping {
  model::HostPtr host;
  model::ClientPtr client;
  std::string name, host_change, header_change;
  std::string target;  // the target chosen for this connection
};

asio::awaitable<void> HttpServer::ServeConnection(StreamPtr c, std::string scheme) {
  auto self = shared_from_this();
  auto bp = std::make_unique<Browser>(std::move(c), std::move(scheme), o_.idle_timeout);
  Browser& b = *bp;
  b.read_deadline.Read(*b.c);
  const Result<void> first = co_await b.rd.ReadHead(*b.c, b.req);  // GCC 12 and co_await: see README
  if (!first) {
    if (b.req.bad_framing) co_await WriteBadFraming(*b.c);
    b.c->close();
    co_return;
  }
  // The first request's device: its thread serves the connection from now on (nothing of
  // the connection is pending between two requests).
  auto found = o_.lookup(b.req.host, b.scheme, b.req.target);
  const model::ClientPtr client = found ? ViewHost(*found).client : nullptr;
  tr::Stream& conn = *b.c;
  auto serve = ServeBrowser(std::move(self), std::move(bp));
  if (client) co_await ServeAtDevice(*bridge_, client->Id, conn, std::move(serve));
  else co_await std::move(serve);
}

asio::awaitable<void> HttpServer::ServeBrowser([[maybe_unused]] std::shared_ptr<HttpServer> self,
                                               std::unique_ptr<Browser> bp) {
  Browser& b = *bp;
  for (;;) {
    auto m = co_await OpenMapping(b);
    if (!m) break;
    const bool switched = co_await ServeMapping(b, *m);
    if (!switched) break;
    // another mapping: its own stream, after the answers of this one
    b.x->switching.store(true);
    co_await Finish(b.x);
    b.x.reset();
  }
  co_await EndConnection(b);
}

asio::awaitable<std::optional<HttpServer::Mapping>> HttpServer::OpenMapping(Browser& b) {
  auto found = o_.lookup(b.req.host, b.scheme, b.req.target);
  if (!found) {
    log::info("the url can't be parsed!",
              {{"scheme", b.scheme}, {"host", MaskDeviceHost(b.req.host, o_.device_host_suffix)}, {"uri", b.req.target}});
    co_return std::nullopt;
  }
  const HostView hv = ViewHost(*found);
  if (!hv.client) co_return std::nullopt;
  if (auto st = CheckFlowAndConnNum(*hv.client, bridge_->counters()); !st) {
    log::warn("when https connection", {{"clientId", hv.client->Id}, {"hostId", hv.id}, {"err", st.error().message()}});
    co_return std::nullopt;
  }
  // the connection is counted once, against the first host's client
  if (!b.counted.c) b.counted.c = hv.client;
  else hv.client->ReleaseConn();
  const ClientView cv = ViewClient(hv.client);
  if (!cv.user.empty() && !cv.password.empty()) {
    if (auto st = co_await Auth(b.req, *b.c, cv.user, cv.password); !st) {
      log::warn("auth error", {{"err", st.error().message()}, {"addr", b.addr}});
      b.auth_closed = true;
      co_return std::nullopt;
    }
  }
  const model::HostPtr& host = *found;
  auto target = host->Target.GetRandomTarget();
  if (!target) {
    log::warn("get target addr", {{"err", target.error().message()}});
    co_return std::nullopt;
  }
  tr::Link link =
      tr::NewLink(std::string(tr::kConnHttp), *target, cv.crypt, cv.compress, b.addr, host->Target.LocalProxy());
  auto stream = co_await bridge_->SendLinkInfo(hv.client->Id, link, nullptr);
  if (!stream) {
    log::info("connect to target",
              {{"host", MaskDeviceHost(hv.name, o_.device_host_suffix)}, {"err", stream.error().message()}});
    co_return std::nullopt;
  }
  // the answers are relayed on the browser's own executor
  const auto ex = co_await asio::this_coro::executor;
  b.x = std::make_shared<Exchange>(ex, tr::WrapForLink(*stream, link.Crypt, link.Compress, hv.client->Rate, bridge_->link_tls()), host);
  asio::co_spawn(ex, ResponseTask(b.x, b.c), tr::LogHandlerFailure);
  co_return Mapping{host, hv.client, hv.name, hv.host_change, hv.header_change, std::move(*target)};
}

asio::awaitable<bool> HttpServer::ServeMapping(Browser& b, const Mapping& m) {
  for (;;) {
    const CacheAnswer cached = co_await AnswerFromCache(b, m);
    bool go_on = true;
    if (cached == CacheAnswer::Stop) co_return false;
    if (cached == CacheAnswer::None) go_on = co_await ForwardRequest(b, m);
    if (!go_on) co_return false;
    const bool next_head = co_await ReadNextHead(b);
    if (!next_head) co_return false;
    auto next = o_.lookup(b.req.host, b.scheme, b.req.target);
    if (!next) {
      log::info("the url %s %s %s can't be parsed!",
                {{"scheme", b.scheme}, {"host", MaskDeviceHost(b.req.host, o_.device_host_suffix)}, {"uri", b.req.target}});
      co_return false;
    }
    if (*next != m.host) co_return true;
  }
}

asio::awaitable<HttpServer::CacheAnswer> HttpServer::AnswerFromCache(Browser& b, const Mapping& m) {
  if (!o_.use_cache) co_return CacheAnswer::None;
  auto hit = CacheGet(CacheKey(m.name, b.req.Path()));
  if (!hit) co_return CacheAnswer::None;
  const int64_t size = static_cast<int64_t>(hit->size());
  Pending answer;
  answer.cached = std::move(hit);
  b.x->due.fetch_add(1);
  auto [ec] = co_await b.x->pending.async_send(tr::error_code{}, std::move(answer), kTuple);
  if (ec) co_return CacheAnswer::Stop;
  log::info("%s request, method %s, host %s, url %s, remote address %s, return cache",
            {{"scheme", b.scheme},
             {"method", b.req.method},
             {"host", MaskDeviceHost(b.req.host, o_.device_host_suffix)},
             {"url", b.req.target},
             {"addr", b.addr}});
  FlowAddHost(*m.host, 0, size);
  const std::string conn = lower(b.req.fields.Get("Connection"));
  if (conn == "close" || conn.empty()) co_return CacheAnswer::Stop;
  // a body of the request is not needed: read past it to the next request
  b.piece.clear();
  b.rd.TakeBuffered(b.piece);
  while (!b.rd.done()) {
    b.read_deadline.Read(*b.c);
    const Result<void> st = co_await b.rd.NextBodyPiece(*b.c, b.piece);
    if (!st) {
      b.abort = true;
      co_return CacheAnswer::Stop;
    }
  }
  co_return CacheAnswer::Answered;
}

asio::awaitable<bool> HttpServer::ForwardRequest(Browser& b, const Mapping& m) {
  ChangeHostAndHeader(b.req, m.host_change, m.header_change, b.addr, o_.add_origin);
  log::info("%s request, method %s, host %s, url %s, remote address %s, target %s",
            {{"scheme", b.scheme},
             {"method", b.req.method},
             {"host", MaskDeviceHost(b.req.host, o_.device_host_suffix)},
             {"url", b.req.target},
             {"addr", b.addr},
             {"target", m.target}});
  Pending p;
  p.no_body = b.req.method == "HEAD" || b.req.method == "CONNECT";
  std::shared_ptr<SwitchChannel> upgrade;
  if (WantsProtocolSwitch(b.req)) {
    upgrade = std::make_shared<SwitchChannel>(b.c->get_executor(), 1);
    p.upgrade = upgrade;
    p.store = false;
  }
  if (o_.use_cache) {
    std::string path = b.req.Path();
    if (path.find('.') != std::string::npos) {
      p.store = true;
      p.key = CacheKey(m.name, path);
    }
  }
  b.x->due.fetch_add(1);
  auto [ec] = co_await b.x->pending.async_send(tr::error_code{}, std::move(p), kTuple);
  if (ec) co_return false;
  // the head, then the body as it comes
  b.out.clear();
  WriteRequestHead(b.req, b.out);
  b.rd.TakeBuffered(b.out);
  int64_t in = 0;
  auto w = co_await b.x->dev->write(b.out);
  in += static_cast<int64_t>(w.n);
  bool failed = static_cast<bool>(w.ec);
  while (!failed && !b.rd.done()) {
    b.read_deadline.Read(*b.c);
    const Result<void> st = co_await b.rd.NextBodyPiece(*b.c, b.piece);
    if (!st) {
      b.abort = true;
      break;
    }
    if (b.piece.empty()) continue;
    w = co_await b.x->dev->write(b.piece);
    in += static_cast<int64_t>(w.n);
    failed = static_cast<bool>(w.ec);
  }
  if (in > 0) FlowAddHost(*m.host, in, 0);
  if (failed) log::error("write request", {{"err", w.ec.message()}});
  if (failed || b.abort || !upgrade) co_return !failed && !b.abort;
  // The answer decides: after a 101 the browser's bytes go to the device as they are, and
  // the connection carries no more requests.
  auto [vec, switched] = co_await upgrade->async_receive(kTuple);
  if (vec || !switched) co_return true;
  std::string rest;
  b.rd.TakeRest(rest);
  b.c->set_read_deadline(std::nullopt);
  tr::IoResult sent;
  if (!rest.empty()) sent = co_await b.x->dev->write(rest);
  if (!sent.ec) {
    auto copied = co_await tr::CopyBuffer(*b.x->dev, *b.c);
    FlowAddHost(*m.host, static_cast<int64_t>(rest.size()) + copied.written, 0);
  }
  b.x->dev->close();
  co_return false;
}

asio::awaitable<bool> HttpServer::ReadNextHead(Browser& b) {
  // bytes read ahead included; the idle time counts only while no answer is due (a long
  // download is not idleness)
  for (;;) {
    b.read_deadline.Read(*b.c);
    // GCC 12 and co_await: see README
    const Result<void> st = co_await b.rd.ReadHead(*b.c, b.req);
    if (st) co_return true;
    if (!b.rd.timed_out() || b.x->due.load() == 0) break;
  }
  b.abort = b.rd.stream_error();
  b.bad_framing = b.req.bad_framing;
  co_return false;
}

asio::awaitable<void> HttpServer::EndConnection(Browser& b) {
  if (b.x) {
    if (b.abort) b.x->dev->close();
    co_await Finish(b.x);
    b.x->dev->close();
    // the answers due are out: the refusal follows them
    if (b.bad_framing && !b.abort) {
      count_answer(400);
      co_await WriteBadFraming(*b.c);
    }
  } else if (!b.auth_closed) {
    count_answer(404);
    co_await WriteConnFail(*b.c);
  }
  b.c->close();
}

asio::awaitable<void> HttpServer::WriteBadFraming(tr::Stream& c) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 27\r\n\r\nambiguous request framing\r\n";
  CoarseDeadline write_deadline(o_.io_timeout);
  write_deadline.Write(c);
  (void)co_await c.write(kAnswer);
}

}  // namespace tuv::proxy
