// tuvaris_fleet: many devices in one process, each one our own daemon (client::Daemon) with
// its real handshake, signal and tunnel connections, device host announcement with facts,
// and health reports when it has a check. All devices share one thread. Every device's
// tunnels point at one small echo service of this process; a share of the devices can
// carry traffic through the server's tunnel ports (tunnel-base + device number).
//
//   tuvaris_fleet --devices 10000 --server 127.0.0.1:8024 --keys fleet%05d --echo-port 9100
//                 --rate 2000 [--spread 32] [--checks 0.1] [--traffic 0.05 --tunnel-base 20000]
//
// Once a second it prints a JSON line on standard output: seconds since start, devices
// started, connected now, sessions established in all, round trips through the tunnels and
// their failures. SIGINT or SIGTERM ends it.
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/version.hpp"
#include "client/daemon.hpp"
#include "client/probe.hpp"
#include "transport/tcp_stream.hpp"

namespace asio = boost::asio;
namespace tr = tuv::transport;
using namespace std::chrono_literals;
using tuv::client::Daemon;
using tuv::client::DaemonOptions;

namespace {

struct Options {
  int devices = 1000;
  int first = 0;  // the number of the first device (its key and tunnel port)
  std::string server = "127.0.0.1:8024";
  std::string keys = "fleet%05d";
  int echo_port = 0;  // 0: a free one, printed at start
  double rate = 1000;  // devices started per second
  int spread = 1;      // dial the server on 127.0.0.1 .. 127.0.0.<spread> (a loopback server only)
  double checks = 0;   // share of devices with a health check of the echo service
  std::chrono::seconds check_interval{30};
  double traffic = 0;  // share of devices whose tunnel carries a round trip every traffic_every
  int tunnel_base = 0;
  std::chrono::seconds traffic_every{1};
  std::string log_level = "error";
};

void usage() {
  std::fprintf(stderr,
               "usage: tuvaris_fleet [--devices N] [--first I] [--server HOST:PORT] [--keys PATTERN]\n"
               "         [--echo-port P] [--rate PER_SECOND] [--spread K] [--checks SHARE] [--check-interval S]\n"
               "         [--traffic SHARE --tunnel-base PORT] [--traffic-every S] [--log-level LEVEL]\n");
}

template <class T>
bool number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "-h" || name == "--help") return false;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "tuvaris_fleet: %s needs a value\n", argv[i]);
      return false;
    }
    std::string_view v = argv[++i];
    int64_t secs = 0;
    bool good = true;
    if (name == "--devices") good = number(v, o.devices) && o.devices >= 0;
    else if (name == "--first") good = number(v, o.first) && o.first >= 0;
    else if (name == "--server") o.server = v;
    else if (name == "--keys") o.keys = v;
    else if (name == "--echo-port") good = number(v, o.echo_port);
    else if (name == "--rate") good = number(v, o.rate) && o.rate > 0;
    else if (name == "--spread") good = number(v, o.spread) && o.spread >= 1 && o.spread <= 254;
    else if (name == "--checks") good = number(v, o.checks);
    else if (name == "--check-interval") {
      good = number(v, secs) && secs > 0;
      o.check_interval = std::chrono::seconds(secs);
    }
    else if (name == "--traffic") good = number(v, o.traffic);
    else if (name == "--tunnel-base") good = number(v, o.tunnel_base);
    else if (name == "--traffic-every") {
      good = number(v, secs) && secs > 0;
      o.traffic_every = std::chrono::seconds(secs);
    }
    else if (name == "--log-level") o.log_level = v;
    else {
      std::fprintf(stderr, "tuvaris_fleet: unknown option %s\n", argv[i - 1]);
      return false;
    }
    if (!good) {
      std::fprintf(stderr, "tuvaris_fleet: bad value for %s: %s\n", argv[i - 1], argv[i]);
      return false;
    }
  }
  if (o.traffic > 0 && o.tunnel_base <= 0) {
    std::fprintf(stderr, "tuvaris_fleet: --traffic needs --tunnel-base\n");
    return false;
  }
  return true;
}

// Each device holds two connections and dials a third now and then; the echo service
// holds one per tunnelled connection. Raise the soft limit, and the hard one when we may.
void raise_open_files(int devices) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t want = static_cast<rlim_t>(devices) * 4 + 1024;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
    rlimit more{want, want};
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return;
  }
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(rl.rlim_max, std::max(rl.rlim_cur, want));
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want)
    std::fprintf(stderr, "tuvaris_fleet: open files limited to %llu, %llu wanted\n",
                 static_cast<unsigned long long>(rl.rlim_cur), static_cast<unsigned long long>(want));
}

std::string key_of(const std::string& pattern, int n) {
  char buf[256];
  std::snprintf(buf, sizeof buf, pattern.c_str(), n);
  return buf;
}

// The target of every device's tunnels: what comes in goes back.
asio::awaitable<void> echo(tr::StreamPtr s) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto r = co_await s->read_some(buf);
    if (r.ec || r.n == 0) break;
    auto w = co_await s->write(std::span<const char>(buf.data(), r.n));
    if (w.ec) break;
  }
  s->close();
}

asio::awaitable<void> serve_echo(std::shared_ptr<tr::TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await l->accept();
    if (!s) co_return;
    asio::co_spawn(ex, echo(*s), asio::detached);
  }
}

struct Counters {
  int64_t started = 0;
  int64_t round_trips = 0;
  int64_t failures = 0;
};

// One round trip of 1 KiB through the server's tunnel port of a device, every `every`.
asio::awaitable<void> carry(std::string address, std::chrono::seconds every, std::shared_ptr<Counters> n,
                            std::shared_ptr<bool> stopped) {
  auto ex = co_await asio::this_coro::executor;
  std::string out(1024, 'x'), in(1024, '\0');
  asio::steady_timer t(ex);
  while (!*stopped) {
    auto s = co_await tuv::client::ConnectWithin(address, 5s);
    bool good = false;
    if (s) {
      (*s)->set_read_deadline(std::chrono::steady_clock::now() + 5s);
      auto w = co_await (*s)->write(out);
      if (!w.ec) {
        auto r = co_await tr::read_full(**s, in);
        good = !r.ec && in == out;
      }
      (*s)->close();
    }
    ++(good ? n->round_trips : n->failures);
    t.expires_after(every);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::string server_address(const Options& o, int n) {
  if (o.spread <= 1) return o.server;
  const auto colon = o.server.rfind(':');
  return "127.0.0." + std::to_string(1 + n % o.spread) + o.server.substr(colon);
}

// Where the tunnel ports are: the server's own address (a tunnel listens on one address).
std::string server_host(const Options& o) { return o.server.substr(0, o.server.rfind(':')); }

// Starts the devices at the configured rate, in steps of 10 ms.
asio::awaitable<void> start_devices(const Options& o, std::vector<std::shared_ptr<Daemon>>& fleet,
                                    std::shared_ptr<Counters> n, std::shared_ptr<bool> stopped) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  const auto began = std::chrono::steady_clock::now();
  const int carriers = static_cast<int>(o.traffic * o.devices + 0.5);
  int next = 0;
  while (next < o.devices && !*stopped) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const int due = std::min(o.devices, static_cast<int>(elapsed * o.rate) + 1);
    for (; next < due; ++next) {
      const int number = o.first + next;
      DaemonOptions d;
      d.cfg.ServerAddr = server_address(o, next);
      d.cfg.Vkey = key_of(o.keys, number);
      d.cfg.Remark = d.cfg.Vkey;
      d.cfg.ConnType = "tcp";
      d.cfg.Web.Port = o.echo_port;  // the device host announced points at the echo service
      if (o.checks > 0 && next < static_cast<int>(o.checks * o.devices + 0.5)) {
        tuv::TVDHealthCheck c;
        c.Target = "127.0.0.1:" + std::to_string(o.echo_port);
        c.Interval = o.check_interval;
        d.cfg.HealthCheck.push_back(c);
      }
      d.version = tuv::kVersion;
      d.own_thread = true;
      auto dm = std::make_shared<Daemon>(std::move(d));
      fleet.push_back(dm);
      asio::co_spawn(ex, dm->Run(), asio::detached);
      ++n->started;
      if (next < carriers)
        asio::co_spawn(ex, carry(server_host(o) + ":" + std::to_string(o.tunnel_base + number), o.traffic_every,
                                 n, stopped),
                       asio::detached);
    }
    t.expires_after(10ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> report(const std::vector<std::shared_ptr<Daemon>>& fleet, std::shared_ptr<Counters> n,
                             std::shared_ptr<bool> stopped) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  const auto began = std::chrono::steady_clock::now();
  while (!*stopped) {
    int64_t connected = 0, sessions = 0;
    for (const auto& d : fleet) {
      connected += d->connected() ? 1 : 0;
      sessions += d->sessions();
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf(
        "{\"t\":%.1f,\"started\":%lld,\"connected\":%lld,\"sessions\":%lld,\"round_trips\":%lld,\"failures\":%lld}\n",
        secs, static_cast<long long>(n->started), static_cast<long long>(connected), static_cast<long long>(sessions),
        static_cast<long long>(n->round_trips), static_cast<long long>(n->failures));
    std::fflush(stdout);
    t.expires_after(1s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage();
    return 2;
  }
  raise_open_files(o.devices);
  tuv::log::SetLevel(o.log_level);

  tuv::Runtime rt(2);
  auto listener = tr::TcpListener::Listen(rt.io().get_executor(), "127.0.0.1:" + std::to_string(o.echo_port));
  if (!listener) {
    std::fprintf(stderr, "tuvaris_fleet: echo service: %s\n", listener.error().what());
    return 1;
  }
  const std::string echo_addr = (*listener)->address();
  int echo_port = 0;
  number(std::string_view(echo_addr).substr(echo_addr.rfind(':') + 1), echo_port);
  o.echo_port = echo_port;
  std::fprintf(stderr, "tuvaris_fleet: %d devices of %s, echo service on %s\n", o.devices, o.server.c_str(),
               echo_addr.c_str());

  std::vector<std::shared_ptr<Daemon>> fleet;
  fleet.reserve(static_cast<size_t>(o.devices));
  auto counters = std::make_shared<Counters>();
  auto stopped = std::make_shared<bool>(false);
  // everything runs on the one context (and its one thread): the vectors and counters
  // are touched only there
  asio::co_spawn(rt.io(), serve_echo(*listener), asio::detached);
  asio::co_spawn(rt.io(), start_devices(o, fleet, counters, stopped), asio::detached);
  asio::co_spawn(rt.io(), report(fleet, counters, stopped), asio::detached);

  asio::signal_set stop(rt.io(), SIGINT, SIGTERM);
  rt.StartThreads(1);
  try {
    stop.async_wait(asio::use_future).get();
  } catch (const std::exception&) {
  }
  std::promise<void> ended;
  asio::post(rt.io(), [&] {
    *stopped = true;
    (*listener)->close();
    for (auto& d : fleet) d->Stop();
    ended.set_value();
  });
  ended.get_future().wait();
  rt.Stop();
  rt.Join();
  return 0;
}
