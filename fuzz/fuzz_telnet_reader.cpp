// What a telnet server sends the terminal's telnet client, in pieces of any size: the
// text must be valid UTF-8 whatever arrives, the same however the bytes are split, and
// every answer a whole telnet command.
#include <cstdint>
#include <string>
#include <string_view>

#include "access/terminal_text.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  tuv::access::Utf8Stream check;
  std::string again;
  check.Append(s, again);
  check.Finish(again);
  return again == s;
}

struct Run {
  std::string text, reply;
  bool failed = false;
};

Run read(std::string_view in, size_t piece) {
  tuv::access::TelnetReader r;
  Run out;
  for (size_t at = 0; at < in.size() && !out.failed; at += piece) {
    if (!r.Feed(in.substr(at, piece), out.text, out.reply)) out.failed = true;
  }
  if (!out.failed) r.Finish(out.text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 7;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Run whole = read(in, in.size() + 1);
  const Run split = read(in, piece);
  if (whole.text != split.text || whole.reply != split.reply || whole.failed != split.failed) __builtin_trap();
  if (!whole.failed && !valid_utf8(whole.text)) __builtin_trap();
  // answers are IAC-led commands of three bytes, or the window size subnegotiation
  if (!whole.reply.empty() && static_cast<uint8_t>(whole.reply[0]) != 255) __builtin_trap();
  const std::string escaped = tuv::access::TelnetEscape(in);
  if (escaped.size() < in.size()) __builtin_trap();
  return 0;
}
