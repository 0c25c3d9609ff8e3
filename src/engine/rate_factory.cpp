/*
 * Builds client limiters from a byte rate and starts each one on the captured executor before
 * returning it.
 */
#include "engine/rate_factory.hpp"

#include "transport/rate.hpp"

namespace tuv::engine {

RateFactory StartRatesOn(boost::asio::any_io_executor ex) {
  return [ex](int64_t bytes_per_second) {
    auto rate = transport::Rate::NewRate(bytes_per_second);
    rate->Start(ex);
    return rate;
  };
}

}  // namespace tuv::engine
