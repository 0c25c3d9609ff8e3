#include "engine/rate_factory.hpp"

#include "transport/rate.hpp"

namespace tuv::engine {

RateFactory StartRatesOn(boost::asio::any_io_executor ex) {
  // one timer refills every client's limiter
  auto ticker = std::make_shared<transport::RefillTicker>(ex);
  return [ticker](int64_t bytes_per_second) {
    auto rate = transport::Rate::NewRate(bytes_per_second);
    ticker->Add(rate);
    return rate;
  };
}

}  // namespace tuv::engine
