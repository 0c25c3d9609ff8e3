#include "access/terminal_text.hpp"

#include <charconv>

#include "base/utils.hpp"

namespace tuv::access {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// WILL to DONT are the adjacent values 251 to 254; Feed tests them as one range.
constexpr uint8_t kIAC = 255, kDONT = 254, kDO = 253, kWONT = 252, kWILL = 251, kSB = 250, kGA = 249, kSE = 240;
constexpr uint8_t kOptEcho = 1, kOptSGA = 3, kOptNAWS = 31;

std::string coloured(std::string_view before, std::string_view text, std::string_view after) {
  std::string out;
  out.reserve(before.size() + text.size() + after.size());
  out.append(before).append(text).append(after);
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component with %XX and '+' decoded; nullopt for a broken escape.
std::optional<std::string> query_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow the percent sign: "%41" passes with i = 0 and size 3, while
      // "%4" stops here before s[i + 2] would run past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A terminal dimension: a decimal number from 1 to 65535, else 0.
int dimension(std::string_view s) {
  // from_chars accepts no leading plus, so one is dropped here. Comparing p with the end refuses
  // trailing characters: "80" gives 80, "80x" gives 0, and a number too big for int gives 0
  // through ec.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0 || v > 65535) return 0;
  return v;
}

}  // namespace

std::string RedLine(std::string_view text) { return coloured("\33[0;0;31m", text, "\33[0m \n"); }
std::string GreyLine(std::string_view text) { return coloured("\33[0;37m", text, "\33[0m"); }
std::string BlueLine(std::string_view text) { return coloured("\33[34;1m", text, "\33[0m"); }

// ---- Utf8Stream ----

Utf8Stream::Took Utf8Stream::Push(uint8_t b, std::string& out, bool allow_reject) {
  if (have_ == 0) {
    if (b < 0x80) {
      out += static_cast<char>(b);
      return Took::kTaken;
    }
    uint8_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) need = 2;
    else if (b >= 0xE0 && b <= 0xEF) need = 3;
    else if (b >= 0xF0 && b <= 0xF4) need = 4;
    // 0x80 to 0xC1 and 0xF5 to 0xFF start no character. Handing such a byte back leaves nothing
    // stored, so the caller can give it a meaning of its own.
    if (need == 0) {
      if (allow_reject) return Took::kNotALead;
      out += kReplacement;
      return Took::kTaken;
    }
    seq_[0] = b;
    have_ = 1;
    need_ = need;
    return Took::kTaken;
  }
  // the second byte's range depends on the first (no overlong forms, no surrogates,
  // nothing above U+10FFFF); later ones are plain continuation bytes
  uint8_t lo = 0x80, hi = 0xBF;
  if (have_ == 1) {
    switch (seq_[0]) {
      case 0xE0: lo = 0xA0; break;
      case 0xED: hi = 0x9F; break;
      case 0xF0: lo = 0x90; break;
      case 0xF4: hi = 0x8F; break;
      default: break;
    }
  }
  if (b < lo || b > hi) {
    // the lead and its accepted continuation bytes each count as one bad byte; b starts over
    for (uint8_t i = 0; i < have_; ++i) out += kReplacement;
    // Must be cleared before the call below, which then treats b as a first byte and so recurses
    // only once. E4 BD 41 gives two U+FFFD and "A". With allow_reject, E4 FF gives one U+FFFD and
    // hands FF back, so a telnet command is still seen after a cut-off character.
    have_ = 0;
    return Push(b, out, allow_reject);
  }
  seq_[have_++] = b;
  if (have_ == need_) {
    out.append(reinterpret_cast<const char*>(seq_), have_);
    have_ = 0;
  }
  return Took::kTaken;
}

void Utf8Stream::Append(std::string_view in, std::string& out) {
  for (char c : in) Push(static_cast<uint8_t>(c), out);
}

void Utf8Stream::Finish(std::string& out) {
  for (uint8_t i = 0; i < have_; ++i) out += kReplacement;
  have_ = 0;
}

// ---- TelnetReader ----

Result<void> TelnetReader::Feed(std::string_view in, std::string& text, std::string& reply) {
  for (char ch : in) {
    const auto b = static_cast<uint8_t>(ch);
    switch (state_) {
      case State::kFailed:
        return fail("telnet: reading ended");
      case State::kData:
        if (utf8_.Push(b, text, true) == Utf8Stream::Took::kNotALead) {
          if (b == kIAC) state_ = State::kCommand;
          else text += kReplacement;
        }
        break;
      case State::kCommand:
        if (b == kIAC) {
          text += kReplacement;  // an escaped 255 is no character
          state_ = State::kData;
        } else if (b == kGA) {
          state_ = State::kData;
        } else if (b == kSB) {
          state_ = State::kSub;
        } else if (b >= kWILL && b <= kDONT) {
          verb_ = b;
          state_ = State::kOption;
        } else {
          state_ = State::kFailed;
          return fail("unknown command: " + std::to_string(b));
        }
        break;
      case State::kOption:
        negotiate(verb_, b, reply);
        state_ = State::kData;
        break;
      case State::kSub:
        if (b == kIAC) state_ = State::kSubIac;
        break;
      case State::kSubIac:
        state_ = b == kSE ? State::kData : b == kIAC ? State::kSubIac : State::kSub;
        break;
    }
  }
  return ok();
}

void TelnetReader::negotiate(uint8_t verb, uint8_t option, std::string& reply) {
  auto say = [&reply](uint8_t v, uint8_t o) {
    reply += static_cast<char>(kIAC);
    reply += static_cast<char>(v);
    reply += static_cast<char>(o);
  };
  if (option == kOptEcho || option == kOptSGA) {
    // The flag makes the answer depend on a change: a first DO ECHO is answered with WILL ECHO, a
    // repeated one with nothing. Without it, two sides confirming each other's confirmations could
    // go on forever. The comma keeps the flag's update under the same if.
    bool& agreed = option == kOptEcho ? echo_ : sga_;
    switch (verb) {
      case kDO:
        if (!agreed) say(kWILL, option), agreed = true;
        break;
      case kDONT:
        if (agreed) say(kWONT, option), agreed = false;
        break;
      case kWILL:
        if (!agreed) say(kDO, option), agreed = true;
        break;
      case kWONT:
        if (agreed) say(kDONT, option), agreed = false;
        break;
    }
    return;
  }
  if (option == kOptNAWS && verb == kDO) {
    say(kWILL, kOptNAWS);
    reply += static_cast<char>(kIAC);
    reply += static_cast<char>(kSB);
    reply += static_cast<char>(kOptNAWS);
    // width and height 65535, each byte 255 doubled
    reply.append(8, static_cast<char>(0xFF));
    reply += static_cast<char>(kIAC);
    reply += static_cast<char>(kSE);
    return;
  }
  // Other options are declined: DO 50 is answered with WONT 50, WILL 50 with DONT 50. A DONT gets
  // no answer, as the option was never on.
  if (verb == kWILL || verb == kWONT) say(kDONT, option);
  else if (verb == kDO) say(kWONT, option);
}

std::string TelnetEscape(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    out += c;
    if (static_cast<uint8_t>(c) == kIAC) out += c;
  }
  return out;
}

// ---- LoginPrompt ----

std::string LoginPrompt::Start() {
  // The three fields are kept. Input fills only empty ones, so Clear must come first if newly
  // typed values are to replace old ones.
  stage_ = 1;
  buffer_.clear();
  return std::string(terminal_text::kLogin);
}

LoginPrompt::Step LoginPrompt::Input(std::string_view raw) {
  Step s;
  if (raw == "\r") {
    s.echo = "\n";
    std::string* field = stage_ == 1 ? &user : stage_ == 2 ? &password : stage_ == 3 ? &port : nullptr;
    // A field that already has a value wins over what was typed. A preset port also skips its
    // prompt, so stage 2 then goes straight to connecting.
    if (field && field->empty()) *field = buffer_;
    buffer_.clear();
    if (stage_ == 1) {
      stage_ = 2;
      s.echo += terminal_text::kPassword;
    } else if (stage_ == 2 && port.empty()) {
      stage_ = 3;
      s.echo += terminal_text::kPort;
    } else {
      stage_ = 4;
      s.connect = true;
    }
    return s;
  }
  if (raw == "\x7f") {
    if (!buffer_.empty()) {
      buffer_.pop_back();
      // The password was never echoed, so there is nothing on the screen to erase.
      if (stage_ != 2) s.echo = "\b \b";
    }
    return s;
  }
  buffer_ += raw;
  if (stage_ != 2) s.echo = std::string(raw);
  return s;
}

// ---- Control ----

Control ReadControl(const std::string& raw, bool resize_known) {
  Control c;
  // Control words come Base64-encoded or as they are ("ping" is valid Base64 too, so both
  // readings count); a token is never valid Base64 (it holds a space).
  auto decoded = Base64Decode(raw);
  const std::string& text = decoded ? *decoded : raw;
  if (text.size() > 12 && text.starts_with("tuvaristoken ")) {
    c.kind = Control::Kind::kToken;
    c.token = text;
    return c;
  }
  if (raw == "ping" || text == "ping") {
    c.kind = Control::Kind::kPing;
    return c;
  }
  if (resize_known && text.starts_with("resize ")) {
    const std::string_view rest = std::string_view(text).substr(7);
    // A space after the first one means this is no resize query, and the message stays typed
    // input.
    if (rest.find(' ') == std::string_view::npos) {
      c.kind = Control::Kind::kResize;
      std::optional<std::string> rows, cols;
      // Walks the items between ampersands; the first value of a name counts.
      // "rows=40&rows=50&cols=x" gives rows 40 and cols 0, since "x" is no number. A semicolon or
      // a broken escape marks the whole resize as bad.
      for (std::string_view q = rest; !q.empty() && !c.bad_resize;) {
        auto amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (item.empty()) continue;
        if (item.find(';') != std::string_view::npos) {
          c.bad_resize = true;
          break;
        }
        auto eq = item.find('=');
        auto key = query_unescape(item.substr(0, eq));
        auto value = query_unescape(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        if (!key || !value) {
          c.bad_resize = true;
          break;
        }
        if (*key == "rows" && !rows) rows = *value;
        if (*key == "cols" && !cols) cols = *value;
      }
      c.rows = rows ? dimension(*rows) : 0;
      c.cols = cols ? dimension(*cols) : 0;
      return c;
    }
  }
  // Still kInput: the text is not copied into the result, so the caller takes it from its own raw
  // message.
  return c;
}

}  // namespace tuv::access
