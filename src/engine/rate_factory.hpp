#pragma once
// The limiter factory the engine gives its registry: every client limiter is made and
// refilled by one RefillTicker on one executor. Clear the registry before that executor's
// io_context is destroyed.

#include <boost/asio/any_io_executor.hpp>

#include "engine/registry.hpp"

namespace tuv::engine {

RateFactory StartRatesOn(boost::asio::any_io_executor ex);

}  // namespace tuv::engine
