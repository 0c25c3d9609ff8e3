#pragma once
// Runs one coroutine per fuzz input on a reused io_context, over a MemoryStream that
// hands the input out in reads of a size the input itself picks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "transport/memory_stream.hpp"

namespace tuv::fuzz {

using transport::MemoryStream;

inline void RunOnStream(const uint8_t* data, size_t size,
                        std::function<boost::asio::awaitable<void>(std::shared_ptr<MemoryStream>)> body) {
  static boost::asio::io_context io;
  size_t chunk = 1 + (size > 0 ? data[0] % 64 : 0);
  if (size > 0 && data[0] >= 128) chunk = SIZE_MAX;  // most inputs arrive in one piece
  std::string input(reinterpret_cast<const char*>(data), size);
  auto ms = std::make_shared<MemoryStream>(io.get_executor(), std::move(input), chunk);
  boost::asio::co_spawn(io, body(ms), boost::asio::detached);
  io.restart();
  io.run();
}

}  // namespace tuv::fuzz
