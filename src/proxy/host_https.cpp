#include "proxy/host_https.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "proxy/common.hpp"
#include "proxy/host_http.hpp"
#include "proxy/port_mux.hpp"
#include "transport/client_hello.hpp"
#include "transport/tls.hpp"

namespace tuv::proxy {

namespace tr = transport;

namespace {

// Whether both files are named and exist (blocking).
bool certificate_files_exist(const std::string& cert, const std::string& key) {
  return !cert.empty() && !key.empty() && FileExists(cert) && FileExists(key);
}

}  // namespace

// ---- HttpsListener ----

struct HttpsListener::Channel {
  explicit Channel(asio::any_io_executor ex) : ch(std::move(ex), 0) {}
  asio::experimental::concurrent_channel<void(tr::error_code, StreamPtr)> ch;
};

HttpsListener::HttpsListener(asio::any_io_executor ex, std::string parent_addr)
    : ex_(ex), handed_(std::make_unique<Channel>(std::move(ex))), parent_address_(std::move(parent_addr)) {}

HttpsListener::~HttpsListener() = default;

asio::awaitable<Result<StreamPtr>> HttpsListener::accept() {
  auto [ec, c] = co_await handed_->ch.async_receive(kTuple);
  if (ec || !c) co_return fail(std::string(kErrGetConnection));
  co_return c;
}

asio::awaitable<Result<void>> HttpsListener::Hand(StreamPtr c) {
  const tr::error_code none;
  auto [ec] = co_await handed_->ch.async_send(none, std::move(c), kTuple);
  if (ec) co_return fail(std::string(kErrGetConnection));
  co_return ok();
}

void HttpsListener::Shut() {
  // from now on every connection handed over is closed at once
  auto refuse = [](std::shared_ptr<HttpsListener> l) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, c] = co_await l->handed_->ch.async_receive(kTuple);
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
  ho.add_origin = false;
  http_ = std::make_shared<HttpServer>(std::move(bridge), std::move(task), ho);
  // error_content stays empty: a failure answers with the bare 404 head
}

asio::awaitable<Result<void>> HttpsServer::Start() {
  auto self = shared_from_this();
  if (o_.just_proxy) {
    tr::ConnHandler pass = [self](StreamPtr c) { return self->PassThrough(std::move(c)); };
    co_await tr::Accept(*listener_, pass);
    co_return fail(std::string(kErrListenerClosed));
  }
  const std::string cert = o_.default_cert_file, key = o_.default_key_file;
  auto both_exist = [cert, key] { return certificate_files_exist(cert, key); };
  if (co_await run_blocking(both_exist)) {
    auto l = std::make_shared<HttpsListener>(ex_, listener_->address());
    by_name_.Store("default", l);
    StartTls(l, cert, key);
  }
  tr::ConnHandler handler = [self](StreamPtr c) { return self->Route(std::move(c)); };
  co_await tr::Accept(*listener_, handler);
  co_return fail(std::string(kErrListenerClosed));
}

void HttpsServer::StartTls(std::shared_ptr<HttpsListener> l, std::string cert_file, std::string key_file) {
  asio::co_spawn(ex_, ServeTls(std::move(l), std::move(cert_file), std::move(key_file)), tr::LogHandlerFailure);
}

asio::awaitable<void> HttpsServer::ServeTls(std::shared_ptr<HttpsListener> l, std::string cert_file,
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
  tr::ConnHandler handler = [http, tls](StreamPtr c) { return http->ServeConnection(tr::TlsServer(std::move(c), tls), "https"); };
  co_await tr::Accept(*l, handler);
  log::error("https.NewServer(0, \"https\").ServeTLS(l, certFile, keyFile)", {{"err", std::string(kErrGetConnection)}});
}

asio::awaitable<void> HttpsServer::Route(StreamPtr c) {
  auto self = shared_from_this();
  c->set_read_deadline(std::chrono::steady_clock::now() + o_.hello_timeout);
  auto [name, rb] = co_await tr::GetServerNameFromClientHello(*c);
  c->set_read_deadline(std::nullopt);
  if (name.empty()) name = "default";
  auto [l, known] = by_name_.Load(name);
  if (!known) {
    auto found = o_.lookup(name, "https", "/");
    if (!found) {
      c->close();
      log::info("the url can't be parsed!", {{"serverName", MaskDeviceHost(name, o_.device_host_suffix)}, {"addr", c->remote_address()}});
      co_return;
    }
    const HostView hv = ViewHost(*found);
    const std::string cert = hv.cert, key = hv.key;
    auto both_exist = [cert, key] { return certificate_files_exist(cert, key); };
    if (co_await run_blocking(both_exist)) {
      // One TLS server per certificate: names that share the files (every name a wildcard
      // mapping matches) share its server, so names a client makes up cost no servers.
      const std::string files = cert + '\n' + key;
      auto fresh = std::make_shared<HttpsListener>(ex_, listener_->address());
      auto [existing, had] = by_files_.LoadOrStore(files, fresh);
      l = existing;
      if (!had) StartTls(l, cert, key);
      if (by_name_.Len() < kMaxRecordedNames) by_name_.Store(name, l);
    } else {
      auto [d, have_default] = by_name_.Load("default");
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

asio::awaitable<void> HttpsServer::PassThrough(StreamPtr c) {
  auto self = shared_from_this();
  c->set_read_deadline(std::chrono::steady_clock::now() + o_.hello_timeout);
  auto [name, rb] = co_await tr::GetServerNameFromClientHello(*c);
  c->set_read_deadline(std::nullopt);
  auto found = o_.lookup(name, "https", "/");
  if (!found) {
    c->close();
    log::info("the url %s can't be parsed!", {{"hostName", MaskDeviceHost(name, o_.device_host_suffix)}});
    co_return;
  }
  const model::HostPtr host = *found;
  const HostView hv = ViewHost(host);
  if (!hv.client) {
    c->close();
    co_return;
  }
  if (auto st = CheckFlowAndConnNum(*hv.client, http_->counters()); !st) {
    log::warn("client id %d, host id %d, error %s, when https connection",
              {{"clientId", hv.client->Id}, {"hostId", hv.id}, {"err", st.error().message()}});
    c->close();
    co_return;
  }
  auto counted = std::make_shared<ConnSlot>(hv.client);
  const ClientView cv = ViewClient(hv.client);
  // the credentials are checked against a request without headers
  const RequestHead none;
  if (auto st = co_await http_->Auth(none, *c, cv.user, cv.password); !st) {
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
            {{"clientId", hv.client->Id}, {"host", MaskDeviceHost(hv.name, o_.device_host_suffix)}, {"addr", c->remote_address()}});
  auto http = http_;
  DealOptions o{.conn = std::move(c),
                .client = hv.client,
                .target = std::move(*target),
                .first_bytes = std::move(rb),
                .flow = [http, host](int64_t in, int64_t out) { http->FlowAddHost(*host, in, out); },
                .local_proxy = host->Target.LocalProxy(),
                .hold = std::move(counted)};
  co_await http_->DealClient(std::move(o));
}

}  // namespace tuv::proxy
