#include "proxy/host_server.hpp"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "proxy/common.hpp"
#include "proxy/host_http.hpp"
#include "proxy/host_https.hpp"

namespace tuv::proxy {

namespace tr = transport;
namespace fs = std::filesystem;

HostView ViewHost(const model::HostPtr& h) {
  std::shared_lock lock(h->mu);
  return HostView{h->Client, h->Id, h->HostName, h->HostChange, h->HeaderChange, h->CertFilePath, h->KeyFilePath};
}

ClientView ViewClient(const model::ClientPtr& c) {
  std::shared_lock lock(c->mu);
  return ClientView{c->Cnf.U, c->Cnf.P, c->Cnf.Crypt, c->Cnf.Compress};
}

// ---- HostServer ----

HostServer::HostServer(asio::any_io_executor ex, std::shared_ptr<NetBridge> bridge, model::TunnelPtr task,
                       HostProxyOptions opts)
    : ex_(std::move(ex)),
      bridge_(std::move(bridge)),
      task_(std::move(task)),
      o_(std::move(opts)),
      http_(std::make_shared<HttpServer>(bridge_, task_, o_)) {}

HostServer::~HostServer() = default;

asio::awaitable<Result<void>> HostServer::Start() {
  auto self = shared_from_this();
  const std::string page =
      (fs::path(o_.run_path.empty() ? GetRunPath() : o_.run_path) / "web" / "static" / "page" / "error.html").string();
  auto read_page = [page] { return ReadAllFromFile(page); };
  auto content = co_await run_blocking(read_page);
  http_->error_content = content ? std::move(*content) : std::string(kErrorPageFallback);

  std::shared_ptr<tr::Listener> http_l;
  if (o_.http_port > 0) {
    http_l = o_.http_listener ? o_.http_listener() : nullptr;
    if (!http_l) {
      log::error("http", {{"err", "no http listener"}});
      std::exit(0);
    }
  }
  if (o_.https_port > 0) {
    auto https_l = o_.https_listener ? o_.https_listener() : nullptr;
    if (!https_l) {
      log::error("https", {{"err", "no https listener"}});
      std::exit(0);
    }
    auto https = std::make_shared<HttpsServer>(ex_, https_l, bridge_, task_, o_);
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
    auto http = http_;
    tr::ConnHandler handler = [http](StreamPtr c) { return http->ServeConnection(std::move(c), "http"); };
    co_await tr::Accept(*http_l, handler);
  }
  co_return ok();
}

Result<void> HostServer::Close() {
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

size_t HostServer::CacheLen() { return http_->CacheLen(); }

// ---- the task manager's mode ----

std::function<ServicePtr(asio::any_io_executor, std::shared_ptr<NetBridge>, model::TunnelPtr)>
NewHostServerMode(std::function<std::shared_ptr<PortMux>()> mux, HostLookup lookup, VardeConfig cfg,
                  std::string device_host_suffix) {
  return [mux, lookup, cfg = std::move(cfg), device_host_suffix](
             asio::any_io_executor ex, std::shared_ptr<NetBridge> bridge, model::TunnelPtr task) -> ServicePtr {
    HostProxyOptions o;
    o.http_port = cfg.HTTPProxyPort;
    o.https_port = cfg.HTTPProxyPort;
    o.use_cache = cfg.HTTPCache;
    o.cache_len = cfg.HTTPCacheLength;
    o.add_origin = cfg.HTTPAddOriginHeader;
    o.just_proxy = cfg.HTTPSJustProxy;
    o.default_cert_file = cfg.HTTPSDefaultCertFile;
    o.default_key_file = cfg.HTTPSDefaultKeyFile;
    o.device_host_suffix = device_host_suffix;
    o.lookup = lookup;
    o.http_listener = [mux]() -> std::shared_ptr<tr::Listener> {
      auto m = mux();
      return m ? m->GetHttpListener() : nullptr;
    };
    const int64_t port = cfg.HTTPProxyPort;
    o.https_listener = [mux, port]() -> std::shared_ptr<tr::Listener> {
      log::info("start https listener, port is", {{"port", port}});
      auto m = mux();
      return m ? m->GetHttpsListener() : nullptr;
    };
    return std::make_shared<HostServer>(std::move(ex), std::move(bridge), std::move(task), std::move(o));
  };
}

}  // namespace tuv::proxy
