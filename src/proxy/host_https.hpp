#pragma once
// The host proxy's HTTPS front end. The server name of a connection's ClientHello picks
// the host mapping; the connection is then either terminated with the mapping's own
// certificate (or the default one) and served by an HTTP front end of its own (scheme
// "https", no origin headers, a bare 404 head for a failure), or, in pass-through mode,
// relayed to the mapping's target untouched.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/map.hpp"
#include "base/result.hpp"
#include "model/records.hpp"
#include "proxy/host_server.hpp"
#include "proxy/net_bridge.hpp"
#include "transport/listener.hpp"
#include "transport/stream.hpp"

namespace tuv::proxy {

class HttpServer;

// The TLS server of one server name: connections handed over (unbuffered) to the
// server that decrypts them. Close does nothing; connections for a server that could
// not start are closed, so that none waits for it.
class HttpsListener final : public transport::Listener, public std::enable_shared_from_this<HttpsListener> {
 public:
  HttpsListener(asio::any_io_executor ex, std::string parent_addr);
  ~HttpsListener() override;

  // The next handed-over connection; "get connection error" once shut.
  asio::awaitable<Result<StreamPtr>> accept() override;
  void close() override {}
  std::string address() const override { return parent_address_; }

  // Hands a connection to the server.
  asio::awaitable<Result<void>> Hand(StreamPtr c);
  // For a server that could not start: every connection handed over from now on is
  // closed at once. The listener must live for the rest of the process (the HTTPS front
  // end keeps it by name).
  void Shut();

 private:
  struct Channel;
  asio::any_io_executor ex_;
  std::unique_ptr<Channel> handed_;
  std::string parent_address_;
};

class HttpsServer final : public std::enable_shared_from_this<HttpsServer> {
 public:
  HttpsServer(asio::any_io_executor ex, std::shared_ptr<transport::Listener> l, std::shared_ptr<NetBridge> bridge,
              model::TunnelPtr task, HostProxyOptions opts);

  // Serves the TLS connections of the listener until it closes.
  asio::awaitable<Result<void>> Start();

  // At most this many server names are recorded with their TLS server; later ones are
  // looked up each time.
  static constexpr size_t kMaxRecordedNames = 4096;

 private:
  // The server name picks the TLS server the connection is handed to (termination).
  asio::awaitable<void> Route(StreamPtr c);
  // Pass-through: the device's target gets the TLS stream untouched.
  asio::awaitable<void> PassThrough(StreamPtr c);
  // Starts the TLS server of one name on l with the certificate files.
  void StartTls(std::shared_ptr<HttpsListener> l, std::string cert_file, std::string key_file);
  asio::awaitable<void> ServeTls(std::shared_ptr<HttpsListener> l, std::string cert_file, std::string key_file);

  asio::any_io_executor ex_;
  std::shared_ptr<transport::Listener> listener_;
  HostProxyOptions o_;
  std::shared_ptr<HttpServer> http_;  // scheme "https": no origin headers, no error page
  // server name (or "default") -> the listener of its TLS server
  Map<std::string, std::shared_ptr<HttpsListener>> by_name_;
  // certificate and key file names -> the listener of the TLS server made from them
  Map<std::string, std::shared_ptr<HttpsListener>> by_files_;
};

}  // namespace tuv::proxy
