#pragma once
// MemoryStream: a Stream over bytes in memory - reads hand out the given input (at most
// `chunk` bytes per read, then the end of the stream), writes are collected. For tests
// and fuzz drivers of the parsers that read from a stream.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>

#include "transport/stream.hpp"

namespace tuv::transport {

class MemoryStream final : public Stream {
 public:
  MemoryStream(asio::any_io_executor ex, std::string input, size_t chunk = SIZE_MAX)
      : ex_(std::move(ex)), in_(std::move(input)), chunk_(chunk ? chunk : 1) {}

  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(std::span<char> buf) override {
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    if (off_ == in_.size()) co_return IoResult{asio::error::eof, 0};
    size_t n = std::min({buf.size(), in_.size() - off_, chunk_});
    std::memcpy(buf.data(), in_.data() + off_, n);
    off_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> write(std::span<const char> buf) override {
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    writes_.emplace_back(buf.data(), buf.size());
    co_return IoResult{{}, buf.size()};
  }
  void close() override { closed_ = true; }
  std::string local_address() const override { return "127.0.0.1:1"; }
  std::string remote_address() const override { return "127.0.0.1:2"; }
  void set_read_deadline(Deadline d) override { read_deadline_ = d; }
  void set_write_deadline(Deadline) override {}

  // Every write as it came, and all of them joined.
  const std::vector<std::string>& writes() const { return writes_; }
  std::string written() const {
    std::string s;
    for (const auto& w : writes_) s += w;
    return s;
  }
  bool closed() const { return closed_; }
  const Deadline& read_deadline() const { return read_deadline_; }

 private:
  asio::any_io_executor ex_;
  std::string in_;
  size_t off_ = 0;
  size_t chunk_;
  std::vector<std::string> writes_;
  bool closed_ = false;
  Deadline read_deadline_;
};

}  // namespace tuv::transport
