#pragma once
// A terminal's output to the browser: what the device prints is collected (from any
// thread) and sent every 30 ms as one text message of valid UTF-8, so fast output does
// not become a message per read. It is bounded: past `limit` bytes held, producers wait
// (a thread in WaitForRoom, a coroutine in Room) until the browser has taken some, and
// the pump holds back while the websocket's own queue is long.
//
//   auto pump = OutputPump::Start(strand, ws);
//   pump->Push(bytes);        // any thread
//   pump->End();              // the device's output ended: send the rest, then close
//   pump->Stop();             // the terminal closed: nothing more is sent

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "access/terminal_text.hpp"

namespace tuv::web {
class WebSocket;
}

namespace tuv::access {

namespace asio = boost::asio;

class OutputPump : public std::enable_shared_from_this<OutputPump> {
 public:
  static constexpr std::chrono::milliseconds kPeriod{30};
  static constexpr size_t kLimit = 256 << 10;

  // Starts the sending task on ex (the terminal's strand).
  static std::shared_ptr<OutputPump> Start(asio::any_io_executor ex, std::shared_ptr<web::WebSocket> ws,
                                           size_t limit = kLimit);

  OutputPump(asio::any_io_executor ex, std::shared_ptr<web::WebSocket> ws, size_t limit);

  // Any thread. Bytes pushed after End or Stop are dropped.
  void Push(std::string_view bytes);
  // The device's output ended: what is held goes out, then the websocket closes.
  void End();
  // The terminal closed: the task ends without sending more.
  void Stop();

  // Blocks the calling (non-I/O) thread until fewer than limit bytes are held; false once
  // the pump has stopped.
  bool WaitForRoom();
  // The same for a coroutine on the pump's executor.
  asio::awaitable<bool> Room();

 private:
  asio::awaitable<void> Run();
  bool full_locked() const { return held_.size() >= limit_; }

  asio::any_io_executor ex_;
  std::shared_ptr<web::WebSocket> ws_;
  size_t limit_;
  asio::steady_timer room_;  // a coroutine waiting in Room (on ex_)

  std::mutex mu_;
  std::condition_variable cv_;
  Utf8Stream utf8_;
  std::string held_;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace tuv::access
