#pragma once
// An SSH shell for a browser terminal, through libssh. libssh is a blocking library, so
// each terminal has one thread of its own that makes every libssh call: it connects,
// checks the host key before any password is sent, logs in (password, then
// keyboard-interactive with every question answered by the password), opens an "xterm"
// pseudo-terminal and a shell, and then moves bytes: the device's output into the
// terminal's OutputPump, and what Write and WindowChange queue to the device. The thread
// waits in poll() on the connection and an eventfd, never on a timer. Close shuts the
// connection down, which ends a connect or login in progress as well.
//
//   auto ssh = std::make_shared<SshTerminal>(strand, pump);
//   Result<void> st = co_await ssh->Connect(login, keys);   // on strand
//   ssh->Write("ls\r");

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "access/host_keys.hpp"
#include "base/result.hpp"

namespace tuv::access {

namespace asio = boost::asio;

class OutputPump;

struct SshLogin {
  std::string host = "127.0.0.1";
  uint16_t port = 22;
  std::string user;
  std::string password;
  int rows = 35;
  int cols = 120;
  std::chrono::seconds timeout{180};
};

// What the terminal knows of the device's host key. check runs before the password is
// sent (a failure refuses the device); remember runs after a successful login. Both run
// on the terminal's thread and may block.
struct HostKeyPolicy {
  std::function<Result<void>(const HostKey& offered)> check;
  std::function<void(const HostKey& offered)> remember;
};

class SshTerminal {
 public:
  SshTerminal(asio::any_io_executor ex, std::shared_ptr<OutputPump> out);
  ~SshTerminal();
  SshTerminal(const SshTerminal&) = delete;
  SshTerminal& operator=(const SshTerminal&) = delete;

  // Once per terminal, on ex: completes when the shell runs or the attempt failed.
  asio::awaitable<Result<void>> Connect(SshLogin login, HostKeyPolicy keys);
  // Typed bytes for the shell; any thread.
  Result<void> Write(std::string bytes);
  // A new window size for the pseudo-terminal; "ssh 未连接" before the shell runs.
  Result<void> WindowChange(int rows, int cols);
  // Ends the session (or the attempt); any thread, more than once.
  void Close();
  bool LoggedIn() const;

  struct Shared;

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<OutputPump> out_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tuv::access
