#include "server/signals.hpp"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.hpp"
#include "server/program.hpp"
#include "web/server.hpp"

namespace tuv::server {

namespace {

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(sig);
  }
}

// Blocks until SIGINT or SIGTERM.
void wait_for_stop_signal(asio::signal_set& set) {
  auto f = set.async_wait(asio::use_future);
  try {
    f.get();
  } catch (const std::exception&) {
  }
}

}  // namespace

// Waits for the first of: a stop signal, the end of the web server; logs which.
asio::awaitable<void> WatchStop(web::Server* server) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set interrupt(ex, SIGINT, SIGTERM);
  auto tuple = asio::as_tuple(asio::use_awaitable);
  auto which = co_await (interrupt.async_wait(tuple) || server->Notify().async_receive(tuple));
  if (which.index() == 0) {
    auto [ec, sig] = std::get<0>(which);
    if (!ec) log::info("s(%s) := <-interrupt", {{"signal", signal_name(sig)}});
  } else {
    auto [ec, err] = std::get<1>(which);
    log::error("err(%s) = <-server.Notify()", {{"err", ec ? ec.message() : err}});
  }
  log::info("stopping service");
}

// Starts the program and serves until SIGINT or SIGTERM.
int Serve(const Paths& paths, const Config& cfg, cli::SystemService& svc) {
  Program program(paths, cfg);
  program.SetService(svc);
  Runtime& rt = program.runtime();
  asio::signal_set stop_signals(rt.io(), SIGINT, SIGTERM);
  rt.StartThreads();
  // Nothing runs on the runtime once serving ended: the program goes after it stopped.
  struct StopRuntime {
    Runtime& rt;
    ~StopRuntime() {
      rt.Stop();
      rt.Join();
    }
  } stop_runtime{rt};
  auto start = [&]() -> Result<void> {
    auto s = program.Start();
    if (s) asio::co_spawn(rt.io(), WatchStop(program.web_server()), asio::detached);
    return s;
  };

  const char* fg = std::getenv("DEBUG_TUVARIS");
  if (fg && std::string_view(fg) == "TRUE") {
    // foreground debug mode: serve until the first signal, then stop.
    if (auto s = start(); !s) return 1;
    wait_for_stop_signal(stop_signals);
    (void)program.Stop();
    return 0;
  }

  // as the service (or in the foreground from a terminal) until told to stop
  log::info("Run", {{"port", cfg.Port}});
  if (auto s = start(); !s) {
    log::error("Run err", {{"err", s.error().message()}});
    return 1;
  }
  wait_for_stop_signal(stop_signals);
  (void)program.Stop();
  return 0;
}

}  // namespace tuv::server
