#include "proxy/host_server.hpp"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/config.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "proxy/common.hpp"
#include "proxy/http_message.hpp"
#include "transport/copy.hpp"
#include "transport/client_hello.hpp"
#include "transport/tls.hpp"
#include "transport/wrap.hpp"

namespace tuv::proxy {

namespace tr = transport;
namespace fs = std::filesystem;

namespace {

// Requests forwarded to a device whose answers are still due (pipelining depth).
constexpr size_t kPendingAnswers = 16;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct HostView {
  model::ClientPtr client;
  int64_t id = 0;
  std::string name, hostChange, headerChange, cert, key;
};

HostView view(const model::HostPtr& h) {
  std::shared_lock lock(h->mu);
  return HostView{h->Client, h->Id, h->HostName, h->HostChange, h->HeaderChange, h->CertFilePath, h->KeyFilePath};
}

struct ClientView {
  std::string U, P;
  bool crypt = false, compress = false;
};

ClientView view(const model::ClientPtr& c) {
  std::shared_lock lock(c->mu);
  return ClientView{c->Cnf.U, c->Cnf.P, c->Cnf.Crypt, c->Cnf.Compress};
}

}  // namespace

// ---- the exchange with one device stream ----

// What the response task needs to know of a request it answers, in request order.
// Whether the device switched protocols on an upgrade request (101).
using SwitchChannel = asio::experimental::concurrent_channel<void(tr::error_code, bool)>;

struct httpServer::Pending {
  bool last = false;     // no more requests: end after the answers due
  // An upgrade request: the verdict goes here, and after a 101 both sides copy raw bytes.
  std::shared_ptr<SwitchChannel> upgrade;
  bool no_body = false;  // HEAD or CONNECT
  bool store = false;    // keep the answer in the cache under key
  std::string key;
  std::shared_ptr<const std::string> cached;  // the answer, from the cache
};

struct httpServer::Exchange {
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

// ---- httpServer ----

httpServer::httpServer(asio::any_io_executor ex, std::shared_ptr<NetBridge> bridge, model::TunnelPtr task,
                       HostProxyOptions opts)
    : BaseServer(std::move(bridge), std::move(task)), ex_(std::move(ex)), o_(std::move(opts)) {
  if (o_.useCache) cache_ = std::make_unique<ResponseCache>(static_cast<size_t>(std::max<int64_t>(o_.cacheLen, 0)));
}

asio::awaitable<Result<void>> httpServer::Start() {
  auto self = shared_from_this();
  const std::string page =
      (fs::path(o_.runPath.empty() ? GetRunPath() : o_.runPath) / "web" / "static" / "page" / "error.html").string();
  auto read_page = [page] { return ReadAllFromFile(page); };
  auto content = co_await run_blocking(read_page);
  errorContent = content ? std::move(*content) : std::string(kErrorPageFallback);

  std::shared_ptr<tr::Listener> http_l;
  if (o_.httpPort > 0) {
    http_l = o_.httpListener ? o_.httpListener() : nullptr;
    if (!http_l) {
      log::error("http", {{"err", "no http listener"}});
      std::exit(0);
    }
  }
  if (o_.httpsPort > 0) {
    auto https_l = o_.httpsListener ? o_.httpsListener() : nullptr;
    if (!https_l) {
      log::error("https", {{"err", "no https listener"}});
      std::exit(0);
    }
    HostProxyOptions ho = o_;
    ho.addOrigin = false;
    auto https = std::make_shared<HttpsServer>(ex_, https_l, bridge_, task_, ho);
    {
      std::lock_guard lock(listeners_mu_);
      https_listener_ = https_l;
      https_ = https;
    }
    asio::co_spawn(ex_, https->Start(), [](std::exception_ptr e, Result<void> st) {
      tr::LogHandlerFailure(e);
      log::error("https", {{"err", st ? std::string(kErrListenerClosed) : st.error().message()}});
    });
  }
  if (http_l) {
    {
      std::lock_guard lock(listeners_mu_);
      http_listener_ = http_l;
    }
    tr::ConnHandler handler = NewServer(o_.httpPort, "http");
    co_await tr::Accept(*http_l, handler);
  }
  co_return ok();
}

Result<void> httpServer::Close() {
  std::shared_ptr<tr::Listener> a, b;
  {
    std::lock_guard lock(listeners_mu_);
    a = http_listener_;
    b = https_listener_;
  }
  if (b) b->close();
  if (a) a->close();
  return ok();
}

tr::ConnHandler httpServer::NewServer(int64_t, std::string scheme) {
  auto self = shared_from_this();
  return [self, scheme](StreamPtr c) { return self->handleHttp(std::move(c), scheme); };
}

size_t httpServer::CacheLen() {
  std::lock_guard lock(cache_mu_);
  return cache_ ? cache_->Len() : 0;
}

std::shared_ptr<const std::string> httpServer::cacheGet(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  if (!cache_) return nullptr;
  auto [v, found] = cache_->Get(key);
  return found ? *v : nullptr;
}

void httpServer::cacheAdd(const std::string& key, std::string value) {
  auto v = std::make_shared<const std::string>(std::move(value));
  std::lock_guard lock(cache_mu_);
  if (cache_) cache_->Add(key, std::move(v));
}

asio::awaitable<void> httpServer::finish(std::shared_ptr<Exchange> x) {
  // the last marker waits behind the answers due; a task that already ended refuses it
  const tr::error_code none;
  Pending last;
  last.last = true;
  (void)co_await x->pending.async_send(none, std::move(last), kTuple);
  (void)co_await x->done.async_receive(kTuple);
}

asio::awaitable<void> httpServer::responseTask(std::shared_ptr<Exchange> x, StreamPtr c) {
  auto self = shared_from_this();
  ResponseRelay relay;
  CoarseDeadline write_deadline(o_.ioTimeout);
  std::string capture;
  bool got_last = false;
  for (;;) {
    auto [ec, p] = co_await x->pending.async_receive(kTuple);
    if (ec || p.last) {
      got_last = true;
      break;
    }
    if (p.cached) {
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
    if (p.store && !overflow) cacheAdd(p.key, std::move(capture));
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
struct httpServer::Browser {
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
struct httpServer::Mapping {
  model::HostPtr host;
  model::ClientPtr client;
  std::string name, hostChange, headerChange;
  std::string target;  // the target chosen for this connection
};

asio::awaitable<void> httpServer::handleHttp(StreamPtr c, std::string scheme) {
  auto self = shared_from_this();
  auto bp = std::make_unique<Browser>(std::move(c), std::move(scheme), o_.idleTimeout);
  Browser& b = *bp;
  b.read_deadline.Read(*b.c);
  const Result<void> first = co_await b.rd.ReadHead(*b.c, b.req);  // GCC 12 and co_await: see README
  if (!first) {
    if (b.req.bad_framing) co_await writeBadFraming(*b.c);
    b.c->close();
    co_return;
  }
  // On the thread of the device's streams the requests and answers are plain calls
  // instead of hops between threads.
  if (auto home = moveToDevice(b)) {
    asio::co_spawn(*home, serveBrowser(std::move(bp)), tr::LogHandlerFailure);
    co_return;
  }
  co_await serveBrowser(std::move(bp));
}

std::optional<asio::any_io_executor> httpServer::moveToDevice(Browser& b) {
  auto found = o_.lookup(b.req.host, b.scheme, b.req.target);
  if (!found) return std::nullopt;
  const HostView hv = view(*found);
  if (!hv.client) return std::nullopt;
  auto home = bridge_->HomeExecutor(hv.client->Id);
  if (!home) return std::nullopt;
  b.c->rehome(*home);  // nothing of the connection is pending between two requests
  if (!tr::SameContext(b.c->get_executor(), *home)) return std::nullopt;
  return home;
}

asio::awaitable<void> httpServer::serveBrowser(std::unique_ptr<Browser> bp) {
  auto self = shared_from_this();
  Browser& b = *bp;
  for (;;) {
    auto m = co_await openMapping(b);
    if (!m) break;
    const bool switched = co_await serveMapping(b, *m);
    if (!switched) break;
    // another mapping: its own stream, after the answers of this one
    b.x->switching.store(true);
    co_await finish(b.x);
    b.x.reset();
  }
  co_await endConnection(b);
}

asio::awaitable<std::optional<httpServer::Mapping>> httpServer::openMapping(Browser& b) {
  auto found = o_.lookup(b.req.host, b.scheme, b.req.target);
  if (!found) {
    log::info("the url can't be parsed!",
              {{"scheme", b.scheme}, {"host", MaskDeviceHost(b.req.host, o_.deviceHostSuffix)}, {"uri", b.req.target}});
    co_return std::nullopt;
  }
  const HostView hv = view(*found);
  if (!hv.client) co_return std::nullopt;
  if (auto st = CheckFlowAndConnNum(*hv.client); !st) {
    log::warn("when https connection", {{"clientId", hv.client->Id}, {"hostId", hv.id}, {"err", st.error().message()}});
    co_return std::nullopt;
  }
  // the connection is counted once, against the first host's client
  if (!b.counted.c) b.counted.c = hv.client;
  else hv.client->AddConn();
  const ClientView cv = view(hv.client);
  if (!cv.U.empty() && !cv.P.empty()) {
    if (auto st = co_await auth(b.req, *b.c, cv.U, cv.P); !st) {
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
              {{"host", MaskDeviceHost(hv.name, o_.deviceHostSuffix)}, {"err", stream.error().message()}});
    co_return std::nullopt;
  }
  // the answers are relayed on the browser's own executor
  const auto ex = co_await asio::this_coro::executor;
  b.x = std::make_shared<Exchange>(ex, tr::GetConn(*stream, link.Crypt, link.Compress, hv.client->Rate, true), host);
  asio::co_spawn(ex, responseTask(b.x, b.c), tr::LogHandlerFailure);
  co_return Mapping{host, hv.client, hv.name, hv.hostChange, hv.headerChange, std::move(*target)};
}

asio::awaitable<bool> httpServer::serveMapping(Browser& b, const Mapping& m) {
  for (;;) {
    const CacheAnswer cached = co_await answerFromCache(b, m);
    bool go_on = true;
    if (cached == CacheAnswer::Stop) co_return false;
    if (cached == CacheAnswer::None) go_on = co_await forwardRequest(b, m);
    if (!go_on) co_return false;
    const bool next_head = co_await readNextHead(b);
    if (!next_head) co_return false;
    auto next = o_.lookup(b.req.host, b.scheme, b.req.target);
    if (!next) {
      log::info("the url %s %s %s can't be parsed!",
                {{"scheme", b.scheme}, {"host", MaskDeviceHost(b.req.host, o_.deviceHostSuffix)}, {"uri", b.req.target}});
      co_return false;
    }
    if (*next != m.host) co_return true;
  }
}

asio::awaitable<httpServer::CacheAnswer> httpServer::answerFromCache(Browser& b, const Mapping& m) {
  if (!o_.useCache) co_return CacheAnswer::None;
  auto hit = cacheGet(CacheKey(m.name, b.req.Path()));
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
             {"host", MaskDeviceHost(b.req.host, o_.deviceHostSuffix)},
             {"url", b.req.target},
             {"addr", b.addr}});
  FlowAddHost(*m.host, 0, size);
  const std::string conn = Lower(b.req.fields.Get("Connection"));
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

asio::awaitable<bool> httpServer::forwardRequest(Browser& b, const Mapping& m) {
  ChangeHostAndHeader(b.req, m.hostChange, m.headerChange, b.addr, o_.addOrigin);
  log::info("%s request, method %s, host %s, url %s, remote address %s, target %s",
            {{"scheme", b.scheme},
             {"method", b.req.method},
             {"host", MaskDeviceHost(b.req.host, o_.deviceHostSuffix)},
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
  if (o_.useCache) {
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

asio::awaitable<bool> httpServer::readNextHead(Browser& b) {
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

asio::awaitable<void> httpServer::endConnection(Browser& b) {
  if (b.x) {
    if (b.abort) b.x->dev->close();
    co_await finish(b.x);
    b.x->dev->close();
    // the answers due are out: the refusal follows them
    if (b.bad_framing && !b.abort) co_await writeBadFraming(*b.c);
  } else if (!b.auth_closed) {
    co_await writeConnFail(*b.c);
  }
  b.c->close();
}

asio::awaitable<void> httpServer::writeBadFraming(tr::Stream& c) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 27\r\n\r\nambiguous request framing\r\n";
  CoarseDeadline write_deadline(o_.ioTimeout);
  write_deadline.Write(c);
  (void)co_await c.write(kAnswer);
}

// ---- HttpsListener ----

struct HttpsListener::Channel {
  explicit Channel(asio::any_io_executor ex) : ch(std::move(ex), 0) {}
  asio::experimental::concurrent_channel<void(tr::error_code, StreamPtr)> ch;
};

HttpsListener::HttpsListener(asio::any_io_executor ex, std::string parent_addr)
    : ex_(ex), acceptConn_(std::make_unique<Channel>(std::move(ex))), parentListener_(std::move(parent_addr)) {}

HttpsListener::~HttpsListener() = default;

asio::awaitable<Result<StreamPtr>> HttpsListener::accept() {
  auto [ec, c] = co_await acceptConn_->ch.async_receive(kTuple);
  if (ec || !c) co_return fail(std::string(kErrGetConnection));
  co_return c;
}

asio::awaitable<Result<void>> HttpsListener::Hand(StreamPtr c) {
  const tr::error_code none;
  auto [ec] = co_await acceptConn_->ch.async_send(none, std::move(c), kTuple);
  if (ec) co_return fail(std::string(kErrGetConnection));
  co_return ok();
}

void HttpsListener::Shut() {
  // from now on every connection handed over is closed at once
  auto refuse = [](std::shared_ptr<HttpsListener> l) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, c] = co_await l->acceptConn_->ch.async_receive(kTuple);
      if (ec) co_return;
      if (c) c->close();
    }
  };
  asio::co_spawn(ex_, refuse(shared_from_this()), asio::detached);
}

// ---- HttpsServer ----

HttpsServer::HttpsServer(asio::any_io_executor ex, std::shared_ptr<tr::Listener> l,
                         std::shared_ptr<NetBridge> bridge, model::TunnelPtr task, HostProxyOptions opts)
    : ex_(ex), listener_(std::move(l)), o_(std::move(opts)) {
  HostProxyOptions ho = o_;
  ho.addOrigin = false;
  http_ = std::make_shared<httpServer>(ex, std::move(bridge), std::move(task), ho);
  // errorContent stays empty: a failure answers with the bare 404 head
}

asio::awaitable<Result<void>> HttpsServer::Start() {
  auto self = shared_from_this();
  if (o_.justProxy) {
    tr::ConnHandler pass = [self](StreamPtr c) { return self->handleHttps(std::move(c)); };
    co_await tr::Accept(*listener_, pass);
    co_return fail(std::string(kErrListenerClosed));
  }
  const std::string cert = o_.defaultCertFile, key = o_.defaultKeyFile;
  auto both_exist = [cert, key] { return !cert.empty() && !key.empty() && FileExists(cert) && FileExists(key); };
  if (co_await run_blocking(both_exist)) {
    auto l = std::make_shared<HttpsListener>(ex_, listener_->address());
    httpsListenerMap.Store("default", l);
    NewHttps(l, cert, key);
  }
  tr::ConnHandler handler = [self](StreamPtr c) { return self->route(std::move(c)); };
  co_await tr::Accept(*listener_, handler);
  co_return fail(std::string(kErrListenerClosed));
}

void HttpsServer::NewHttps(std::shared_ptr<HttpsListener> l, std::string cert_file, std::string key_file) {
  asio::co_spawn(ex_, serveTls(std::move(l), std::move(cert_file), std::move(key_file)), tr::LogHandlerFailure);
}

asio::awaitable<void> HttpsServer::serveTls(std::shared_ptr<HttpsListener> l, std::string cert_file,
                                            std::string key_file) {
  auto self = shared_from_this();
  auto load = [cert_file, key_file] { return tr::LoadTlsServerConfig(cert_file, key_file); };
  auto cfg = co_await run_blocking(load);
  if (!cfg) {
    log::error("https.NewServer(0, \"https\").ServeTLS(l, certFile, keyFile)", {{"err", cfg.error().message()}});
    // nobody will take connections for this name: refuse them from now on
    l->Shut();
    co_return;
  }
  auto http = http_;
  tr::TlsServerConfigPtr tls = *cfg;
  tr::ConnHandler handler = [http, tls](StreamPtr c) { return http->handleHttp(tr::TlsServer(std::move(c), tls), "https"); };
  co_await tr::Accept(*l, handler);
  log::error("https.NewServer(0, \"https\").ServeTLS(l, certFile, keyFile)", {{"err", std::string(kErrGetConnection)}});
}

asio::awaitable<void> HttpsServer::route(StreamPtr c) {
  auto self = shared_from_this();
  c->set_read_deadline(std::chrono::steady_clock::now() + o_.helloTimeout);
  auto [name, rb] = co_await tr::GetServerNameFromClientHello(*c);
  c->set_read_deadline(std::nullopt);
  if (name.empty()) name = "default";
  auto [l, known] = httpsListenerMap.Load(name);
  if (!known) {
    auto found = o_.lookup(name, "https", "/");
    if (!found) {
      c->close();
      log::info("the url can't be parsed!", {{"serverName", MaskDeviceHost(name, o_.deviceHostSuffix)}, {"addr", c->remote_address()}});
      co_return;
    }
    const HostView hv = view(*found);
    const std::string cert = hv.cert, key = hv.key;
    auto both_exist = [cert, key] { return !cert.empty() && !key.empty() && FileExists(cert) && FileExists(key); };
    if (co_await run_blocking(both_exist)) {
      // One TLS server per certificate: names that share the files (every name a wildcard
      // mapping matches) share its server, so names a client makes up cost no servers.
      const std::string files = cert + '\n' + key;
      auto fresh = std::make_shared<HttpsListener>(ex_, listener_->address());
      auto [existing, had] = tlsByFiles_.LoadOrStore(files, fresh);
      l = existing;
      if (!had) NewHttps(l, cert, key);
      if (httpsListenerMap.Len() < kMaxRecordedNames) httpsListenerMap.Store(name, l);
    } else {
      auto [d, have_default] = httpsListenerMap.Load("default");
      if (!have_default) {
        c->close();
        log::error("the key %s cert %s file is not exist", {{"key", key}, {"cert", cert}});
        co_return;
      }
      l = d;
    }
  }
  // the ClientHello goes back in front of the connection
  StreamPtr replay = std::make_shared<PortConn>(c, std::move(rb), false);
  if (auto st = co_await l->Hand(replay); !st) c->close();
}

asio::awaitable<void> HttpsServer::handleHttps(StreamPtr c) {
  auto self = shared_from_this();
  c->set_read_deadline(std::chrono::steady_clock::now() + o_.helloTimeout);
  auto [name, rb] = co_await tr::GetServerNameFromClientHello(*c);
  c->set_read_deadline(std::nullopt);
  auto found = o_.lookup(name, "https", "/");
  if (!found) {
    c->close();
    log::info("the url %s can't be parsed!", {{"hostName", MaskDeviceHost(name, o_.deviceHostSuffix)}});
    co_return;
  }
  const model::HostPtr host = *found;
  const HostView hv = view(host);
  if (!hv.client) {
    c->close();
    co_return;
  }
  if (auto st = CheckFlowAndConnNum(*hv.client); !st) {
    log::warn("client id %d, host id %d, error %s, when https connection",
              {{"clientId", hv.client->Id}, {"hostId", hv.id}, {"err", st.error().message()}});
    c->close();
    co_return;
  }
  auto counted = std::make_shared<ConnSlot>(hv.client);
  const ClientView cv = view(hv.client);
  // the credentials are checked against a request without headers
  const RequestHead none;
  if (auto st = co_await http_->auth(none, *c, cv.U, cv.P); !st) {
    log::warn("auth error", {{"err", st.error().message()}, {"addr", c->remote_address()}});
    co_return;
  }
  auto target = host->Target.GetRandomTarget();
  if (!target) {
    log::warn("https", {{"err", target.error().message()}});
    c->close();
    co_return;
  }
  log::info("new https connection,clientId %d,host %s,remote address %s",
            {{"clientId", hv.client->Id}, {"host", MaskDeviceHost(hv.name, o_.deviceHostSuffix)}, {"addr", c->remote_address()}});
  auto http = http_;
  FlowCharge charge = [http, host](int64_t in, int64_t out) { http->FlowAddHost(*host, in, out); };
  std::string conn_type(tr::kConnTcp);
  std::function<void()> no_callback;
  const bool local = host->Target.LocalProxy();
  std::string addr = *target;
  (void)co_await http_->DealClient(std::move(c), hv.client, std::move(addr), std::move(rb), std::move(conn_type),
                                   std::move(no_callback), std::move(charge), local, std::move(counted));
}

// ---- the task manager's mode ----

std::function<ServicePtr(asio::any_io_executor, std::shared_ptr<NetBridge>, model::TunnelPtr)>
NewHostServerMode(std::function<std::shared_ptr<PortMux>()> mux, HostLookup lookup, VardeConfig cfg,
                  std::string deviceHostSuffix) {
  return [mux, lookup, cfg = std::move(cfg), deviceHostSuffix](asio::any_io_executor ex, std::shared_ptr<NetBridge> bridge,
                                                           model::TunnelPtr task) -> ServicePtr {
    HostProxyOptions o;
    o.httpPort = cfg.HTTPProxyPort;
    o.httpsPort = cfg.HTTPProxyPort;
    o.useCache = cfg.HTTPCache;
    o.cacheLen = cfg.HTTPCacheLength;
    o.addOrigin = cfg.HTTPAddOriginHeader;
    o.justProxy = cfg.HTTPSJustProxy;
    o.defaultCertFile = cfg.HTTPSDefaultCertFile;
    o.defaultKeyFile = cfg.HTTPSDefaultKeyFile;
    o.deviceHostSuffix = deviceHostSuffix;
    o.lookup = lookup;
    o.httpListener = [mux]() -> std::shared_ptr<tr::Listener> {
      auto m = mux();
      return m ? m->GetHttpListener() : nullptr;
    };
    const int64_t port = cfg.HTTPProxyPort;
    o.httpsListener = [mux, port]() -> std::shared_ptr<tr::Listener> {
      log::info("start https listener, port is", {{"port", port}});
      auto m = mux();
      return m ? m->GetHttpsListener() : nullptr;
    };
    return std::make_shared<httpServer>(std::move(ex), std::move(bridge), std::move(task), std::move(o));
  };
}

}  // namespace tuv::proxy
