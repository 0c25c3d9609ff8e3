#pragma once
// Snappy framing format as a Stream decorator.
//
// Writing: the stream identifier goes out once, before the first chunk; every write is
// cut into chunks of at most 64 KiB of input, each compressed (or stored when that does
// not pay) with the masked CRC-32C of its input, and sent at once - one inner write
// per chunk, nothing held back between writes.
// Reading: chunks are checked (type, length, checksum) and handed out in order;
// padding and reserved skippable chunks are skipped.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "transport/stream.hpp"

namespace tuv::transport {

// CRC-32C (Castagnoli) and its masked form as the framing format stores it.
uint32_t Crc32c(std::string_view data);
uint32_t MaskedCrc32c(std::string_view data);

// Errors of the framing: "snappy: corrupt input", "snappy: unsupported input",
// "snappy: Writer is closed".
enum class SnappyErrc { corrupt = 1, unsupported, writer_closed };
const boost::system::error_category& snappy_category();
inline error_code make_error_code(SnappyErrc e) { return {static_cast<int>(e), snappy_category()}; }

class SnappyStream final : public Stream {
 public:
  explicit SnappyStream(StreamPtr inner);

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  std::optional<asio::any_io_executor> home_executor() override { return inner_->home_executor(); }
  asio::awaitable<IoResult> read_some(std::span<char> buf) override;
  asio::awaitable<IoResult> write(std::span<const char> buf) override;
  // Flushes, marks the writer closed and closes the inner stream.
  void close() override { (void)Close(); }
  std::string local_address() const override { return inner_->local_address(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  void set_read_deadline(Deadline d) override { inner_->set_read_deadline(d); }
  void set_write_deadline(Deadline d) override { inner_->set_write_deadline(d); }

  // close() with its result: the flush failure (the writer's sticky error) and the close
  // failure, joined when both failed. Inner streams report no close failure, so in
  // practice this is the flush result.
  Result<void> Close();

  // Frames data as one write would (stream identifier first when first is set).
  static void Encode(std::string_view data, bool first, std::string& out);

 private:
  asio::awaitable<error_code> ReadChunk();

  StreamPtr inner_;
  // Reading.
  std::vector<char> rbuf_;     // one chunk as it came
  std::vector<char> decoded_;  // its input, being handed out
  size_t dec_off_ = 0, dec_len_ = 0;
  bool read_id_seen_ = false;
  error_code read_err_;
  // Writing.
  std::string wbuf_;
  bool wrote_id_ = false;
  bool wclosed_ = false;
  error_code write_err_;
};

}  // namespace tuv::transport

template <>
struct boost::system::is_error_code_enum<tuv::transport::SnappyErrc> : std::true_type {};
