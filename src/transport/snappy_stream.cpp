#include "transport/snappy_stream.hpp"

#include <array>
#include <cstring>

#include <snappy.h>

namespace tuv::transport {

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkPadding = 0xfe;
constexpr uint8_t kChunkStreamId = 0xff;
constexpr std::string_view kMagicBody = "sNaPpY";
constexpr size_t kMaxBlockSize = 65536;
constexpr size_t kChecksumSize = 4;
constexpr size_t kChunkHeaderSize = 4;
// Largest chunk body a conforming writer produces: checksum and a compressed 64 KiB block.
const size_t kMaxEncodedBody = kChecksumSize + snappy::MaxCompressedLength(kMaxBlockSize);

// Entry i is the CRC state after the eight bits of byte i are shifted through, lowest bit first,
// so Crc32c needs one lookup per byte. The table is built at compile time.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

class SnappyCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "snappy"; }
  std::string message(int ev) const override {
    switch (static_cast<SnappyErrc>(ev)) {
      case SnappyErrc::corrupt: return "snappy: corrupt input";
      case SnappyErrc::unsupported: return "snappy: unsupported input";
      case SnappyErrc::writer_closed: return "snappy: Writer is closed";
    }
    return "snappy: error";
  }
};

void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended into the higher
  // bytes.
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

const boost::system::error_category& snappy_category() {
  // Categories are compared by identity, and read_some relies on that to recognise damage, so
  // there must be a single instance.
  static const SnappyCategory cat;
  return cat;
}

uint32_t Crc32c(std::string_view data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Rotates the CRC right by 15 bits and adds a constant modulo 2^32, the form the framing format
// stores. The reader masks its own CRC and compares, so nothing needs unmasking.
uint32_t MaskedCrc32c(std::string_view data) {
  uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

SnappyStream::SnappyStream(StreamPtr inner) : inner_(std::move(inner)) {}

void SnappyStream::Encode(std::string_view data, bool first, std::string& out) {
  out.clear();
  if (first) {
    out.push_back(static_cast<char>(kChunkStreamId));
    // The explicit length is needed because the text contains zero bytes. The three bytes are the
    // body length 6, lowest byte first.
    out.append("\x06\x00\x00", 3);
    out.append(kMagicBody);
  }
  while (!data.empty()) {
    auto block = data.substr(0, kMaxBlockSize);
    data.remove_prefix(block.size());
    size_t head = out.size();
    // Makes room for the worst case so the block compresses in place; the final resize trims it.
    // Resizing may move the buffer, so body is taken only afterwards.
    out.resize(head + kChunkHeaderSize + kChecksumSize + snappy::MaxCompressedLength(block.size()));
    char* body = out.data() + head + kChunkHeaderSize;
    // The checksum covers the uncompressed block, so it is the same whichever chunk type is chosen
    // below.
    PutU32(body, MaskedCrc32c(block));
    size_t clen = 0;
    snappy::RawCompress(block.data(), block.size(), body + kChecksumSize, &clen);
    // A full block of 65536 bytes stays compressed only if clen is below 57344.
    uint8_t type = kChunkCompressed;
    // Store the block as it is when compressing saves less than an eighth.
    if (clen >= block.size() - block.size() / 8) {
      type = kChunkUncompressed;
      clen = block.size();
      std::memcpy(body + kChecksumSize, block.data(), block.size());
    }
    // The length counts the checksum but not the header. A full block stored as it is gives 65540,
    // written as 04 00 01.
    size_t body_len = kChecksumSize + clen;
    out[head] = static_cast<char>(type);
    out[head + 1] = static_cast<char>(body_len & 0xff);
    out[head + 2] = static_cast<char>((body_len >> 8) & 0xff);
    out[head + 3] = static_cast<char>((body_len >> 16) & 0xff);
    out.resize(head + kChunkHeaderSize + body_len);
  }
}

asio::awaitable<IoResult> SnappyStream::write(std::span<const char> buf) {
  if (wclosed_) co_return IoResult{SnappyErrc::writer_closed, 0};
  if (write_err_) co_return IoResult{write_err_, 0};
  if (wbuf_.capacity() == 0) wbuf_.reserve(kMaxEncodedBody + kChunkHeaderSize + 10);
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = std::min(kMaxBlockSize, buf.size() - done);
    Encode(std::string_view(buf.data() + done, n), !wrote_id_, wbuf_);
    auto r = co_await inner_->write(wbuf_);
    if (r.ec) {
      // The failed chunk may be partly sent, and anything after it would be misread by the peer,
      // so the error is kept for good. The count returned covers only blocks written in full.
      write_err_ = r.ec;
      co_return IoResult{r.ec, done};
    }
    wrote_id_ = true;
    done += n;
  }
  co_return IoResult{{}, done};
}

Result<void> SnappyStream::Close() {
  // Every write is sent at once, so flushing only reports an earlier write failure.
  Result<void> flushed = ok();
  if (write_err_ && !wclosed_) flushed = fail(write_err_.message());
  wclosed_ = true;
  inner_->close();
  return join(flushed, ok());
}

// Reads chunks until one yields data, leaving it in decoded_ between dec_off_ and dec_len_. On an
// error those offsets stay untouched, so bytes that failed the checksum are never handed out.
asio::awaitable<error_code> SnappyStream::ReadChunk() {
  if (rbuf_.empty()) {
    rbuf_.resize(kMaxEncodedBody);
    decoded_.resize(kMaxBlockSize);
  }
  for (;;) {
    char head[kChunkHeaderSize];
    auto r = co_await read_full(*inner_, head);
    if (r.ec) {
      // A stream that ends inside a chunk header is damaged; between chunks it just ends.
      if (r.ec == asio::error::eof && r.n > 0) co_return SnappyErrc::corrupt;
      co_return r.ec;
    }
    uint8_t type = static_cast<uint8_t>(head[0]);
    size_t len = static_cast<uint8_t>(head[1]) | static_cast<size_t>(static_cast<uint8_t>(head[2])) << 8 |
                 static_cast<size_t>(static_cast<uint8_t>(head[3])) << 16;
    // The first chunk must be the stream identifier; later repeats are accepted too.
    if (!read_id_seen_ && type != kChunkStreamId) co_return SnappyErrc::corrupt;

    // n must not exceed the size of rbuf_, so callers check it first. The header promised a body,
    // so an end of stream here is damage.
    auto read_body = [&](size_t n) -> asio::awaitable<error_code> {
      auto rr = co_await read_full(*inner_, std::span<char>(rbuf_.data(), n));
      if (rr.ec == asio::error::eof) co_return SnappyErrc::corrupt;
      co_return rr.ec;
    };

    switch (type) {
      case kChunkCompressed: {
        if (len < kChecksumSize || len > kMaxEncodedBody) co_return SnappyErrc::corrupt;
        if (auto ec = co_await read_body(len)) co_return ec;
        const char* body = rbuf_.data() + kChecksumSize;
        size_t blen = len - kChecksumSize;
        size_t dlen = 0;
        // The claimed length is checked before decompressing because decoded_ holds just one block
        // of 65536 bytes.
        if (!snappy::GetUncompressedLength(body, blen, &dlen) || dlen > kMaxBlockSize) co_return SnappyErrc::corrupt;
        if (!snappy::RawUncompress(body, blen, decoded_.data())) co_return SnappyErrc::corrupt;
        if (MaskedCrc32c(std::string_view(decoded_.data(), dlen)) != GetU32(rbuf_.data()))
          co_return SnappyErrc::corrupt;
        dec_off_ = 0;
        dec_len_ = dlen;
        // An empty chunk is passed over, as returning here would make read_some report success
        // with zero bytes.
        if (dlen == 0) continue;
        co_return error_code{};
      }
      case kChunkUncompressed: {
        if (len < kChecksumSize || len > kChecksumSize + kMaxBlockSize) co_return SnappyErrc::corrupt;
        if (auto ec = co_await read_body(len)) co_return ec;
        size_t dlen = len - kChecksumSize;
        std::memcpy(decoded_.data(), rbuf_.data() + kChecksumSize, dlen);
        if (MaskedCrc32c(std::string_view(decoded_.data(), dlen)) != GetU32(rbuf_.data()))
          co_return SnappyErrc::corrupt;
        dec_off_ = 0;
        dec_len_ = dlen;
        if (dlen == 0) continue;
        co_return error_code{};
      }
      case kChunkStreamId: {
        if (len != kMagicBody.size()) co_return SnappyErrc::corrupt;
        if (auto ec = co_await read_body(len)) co_return ec;
        if (std::string_view(rbuf_.data(), len) != kMagicBody) co_return SnappyErrc::corrupt;
        read_id_seen_ = true;
        continue;
      }
      default:
        if (type <= 0x7f) co_return SnappyErrc::unsupported;  // reserved, not skippable
        // Padding and reserved skippable chunks: skip the body in pieces.
        (void)kChunkPadding;
        // The 24-bit length can far exceed rbuf_, so the body is read over the same buffer
        // repeatedly and dropped.
        while (len > 0) {
          size_t n = std::min(len, rbuf_.size());
          if (auto ec = co_await read_body(n)) co_return ec;
          len -= n;
        }
        continue;
    }
  }
}

asio::awaitable<IoResult> SnappyStream::read_some(std::span<char> buf) {
  if (buf.empty()) co_return IoResult{{}, 0};
  if (dec_off_ == dec_len_) {
    if (read_err_) co_return IoResult{read_err_, 0};
    auto ec = co_await ReadChunk();
    if (ec) {
      // Damage is final; a timeout or a plain end is reported as it is.
      if (ec.category() == snappy_category()) read_err_ = ec;
      co_return IoResult{ec, 0};
    }
  }
  // A chunk of 10000 bytes read with a 4096-byte buffer comes out as 4096, 4096 and 1808; a read
  // never spans two chunks.
  size_t n = std::min(buf.size(), dec_len_ - dec_off_);
  std::memcpy(buf.data(), decoded_.data() + dec_off_, n);
  dec_off_ += n;
  co_return IoResult{{}, n};
}

}  // namespace tuv::transport
