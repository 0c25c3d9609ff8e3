#pragma once
// The text side of the browser terminals, free of I/O so that it can be tested and fuzzed
// on its own:
//   Utf8Stream    device output turned into valid UTF-8, a byte at a time, across reads
//   TelnetReader  the telnet client's reading: data, option negotiation, subnegotiation
//   TelnetEscape  the telnet client's writing (every byte 255 doubled)
//   LoginPrompt   the prompts an SSH terminal shows before it has user, password, port
//   Control       what a browser message is: token, ping, resize or typed input
//   RedLine ...   the coloured lines the terminals write

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tuv::access {

// Texts the operator sees.
namespace terminal_text {
inline constexpr std::string_view kAuthFailed = "身份验证失败，请重新进入";
inline constexpr std::string_view kAuthExpired = "身份已过期，请重新进入";
inline constexpr std::string_view kNotLoggedIn = "SSH 未登录成功，请重新进入";
inline constexpr std::string_view kNotConnected = "ssh 未连接";
inline constexpr std::string_view kLogin = "login: ";
inline constexpr std::string_view kPassword = "password: ";
inline constexpr std::string_view kPort = "SSH 端口: ";
inline constexpr std::string_view kPing = "ping OK\n";
}  // namespace terminal_text

// "\33[0;0;31m<text>\33[0m \n": an error line.
std::string RedLine(std::string_view text);
// "\33[0;37m<text>\33[0m": a notice.
std::string GreyLine(std::string_view text);
// "\33[34;1m<text>\33[0m": the command line's prompt.
std::string BlueLine(std::string_view text);

// A stream of bytes turned into valid UTF-8: a byte that cannot start or continue a
// character becomes U+FFFD, as does each byte of a sequence cut short by such a byte; a
// sequence still incomplete at the end of a read waits for the next one.
class Utf8Stream {
 public:
  enum class Took { kTaken, kNotALead };
  // Appends what b completes to out. With allow_reject, a byte that can start no
  // character is handed back (kNotALead) instead of becoming U+FFFD.
  Took Push(uint8_t b, std::string& out, bool allow_reject = false);
  void Append(std::string_view in, std::string& out);
  // The end of the stream: a pending partial character becomes U+FFFD per byte.
  void Finish(std::string& out);
  bool Pending() const { return have_ != 0; }

 private:
  uint8_t seq_[4] = {};
  uint8_t have_ = 0;
  uint8_t need_ = 0;
};

// The telnet client's reader. Feed it what the connection delivers: decoded text goes to
// `text`, the answers owed to the server to `reply` (send them before reading on).
class TelnetReader {
 public:
  // Fails with "unknown command: N" on a command byte it does not know; reading ends then.
  Result<void> Feed(std::string_view in, std::string& text, std::string& reply);
  void Finish(std::string& text) { utf8_.Finish(text); }

  bool echo() const { return echo_; }
  bool suppress_go_ahead() const { return sga_; }

 private:
  enum class State : uint8_t { kData, kCommand, kOption, kSub, kSubIac, kFailed };
  void negotiate(uint8_t verb, uint8_t option, std::string& reply);

  Utf8Stream utf8_;
  State state_ = State::kData;
  uint8_t verb_ = 0;
  bool echo_ = false;  // the options agreed to
  bool sga_ = false;
};

// Data for the telnet connection: every byte 255 doubled, nothing else changed.
std::string TelnetEscape(std::string_view data);

// The login prompts of an SSH terminal.
class LoginPrompt {
 public:
  std::string user, password, port;

  // Sends "login: " and asks for the user again.
  std::string Start();
  // Clears user, password and port.
  void Clear() { user.clear(), password.clear(), port.clear(); }

  struct Step {
    std::string echo;      // what to send back
    bool connect = false;  // all fields known: connect now
  };
  // One browser message while prompting (stage 1 to 3).
  Step Input(std::string_view raw);
  // 1 user, 2 password, 3 port, 4 connecting or connected; 0 before the first Start.
  int stage() const { return stage_; }
  void SetConnecting() { stage_ = 4; }

 private:
  int stage_ = 0;
  std::string buffer_;
};

// A browser message as the terminals read it.
struct Control {
  enum class Kind { kToken, kPing, kResize, kInput } kind = Kind::kInput;
  std::string token;        // kToken: the whole control text ("tuvaristoken ...")
  int rows = 0, cols = 0;   // kResize: 0 when unreadable
  bool bad_resize = false;  // kResize whose query cannot be parsed: ignored
};
// resize_known: whether "resize ..." is a control (SSH) or typed input (telnet).
Control ReadControl(const std::string& raw, bool resize_known);

// The terminal size used before any valid resize and after a resize with a zero.
inline constexpr int kDefaultRows = 35;
inline constexpr int kDefaultCols = 120;

}  // namespace tuv::access
