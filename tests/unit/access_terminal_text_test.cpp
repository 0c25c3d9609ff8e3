// The browser terminals' text handling: the telnet client's reading and negotiation, the
// UTF-8 clean-up of device output, the SSH login prompts and the control messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/terminal_text.hpp"
#include "base/utils.hpp"

namespace tuv::access {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, GA = 249, SE = 240;
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Telnet, NegotiationAnswers) {
  const std::string naws = bytes({IAC, WILL, 31, IAC, SB, 31, 255, 255, 255, 255, 255, 255, 255, 255, IAC, SE});
  struct Case {
    const char* what;
    std::string in;
    std::string reply;
  } cases[] = {
      {"DO echo agrees once", bytes({IAC, DO, 1, IAC, DO, 1}), bytes({IAC, WILL, 1})},
      {"WILL echo agrees once", bytes({IAC, WILL, 1, IAC, WILL, 1}), bytes({IAC, DO, 1})},
      {"DONT echo unagreed: silent", bytes({IAC, DONT, 1}), ""},
      {"WONT echo after agreeing", bytes({IAC, WILL, 1, IAC, WONT, 1}), bytes({IAC, DO, 1, IAC, DONT, 1})},
      {"DONT echo after agreeing", bytes({IAC, DO, 1, IAC, DONT, 1}), bytes({IAC, WILL, 1, IAC, WONT, 1})},
      {"suppress go-ahead", bytes({IAC, WILL, 3, IAC, DO, 3, IAC, WONT, 3}), bytes({IAC, DO, 3, IAC, DONT, 3})},
      {"DO window size: 65535 x 65535, 255s doubled", bytes({IAC, DO, 31}), naws},
      {"WILL window size: refused", bytes({IAC, WILL, 31}), bytes({IAC, DONT, 31})},
      {"DONT window size: silent", bytes({IAC, DONT, 31}), ""},
      {"unknown option WILL / WONT", bytes({IAC, WILL, 24, IAC, WONT, 39}), bytes({IAC, DONT, 24, IAC, DONT, 39})},
      {"unknown option DO / DONT", bytes({IAC, DO, 24, IAC, DONT, 24}), bytes({IAC, WONT, 24})},
      {"go-ahead ignored, subnegotiation skipped", bytes({'a', IAC, GA, IAC, SB, 24, 1, IAC, IAC, 7, IAC, SE, 'b'}), ""},
  };
  for (const auto& c : cases) {
    TelnetReader r;
    std::string text, reply;
    ASSERT_TRUE(r.Feed(c.in, text, reply)) << c.what;
    EXPECT_EQ(reply, c.reply) << c.what;
  }
  TelnetReader r;
  std::string text, reply;
  ASSERT_TRUE(r.Feed(bytes({'a', IAC, GA, IAC, SB, 24, 1, IAC, SE, 'b'}), text, reply));
  EXPECT_EQ(text, "ab");
}

TEST(Telnet, TextUnknownCommandsAndEscaping) {
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {"grüße", "grüße"},
      {bytes({0xC3, 'A'}), kFFFD + "A"},                 // a cut sequence: one replacement
      {bytes({0xE2, 0x82, 'x'}), kFFFD + kFFFD + "x"},  // one per byte taken
      {bytes({IAC, IAC}), kFFFD},                        // an escaped 255 is no character
      {bytes({0x80, 0xFE}), kFFFD + kFFFD},
      {bytes({0xED, 0xA0, 0x80}), kFFFD + kFFFD + kFFFD},  // a surrogate
      {bytes({0xC3, IAC, DO, 1, 0xA9}), kFFFD + kFFFD},    // IAC ends the cut sequence
  };
  for (const auto& c : cases) {
    // whole, and a byte at a time: the same
    for (size_t piece : {c.in.size(), size_t{1}}) {
      TelnetReader r;
      std::string text, reply;
      for (size_t at = 0; at < c.in.size(); at += piece) ASSERT_TRUE(r.Feed(c.in.substr(at, piece), text, reply));
      r.Finish(text);
      EXPECT_EQ(text, c.text) << c.in << " in pieces of " << piece;
    }
  }
  TelnetReader r;
  std::string text, reply;
  auto st = r.Feed(bytes({'o', 'k', IAC, 241, 'x'}), text, reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown command: 241");
  EXPECT_EQ(text, "ok");
  EXPECT_FALSE(r.Feed("more", text, reply));  // reading has ended

  EXPECT_EQ(TelnetEscape(bytes({'a', 255, '\n', 255, 255})), bytes({'a', 255, 255, '\n', 255, 255, 255, 255}));
}

TEST(Terminal, LoginPrompts) {
  LoginPrompt p;
  EXPECT_EQ(p.Start(), "login: ");
  EXPECT_EQ(p.stage(), 1);
  EXPECT_EQ(p.Input("r").echo, "r");
  EXPECT_EQ(p.Input("ox").echo, "ox");
  EXPECT_EQ(p.Input("\x7f").echo, "\b \b");
  auto s = p.Input("\r");
  EXPECT_EQ(s.echo, "\npassword: ");
  EXPECT_EQ(p.user, "ro");
  // the password: no echo, delete silent
  EXPECT_EQ(p.Input("pw1").echo, "");
  EXPECT_EQ(p.Input("\x7f").echo, "");
  s = p.Input("\r");
  EXPECT_EQ(s.echo, "\nSSH 端口: ");
  EXPECT_EQ(p.password, "pw");
  EXPECT_EQ(p.Input("\x7f").echo, "");  // nothing buffered: nothing to delete
  p.Input("2222");
  s = p.Input("\r");
  EXPECT_TRUE(s.connect);
  EXPECT_EQ(s.echo, "\n");
  EXPECT_EQ(p.port, "2222");
  EXPECT_EQ(p.stage(), 4);

  // a port already known skips its prompt; a field with a value keeps it
  LoginPrompt q;
  q.port = "22";
  q.user = "saved";
  q.Start();
  q.Input("other");
  q.Input("\r");
  EXPECT_EQ(q.user, "saved");
  q.Input("pw");
  s = q.Input("\r");
  EXPECT_TRUE(s.connect);
  EXPECT_EQ(s.echo, "\n");
}

TEST(Terminal, ControlMessages) {
  using K = Control::Kind;
  struct Case {
    std::string raw;
    bool ssh;
    K kind;
    int rows = 0, cols = 0;
    bool bad = false;
  } cases[] = {
      {"ping", true, K::kPing},
      {Base64Encode("ping"), false, K::kPing},
      {"tuvaristoken abc", true, K::kToken},
      {Base64Encode("tuvaristoken abc"), false, K::kToken},
      {"tuvaristoken", true, K::kInput},  // too short
      {"resize cols=100&rows=30", true, K::kResize, 30, 100},
      {Base64Encode("resize rows=30&cols=100"), true, K::kResize, 30, 100},
      {"resize cols=0&rows=30", true, K::kResize, 30, 0},
      {"resize cols=x&rows=-3", true, K::kResize, 0, 0},
      {"resize cols=1%zz", true, K::kResize, 0, 0, true},
      {"resize cols=1;rows=2", true, K::kResize, 0, 0, true},
      {"resize cols=1 rows=2", true, K::kInput},  // three parts
      {"resize cols=100&rows=30", false, K::kInput},  // telnet types it
      {"ls -l\r", true, K::kInput},
  };
  for (const auto& c : cases) {
    Control got = ReadControl(c.raw, c.ssh);
    EXPECT_EQ(got.kind, c.kind) << c.raw;
    if (c.kind == K::kResize) {
      EXPECT_EQ(got.bad_resize, c.bad) << c.raw;
      EXPECT_EQ(got.rows, c.rows) << c.raw;
      EXPECT_EQ(got.cols, c.cols) << c.raw;
    }
  }
  EXPECT_EQ(RedLine("x"), "\33[0;0;31mx\33[0m \n");
}

TEST(Terminal, Utf8StreamKeepsCharactersWhole) {
  Utf8Stream u;
  std::string out;
  const std::string s = "é€😀";
  for (char c : s) u.Append(std::string_view(&c, 1), out);
  EXPECT_EQ(out, s);
  u.Append("\xF0\x9F", out);
  EXPECT_TRUE(u.Pending());
  u.Finish(out);
  EXPECT_EQ(out, s + kFFFD + kFFFD);
}

}  // namespace
}  // namespace tuv::access
