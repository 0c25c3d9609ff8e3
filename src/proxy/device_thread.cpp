#include "proxy/device_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "transport/listener.hpp"

namespace tuv::proxy {

namespace asio = boost::asio;
namespace tr = transport;

asio::awaitable<void> ServeAtDevice(NetBridge& bridge, int64_t client_id, tr::Stream& c,
                                    asio::awaitable<void> serve) {
  const auto here = co_await asio::this_coro::executor;
  if (auto home = bridge.HomeExecutor(client_id)) {
    c.rehome(*home);  // nothing when it is there already or cannot move
    if (tr::SameContext(c.get_executor(), *home) && !tr::SameContext(here, *home)) {
      asio::co_spawn(*home, std::move(serve), tr::LogHandlerFailure);
      co_return;
    }
  }
  co_await std::move(serve);
}

}  // namespace tuv::proxy
