// Framing only: every payload goes out as a data shard; no parity is sent or used yet.
#include "transport/fec.hpp"

#include <cstring>
#include <vector>

namespace tuv::transport::fec {

namespace {

void put_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}
uint16_t get_u16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}

}  // namespace

struct Encoder::State {
  Options o;
  uint32_t group = 0;
  int index = 0;
  std::vector<char> out;
};

Encoder::Encoder(const Options& o) : s_(std::make_unique<State>()) {
  s_->o = o;
  s_->out.resize(o.max_datagram);
}
Encoder::~Encoder() = default;

bool Encoder::Encode(std::span<const char> payload, const Emit& emit) {
  if (payload.size() > s_->o.max_payload()) return false;
  char* p = s_->out.data();
  put_u32(p, s_->group);
  p[4] = static_cast<char>(kData);
  p[5] = static_cast<char>(s_->index);
  put_u16(p + kHeaderSize, static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(p + kOverhead, payload.data(), payload.size());
  emit({p, kOverhead + payload.size()});
  if (++s_->index == s_->o.data_shards) {
    s_->index = 0;
    ++s_->group;
  }
  return true;
}

struct Decoder::State {
  Options o;
};

Decoder::Decoder(const Options& o) : s_(std::make_unique<State>()) { s_->o = o; }
Decoder::~Decoder() = default;

bool Decoder::Decode(std::span<const char> d, std::chrono::steady_clock::time_point, const Emit& deliver) {
  if (d.size() < kHeaderSize) return false;
  const auto kind = static_cast<uint8_t>(d[4]);
  const auto index = static_cast<uint8_t>(d[5]);
  const int shards = s_->o.data_shards + s_->o.parity_shards;
  if (kind == kParity) return index >= s_->o.data_shards && index < shards;
  if (kind != kData || index >= s_->o.data_shards || d.size() < kOverhead) return false;
  const size_t n = get_u16(d.data() + kHeaderSize);
  if (n > d.size() - kOverhead) return false;
  deliver(d.subspan(kOverhead, n));
  return true;
}

void Decoder::Expire(std::chrono::steady_clock::time_point) {}
size_t Decoder::held_bytes() const { return 0; }

}  // namespace tuv::transport::fec
