#include "transport/stream.hpp"

namespace tuv::transport {

asio::awaitable<IoResult> read_full(Stream& s, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.read_some(buf.subspan(got));
    got += r.n;
    if (r.ec) co_return IoResult{r.ec, got};
  }
  co_return IoResult{{}, got};
}

}  // namespace tuv::transport
