#include "base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

namespace tuv {

Runtime& Runtime::Get() {
  static Runtime rt;
  return rt;
}

Runtime::Runtime() : io_() {}

Runtime::~Runtime() {
  Stop();
  Join();
  if (blocking_) blocking_->join();
}

asio::thread_pool& Runtime::blocking() {
  std::call_once(blocking_once_, [this] { blocking_ = std::make_unique<asio::thread_pool>(blocking_threads_); });
  return *blocking_;
}

void Runtime::StartThreads(unsigned n) {
  if (!threads_.empty()) return;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  static auto guard = asio::make_work_guard(io_);
  for (unsigned i = 0; i < n; i++) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::Stop() { io_.stop(); }

void Runtime::Join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace tuv
