#pragma once
// The server's own update, from the console:
//
//   GET  /v1/update/check  (login) {"can_update","last_version","version","url"}
//   POST /v1/update        (login) {"msg":"更新中","url":"<base>/v1/sse?stream=<uuid>"}
//
// An accepted update runs as one background task a second after the answer (the
// browser subscribes to the stream within it): download, signature check, unpack,
// backup, replace, then the service manager restarts the process. Its progress goes to
// the event stream as "progress" ("current=%d&total=%d", the total 1.1 % above the
// download's length until the restart) and its failure as "error" ("err=<text>"). One
// update at a time: a request while another is being answered or runs is refused.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "web/http_client.hpp"
#include "web/setup.hpp"

namespace tuv::upgrade {

struct SelfUpdate {
  asio::any_io_executor io;  // where the upgrade task runs
  std::string version;       // the running version
  std::string release_url;   // answers HEAD with a redirect to the newest tag
  std::string package_url;   // the newest Linux release archive; its signature at + ".sig"
  std::string public_key;    // PEM text of the release key
  std::filesystem::path root;        // the working folder (the executable's)
  std::filesystem::path executable;  // the running executable as started
  std::function<Result<void>()> restart;  // the service manager's restart of this process
  web::ClientOptions client;               // for the release server
  // A release server that stops answering ends the check (and frees the update for the
  // next request) or the download instead of holding them for good.
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
  std::chrono::milliseconds start_delay{std::chrono::seconds(1)};
  std::chrono::milliseconds restart_delay{std::chrono::seconds(1)};
};

// "current=%d&total=%d".
std::string ProgressData(int64_t current, int64_t total);
// The shown total of a download of `length` bytes: 1.1 % more, truncated.
int64_t ShownTotal(int64_t length);

// Adds the two routes to v1; the events go to setup.events.
void InstallSelfUpdate(web::RouteSetup& setup, std::shared_ptr<const SelfUpdate> u);

}  // namespace tuv::upgrade
