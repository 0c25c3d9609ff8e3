#include "transport/conn.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

#include "transport/listener.hpp"
#include "transport/raw_connection.hpp"

namespace tuv::transport {

namespace {

// Least significant byte first, whatever the machine's own order: 300 is written as 2C 01 00 00.
// Shifting the unsigned copy keeps negative values well defined.
void PutLen(char* out, int32_t n) {
  uint32_t v = static_cast<uint32_t>(n);
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Each byte passes through unsigned char, otherwise one of 0x80 or more would be sign-extended and
// overwrite the higher bytes. FF FF FF FF gives -1, so callers have to reject negative lengths.
int32_t TakeLen(const char* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return static_cast<int32_t>(v);
}

bool IEquals(std::string_view a, std::string_view b) {
  // The sizes must match first, because std::equal takes the length of the second range on trust.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string IoErrorText(const error_code& ec, size_t got) {
  // got separates a peer that closed between messages from one that closed in the middle of one.
  if (ec == asio::error::eof) return got == 0 ? "EOF" : "unexpected EOF";
  if (ec == boost::system::errc::timed_out) return "i/o timeout";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return std::string(kErrClosedConn);
  return ec.message();
}

Link NewLink(std::string conn_type, std::string host, bool crypt, bool compress, std::string remote_addr,
             bool local_proxy) {
  Link l;
  l.ConnType = std::move(conn_type);
  l.Host = std::move(host);
  l.Crypt = crypt;
  l.Compress = compress;
  l.LocalProxy = local_proxy;
  l.RemoteAddr = std::move(remote_addr);
  l.Option.Timeout = kLinkTimeoutNs;
  return l;
}

void to_json(nlohmann::ordered_json& j, const Link& l) {
  j = nlohmann::ordered_json{{"ConnType", l.ConnType},
                             {"Host", l.Host},
                             {"Crypt", l.Crypt},
                             {"Compress", l.Compress},
                             {"LocalProxy", l.LocalProxy},
                             {"RemoteAddr", l.RemoteAddr},
                             {"Option", {{"Timeout", l.Option.Timeout}}}};
}

// Key names are compared without regard to case. Fields with no usable key keep the value they
// had, and anything but an object leaves l untouched.
void DecodeLink(const nlohmann::json& j, Link& l) {
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& k = it.key();
    const auto& v = it.value();
    if (IEquals(k, "ConnType") && v.is_string()) l.ConnType = v.get<std::string>();
    else if (IEquals(k, "Host") && v.is_string()) l.Host = v.get<std::string>();
    else if (IEquals(k, "Crypt") && v.is_boolean()) l.Crypt = v.get<bool>();
    else if (IEquals(k, "Compress") && v.is_boolean()) l.Compress = v.get<bool>();
    else if (IEquals(k, "LocalProxy") && v.is_boolean()) l.LocalProxy = v.get<bool>();
    else if (IEquals(k, "RemoteAddr") && v.is_string()) l.RemoteAddr = v.get<std::string>();
    else if (IEquals(k, "Option") && v.is_object()) {
      for (auto o = v.begin(); o != v.end(); ++o)
        if (IEquals(o.key(), "Timeout") && o.value().is_number_integer()) l.Option.Timeout = o.value().get<int64_t>();
    }
  }
}

std::string GetLenBytes(std::string_view bytes) {
  std::string out(4 + bytes.size(), '\0');
  PutLen(out.data(), static_cast<int32_t>(bytes.size()));
  std::memcpy(out.data() + 4, bytes.data(), bytes.size());
  return out;
}

std::string JoinList(std::initializer_list<std::string_view> items) {
  std::string out;
  for (auto s : items) {
    out += s;
    out += kConnDataSeq;
  }
  return out;
}

// The pieces are views into content, so its storage must outlive the result. There is at least one
// piece, even for empty content.
std::vector<std::string_view> SplitList(std::string_view content) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    auto pos = content.find(kConnDataSeq, start);
    if (pos == std::string_view::npos) {
      out.push_back(content.substr(start));
      return out;
    }
    out.push_back(content.substr(start, pos - start));
    start = pos + kConnDataSeq.size();
  }
}

Result<HealthInfo> ParseHealthContent(std::string_view content) {
  auto parts = SplitList(content);
  // Text without a separator gives a single piece and fails. A joined report such as "web*#*1*#*"
  // gives three, and the empty last one is ignored.
  if (parts.size() < 2) return fail(std::string(kErrHealthInfo));
  return HealthInfo{std::string(parts[0]), parts[1] == "1" || parts[1] == "true"};
}

// ---- Conn ----

asio::awaitable<IoResult> Conn::Read(std::span<char> buf) {
  // Read-ahead bytes are returned alone, without topping up from the stream, so a call can give
  // less than buf holds and does not wait for the network while some are left.
  if (rb_off_ < rb_.size()) {
    size_t n = std::min(buf.size(), rb_.size() - rb_off_);
    std::memcpy(buf.data(), rb_.data() + rb_off_, n);
    rb_off_ += n;
    if (rb_off_ == rb_.size()) {
      rb_.clear();
      // The offset has to be reset together with the clear: Rb() passes it to substr, which throws
      // when it lies past the end.
      rb_off_ = 0;
    }
    co_return IoResult{{}, n};
  }
  co_return co_await s_->read_some(buf);
}

namespace {
// Reads exactly buf.size() bytes from the Conn.
asio::awaitable<IoResult> ReadFull(Conn& c, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf.subspan(got));
    got += r.n;
    if (r.ec) co_return IoResult{r.ec, got};
    // A read of nothing without an error counts as end of stream; otherwise this loop could spin
    // forever.
    if (r.n == 0) co_return IoResult{asio::error::eof, got};
  }
  co_return IoResult{{}, got};
}
}  // namespace

asio::awaitable<Result<int32_t>> Conn::GetLen() {
  char b[4];
  auto r = co_await ReadFull(*this, b);
  if (r.ec) co_return fail(IoErrorText(r.ec, r.n));
  co_return TakeLen(b);
}

// The whole size is allocated up front and only negative values are refused, so a length taken
// from the peer must be bounded before the call, as GetShortLenContent does.
asio::awaitable<Result<std::string>> Conn::GetShortContent(int32_t n) {
  if (n < 0) co_return fail(std::string(kErrReadLength));
  std::string out(static_cast<size_t>(n), '\0');
  auto r = co_await ReadFull(*this, out);
  if (r.ec) co_return fail(IoErrorText(r.ec, r.n));
  co_return out;
}

asio::awaitable<Result<std::string>> Conn::GetShortLenContent() {
  auto n = co_await GetLen();
  if (!n) co_return std::unexpected(n.error());
  // Zero is allowed and gives an empty string without another read; 32768 is the largest length
  // accepted.
  if (*n < 0 || *n > kMaxShortContent) co_return fail(std::string(kErrReadLength));
  co_return co_await GetShortContent(*n);
}

asio::awaitable<Result<void>> Conn::ReadLen(int32_t n, std::span<char> buf) {
  if (n <= 0 || static_cast<size_t>(n) > buf.size()) co_return fail(std::string(kErrLengthPrefix) + std::to_string(n));
  auto r = co_await ReadFull(*this, buf.first(static_cast<size_t>(n)));
  if (r.ec) co_return fail(std::string(kErrReadSpecified) + IoErrorText(r.ec, r.n));
  co_return ok();
}

asio::awaitable<Result<std::string>> Conn::ReadFlag() { return GetShortContent(4); }

asio::awaitable<Result<void>> Conn::WriteLenContent(std::string_view bytes) {
  auto msg = GetLenBytes(bytes);
  auto r = co_await s_->write(msg);
  if (r.ec) co_return fail(IoErrorText(r.ec, r.n));
  co_return ok();
}

asio::awaitable<Result<void>> Conn::SendInfo(const nlohmann::ordered_json& record, std::string_view flag) {
  std::string body = record.dump();
  std::string msg;
  msg.reserve(flag.size() + 4 + body.size());
  msg += flag;
  msg.resize(flag.size() + 4);
  PutLen(msg.data() + flag.size(), static_cast<int32_t>(body.size()));
  msg += body;
  auto r = co_await s_->write(msg);
  if (r.ec) co_return fail(IoErrorText(r.ec, r.n));
  co_return ok();
}

// Accepts 1 to 65536 bytes. When the length is refused, the content is left unread in the stream,
// so the next read would not start at a message boundary.
asio::awaitable<Result<std::string>> Conn::ReadRecord() {
  auto n = co_await GetLen();
  if (!n) co_return std::unexpected(n.error());
  // A buffer of the record's own size: records are small and come once per connection,
  // so a pooled 64 KiB buffer per connection being set up would only stay behind idle.
  if (*n <= 0 || static_cast<size_t>(*n) > kPoolSizeCopy)
    co_return fail(std::string(kErrLengthPrefix) + std::to_string(*n));
  std::string body(static_cast<size_t>(*n), '\0');
  auto st = co_await ReadLen(*n, body);
  if (!st) co_return std::unexpected(st.error());
  co_return body;
}

asio::awaitable<Result<void>> Conn::ReadJson(nlohmann::json& j) {
  auto body = co_await ReadRecord();
  if (!body) co_return std::unexpected(body.error());
  auto parsed = nlohmann::json::parse(*body, nullptr, false);
  if (!parsed.is_discarded()) j = std::move(parsed);
  co_return ok();
}

asio::awaitable<Result<Link>> Conn::GetLinkInfo() {
  Link l;
  auto st = co_await ReadJson(l, DecodeLink);
  if (!st) co_return std::unexpected(st.error());
  co_return l;
}

asio::awaitable<Result<void>> Conn::SendHealthInfo(std::string_view target, std::string_view state) {
  auto content = JoinList({target, state});
  co_return co_await WriteLenContent(content);
}

asio::awaitable<Result<HealthInfo>> Conn::GetHealthInfo() {
  auto body = co_await ReadRecord();
  if (!body) co_return std::unexpected(body.error());
  co_return ParseHealthContent(*body);
}

asio::awaitable<Result<void>> Conn::WriteFlag(std::string_view flag) {
  auto r = co_await s_->write(flag);
  if (r.ec) co_return fail(IoErrorText(r.ec, r.n));
  co_return ok();
}

asio::awaitable<Result<void>> Conn::WriteAddOk() {
  static constexpr char one[1] = {1};
  return WriteFlag(std::string_view(one, 1));
}

asio::awaitable<Result<void>> Conn::WriteAddFail() {
  static constexpr char zero[1] = {0};
  auto st = co_await WriteFlag(std::string_view(zero, 1));
  s_->close();
  co_return st;
}

asio::awaitable<Result<bool>> Conn::GetAddStatus() {
  char b = 0;
  auto r = co_await ReadFull(*this, std::span<char>(&b, 1));
  if (r.ec) co_return fail(IoErrorText(r.ec, r.n));
  // Any byte other than 0 counts as success, not just the 1 that WriteAddOk sends.
  co_return b != 0;
}

int NativeSocket(const Stream* s) {
  // The cast gives null for other stream types and for a null s, so both answer -1.
  auto* raw = dynamic_cast<const RawConnection*>(s);
  return raw ? raw->native_socket() : -1;
}

void Conn::SetAlive() {
  if (dynamic_cast<RawConnection*>(s_.get())) s_->set_read_deadline(std::nullopt);
}

void Conn::SetReadDeadlineBySecond(std::chrono::nanoseconds d) {
  // The conversion is needed because the clock's tick may be coarser than a nanosecond.
  if (dynamic_cast<RawConnection*>(s_.get()))
    s_->set_read_deadline(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace tuv::transport
