#pragma once
// Forward error correction for the KCP transport: Reed-Solomon over groups of datagrams.
//
// Every datagram on the wire starts with a 6-byte header, little-endian:
//   u32 group     sequence number of the group the shard belongs to
//   u8  kind      kData (0) or kParity (1)
//   u8  index     0 .. data_shards-1 for data, data_shards .. data_shards+parity_shards-1
//                 for parity
// A data shard then carries u16 size (the payload's length, little-endian) and the payload;
// the parity shards of a group are computed over those size-prefixed bodies, each zero-padded
// to the longest body of the group, so a recovered body tells its own payload length.
//
// The encoder sends each payload at once as the next data shard; after the group's last data
// shard it sends the group's parity shards. The decoder hands each data shard's payload on at
// once and never waits for a group to fill: it keeps the bodies of recent groups only so that
// a parity shard can recover the data shards that went missing. With parity_shards == 0 both
// sides only frame and unframe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace tuv::transport::fec {

inline constexpr size_t kHeaderSize = 6;
inline constexpr size_t kSizeField = 2;
// What FEC adds in front of a payload.
inline constexpr size_t kOverhead = kHeaderSize + kSizeField;
inline constexpr uint8_t kData = 0;
inline constexpr uint8_t kParity = 1;

struct Options {
  int data_shards = 150;
  int parity_shards = 3;
  // The largest datagram on the wire, header included.
  size_t max_datagram = 1600;
  // A group whose shards stopped coming this long ago is given up (its bodies released).
  std::chrono::milliseconds group_timeout{3000};

  // The largest payload one datagram carries.
  size_t max_payload() const { return max_datagram - kOverhead; }
};

// Called with each datagram (encoder) or payload (decoder); the span is valid only during the
// call.
using Emit = std::function<void(std::span<const char>)>;

class Encoder {
 public:
  explicit Encoder(const Options& o);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Sends payload (at most max_payload() bytes; longer ones are refused with false) as the
  // next data shard through emit, then the group's parity shards when this shard completed it.
  bool Encode(std::span<const char> payload, const Emit& emit);

  // Bytes the encoder keeps between calls: its parity buffers, the same whatever it sent.
  size_t held_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class Decoder {
 public:
  explicit Decoder(const Options& o);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Takes one datagram. A malformed one (too short, unknown kind, index out of range, a size
  // field beyond the datagram) answers false and changes nothing. Otherwise deliver runs for
  // the datagram's own payload (data shards; duplicates are delivered again, the layer above
  // drops them), then for every data shard of the group this datagram made recoverable.
  bool Decode(std::span<const char> datagram, std::chrono::steady_clock::time_point now, const Emit& deliver);

  // Releases groups that have waited longer than group_timeout.
  void Expire(std::chrono::steady_clock::time_point now);

  // Bytes held for recovery (for tests and the memory figures): the shard buffers of the
  // groups held, at most four groups. Buffers given back are kept for reuse, at most one
  // group's worth, until the decoder has been idle for group_timeout (Expire).
  size_t held_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tuv::transport::fec
