#pragma once
// The completion token of the tree's coroutines: an operation's failure comes back as an
// error code in a tuple, never as an exception.
//
//   auto [ec, n] = co_await sock.async_read_some(buf, kTuple);

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tuv {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tuv
