#pragma once
// Conn: the framed connection of the bridge protocol, and the records that travel on it.
//
// Wire rules: integers are little-endian; a flag word is four ASCII bytes; length-prefixed
// content is a signed 32-bit length and that many bytes; a record is length-prefixed JSON;
// a list of texts is one piece of content with every text followed by "*#*".
//
// Reading from a Conn first hands out the bytes in Rb (read ahead by an earlier reader),
// then reads the stream. One reader and one writer may use a Conn at the same time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "transport/buffer_pool.hpp"
#include "transport/stream.hpp"

namespace tuv::transport {

// Flag words.
inline constexpr std::string_view kWorkMain = "main";
inline constexpr std::string_view kWorkChan = "chan";
inline constexpr std::string_view kWorkFile = "file";
inline constexpr std::string_view kWorkConfig = "conf";
inline constexpr std::string_view kWorkRegister = "rgst";
inline constexpr std::string_view kWorkSecret = "sert";
inline constexpr std::string_view kWorkP2P = "p2pm";
inline constexpr std::string_view kNewHost = "host";
inline constexpr std::string_view kWorkStatus = "stus";
inline constexpr std::string_view kVerifyErr = "vkey";
inline constexpr std::string_view kVerifySuccess = "sucs";
inline constexpr std::string_view kNewUdpConn = "udpc";
inline constexpr std::string_view kResClose = "clse";

inline constexpr std::string_view kConnDataSeq = "*#*";
inline constexpr std::string_view kProtocolVersion = "0.26.0";
inline constexpr int32_t kMaxShortContent = 32768;

// Message texts.
inline constexpr std::string_view kErrReadLength = "read length error";
inline constexpr std::string_view kErrLengthPrefix = "长度错误";
inline constexpr std::string_view kErrReadSpecified = "Error reading specified length ";
inline constexpr std::string_view kErrHealthInfo = "receive health info error";

// Connection kinds of a Link.
inline constexpr std::string_view kConnTcp = "tcp";
inline constexpr std::string_view kConnUdp = "udp";
inline constexpr std::string_view kConnUdp5 = "udp5";
inline constexpr std::string_view kConnHttp = "http";
// A P2P tunnel's target for its device: after the Link the stream carries the visitor's
// key as length-prefixed content, then ends. The device carries that key's visitors to
// the Link's Host.
inline constexpr std::string_view kConnP2P = "p2p";

struct LinkOption {
  int64_t Timeout = 0;  // nanoseconds
  friend bool operator==(const LinkOption&, const LinkOption&) = default;
};

// Opens a stream to a target: sent by the server at the start of each tunnel stream.
struct Link {
  std::string ConnType;
  std::string Host;
  bool Crypt = false;
  bool Compress = false;
  bool LocalProxy = false;
  std::string RemoteAddr;
  LinkOption Option;
  friend bool operator==(const Link&, const Link&) = default;
};

inline constexpr int64_t kLinkTimeoutNs = 5'000'000'000;

Link NewLink(std::string conn_type, std::string host, bool crypt, bool compress, std::string remote_addr,
             bool local_proxy);

// Keys in field order.
void to_json(nlohmann::ordered_json& j, const Link& l);
// Lenient: keys of the wrong type are skipped, the rest is taken.
void DecodeLink(const nlohmann::json& j, Link& l);

// The bytes as length-prefixed content.
std::string GetLenBytes(std::string_view bytes);

// The texts of a list as one piece of content ("a*#*b*#*").
std::string JoinList(std::initializer_list<std::string_view> items);
// Splits content at every "*#*": "a*#*b*#*" gives {"a", "b", ""}, text without the
// separator gives itself alone.
std::vector<std::string_view> SplitList(std::string_view content);

// A health report: target and state ("1" or "true" is healthy).
struct HealthInfo {
  std::string target;
  bool healthy = false;
};
// Parses the content of a health report.
Result<HealthInfo> ParseHealthContent(std::string_view content);

class Conn {
 public:
  explicit Conn(StreamPtr s) : s_(std::move(s)) {}
  Conn(StreamPtr s, std::string rb) : s_(std::move(s)), rb_(std::move(rb)) {}

  const StreamPtr& stream() const { return s_; }
  // Bytes already read from the stream that are handed out before anything new.
  std::string_view Rb() const { return std::string_view(rb_).substr(rb_off_); }

  // Pass-through (Read drains Rb first).
  asio::awaitable<IoResult> Read(std::span<char> buf);
  asio::awaitable<IoResult> Write(std::span<const char> buf) { return s_->write(buf); }
  void Close() { s_->close(); }
  std::string RemoteAddr() const { return s_->remote_address(); }
  void SetReadDeadline(Deadline d) { s_->set_read_deadline(d); }
  void SetWriteDeadline(Deadline d) { s_->set_write_deadline(d); }

  asio::awaitable<Result<int32_t>> GetLen();
  asio::awaitable<Result<std::string>> GetShortContent(int32_t n);
  asio::awaitable<Result<std::string>> GetShortLenContent();
  asio::awaitable<Result<void>> ReadLen(int32_t n, std::span<char> buf);
  // A length-prefixed record of at most 64 KiB.
  asio::awaitable<Result<std::string>> ReadRecord();
  asio::awaitable<Result<std::string>> ReadFlag();

  asio::awaitable<Result<void>> WriteLenContent(std::string_view bytes);
  // One write: the flag word (when not empty), then the record as length-prefixed JSON.
  asio::awaitable<Result<void>> SendInfo(const nlohmann::ordered_json& record, std::string_view flag);
  template <class T>
  asio::awaitable<Result<void>> SendInfo(const T& record, std::string_view flag) {
    nlohmann::ordered_json j = record;
    co_return co_await SendInfo(j, flag);
  }

  // Reads one record: length, content (into a pooled 64 KiB buffer) and JSON. Text that
  // is not JSON is not an error: j is then left as it was.
  asio::awaitable<Result<void>> ReadJson(nlohmann::json& j);
  // ReadJson into a record through decode(json, record).
  template <class T, class Decode>
  asio::awaitable<Result<void>> ReadJson(T& record, Decode decode) {
    nlohmann::json j;
    auto st = co_await ReadJson(j);
    if (!st) co_return st;
    if (!j.is_discarded() && !j.is_null()) decode(j, record);
    co_return ok();
  }
  asio::awaitable<Result<Link>> GetLinkInfo();

  asio::awaitable<Result<void>> SendHealthInfo(std::string_view target, std::string_view state);
  asio::awaitable<Result<HealthInfo>> GetHealthInfo();

  asio::awaitable<Result<void>> WriteFlag(std::string_view flag);
  asio::awaitable<Result<void>> WriteMain() { return WriteFlag(kWorkMain); }
  asio::awaitable<Result<void>> WriteChan() { return WriteFlag(kWorkChan); }
  asio::awaitable<Result<void>> WriteConfig() { return WriteFlag(kWorkConfig); }
  asio::awaitable<Result<void>> WriteClose() { return WriteFlag(kResClose); }
  asio::awaitable<Result<void>> WriteAddOk();
  // Writes byte 0 and closes the connection.
  asio::awaitable<Result<void>> WriteAddFail();
  asio::awaitable<Result<bool>> GetAddStatus();

  // Removes the read deadline / sets it to now + d. Only raw network connections are
  // touched; decorated streams and multiplexer streams are left as they are.
  void SetAlive();
  void SetReadDeadlineBySecond(std::chrono::nanoseconds d);


 private:
  StreamPtr s_;
  std::string rb_;
  size_t rb_off_ = 0;
};

// A secret-mode visitor: the 32-character key it sent and its connection, handed from
// the bridge to the task manager.
struct Secret {
  std::string Password;
  std::shared_ptr<tuv::transport::Conn> Conn;
};

// Text of an I/O failure the way the protocol messages quote it.
std::string IoErrorText(const error_code& ec, size_t got);

}  // namespace tuv::transport
