// Framed connection: primitives and their errors, records, health reports, flags,
// deadlines, request heads.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/conn.hpp"
#include "transport/crypt.hpp"
#include "transport/memory_stream.hpp"
#include "transport_test_util.hpp"

namespace tuv::transport {
namespace {

using test_util::RunCo;
using test_util::RunVoid;

// Runs the framed connection over an in-memory stream loaded with input, and checks the values
// read, the error texts and the exact bytes written; the deadline test uses a loopback pair
// instead. RunCo and RunVoid carry the coroutines through to their result. For the error table,
// small factories return an operation as a function, and ErrorOf applies it to a new connection,
// so a row can pair input, operation and expected text. Le32 makes the length prefix that precedes
// a record, low byte first.
std::string Le32(int32_t n) {
  std::string s(4, '\0');
  // Going through uint32_t keeps the bits of negative lengths: -1 becomes four 0xff bytes, and
  // 32769 becomes 01 80 00 00.
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xff);
  return s;
}

// Runs op on a Conn reading `input` (in reads of at most `chunk` bytes) and returns the
// error text, or "" on success.
using ConnOp = std::function<asio::awaitable<Result<void>>(Conn&)>;
std::string ErrorOf(const std::string& input, ConnOp op, size_t chunk = SIZE_MAX) {
  return RunCo<std::string>([&]() -> asio::awaitable<std::string> {
    auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, input, chunk);
    Conn c(ms);
    auto st = co_await op(c);
    co_return st ? std::string() : st.error().message();
  });
}

template <class T>
Result<void> ToStatus(const Result<T>& r) {
  if (r) return ok();
  return std::unexpected(r.error());
}

ConnOp ShortLen() {
  return [](Conn& c) -> asio::awaitable<Result<void>> { co_return ToStatus(co_await c.GetShortLenContent()); };
}
ConnOp ReadLenInto(int32_t n, size_t cap) {
  return [n, cap](Conn& c) -> asio::awaitable<Result<void>> {
    std::string buf(cap, '\0');
    co_return co_await c.ReadLen(n, buf);
  };
}
ConnOp Health() {
  return [](Conn& c) -> asio::awaitable<Result<void>> { co_return ToStatus(co_await c.GetHealthInfo()); };
}
ConnOp Info() {
  return [](Conn& c) -> asio::awaitable<Result<void>> {
    nlohmann::json j;
    co_return co_await c.ReadJson(j);
  };
}

TEST(ConnErrors, PrimitivesFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::string input;
    ConnOp op;
    std::string want;  // "" = success
  };
  // "EOF" means that nothing arrived, "unexpected EOF" that some bytes did: a prefix of 6 followed
  // by "0.2" is cut short. Lengths are checked before the content is read, which is why a prefix
  // of 70000 with nothing behind it gives the length error. The rows at 32768 and 65536 are the
  // largest sizes accepted, and one more fails.
  const Case cases[] = {
      {"version ok", Le32(6) + "0.26.0", ShortLen(), ""},
      {"short len 32768 ok", Le32(32768) + std::string(32768, 'x'), ShortLen(), ""},
      {"short len 32769", Le32(32769) + "0.26.0", ShortLen(), "read length error"},
      {"short len negative", Le32(-1), ShortLen(), "read length error"},
      {"short len truncated prefix", std::string("\x06\x00", 2), ShortLen(), "unexpected EOF"},
      {"short len nothing", "", ShortLen(), "EOF"},
      {"short content truncated", Le32(6) + "0.2", ShortLen(), "unexpected EOF"},
      {"readlen zero", "abc", ReadLenInto(0, 10), "长度错误0"},
      {"readlen negative", "abc", ReadLenInto(-5, 10), "长度错误-5"},
      {"readlen above buffer", "abc", ReadLenInto(11, 10), "长度错误11"},
      {"readlen short", "abc", ReadLenInto(5, 10), "Error reading specified length unexpected EOF"},
      {"readlen empty", "", ReadLenInto(5, 10), "Error reading specified length EOF"},
      {"readlen exact", "abcde", ReadLenInto(5, 5), ""},
      {"record above pool buffer", Le32(65537) + "{}", Info(), "长度错误65537"},
      {"record of 64 KiB", Le32(65536) + std::string(65536, ' '), Info(), ""},
      {"record zero length", Le32(0), Info(), "长度错误0"},
      {"record not json", Le32(5) + "nojso", Info(), ""},
      {"health above pool buffer", Le32(70000), Health(), "长度错误70000"},
      {"health without separator", Le32(11) + "10.0.0.5:80", Health(), "receive health info error"},
      {"health one text", Le32(14) + "10.0.0.5:80*#*", Health(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.input, c.op), c.want) << c.name;
    // The same bytes arriving one at a time read the same way.
    EXPECT_EQ(ErrorOf(c.input, c.op, 1), c.want) << c.name << " (byte by byte)";
  }
}

TEST(Conn, RbIsHandedOutBeforeTheStream) {
  auto flags = RunCo<std::pair<std::string, std::string>>([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, "inchan");
    // The two bytes given to the connection come first: the first four-byte flag is "ma" plus "in"
    // from the stream, which leaves "chan" for the second.
    Conn c(ms, "ma");
    auto a = co_await c.ReadFlag();
    auto b = co_await c.ReadFlag();
    // A failed read turns into "?", which matches no flag, so it shows up in the comparisons
    // below.
    co_return std::pair{a.value_or("?"), b.value_or("?")};
  });
  EXPECT_EQ(flags.first, "main");
  EXPECT_EQ(flags.second, "chan");
}

TEST(Conn, HealthReports) {
  struct Case {
    std::string content;
    std::string target;
    bool healthy;
  };
  // "true" and "1" count as healthy, and the match is case-sensitive, so "True" does not. The last
  // row shows that the closing separator may be left out.
  const Case cases[] = {
      {"10.0.0.5:80*#*true*#*", "10.0.0.5:80", true},
      {"10.0.0.5:80*#*1*#*", "10.0.0.5:80", true},
      {"10.0.0.5:80*#*0*#*", "10.0.0.5:80", false},
      {"10.0.0.5:80*#*True*#*", "10.0.0.5:80", false},
      {"a*#*true", "a", true},
  };
  for (const auto& c : cases) {
    auto r = RunCo<Result<HealthInfo>>([&]() -> asio::awaitable<Result<HealthInfo>> {
      auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, GetLenBytes(c.content));
      Conn conn(ms);
      co_return co_await conn.GetHealthInfo();
    });
    ASSERT_TRUE(r) << c.content;
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->healthy, c.healthy) << c.content;
  }
  // What SendHealthInfo writes reads back, in one write.
  auto w = RunCo<std::vector<std::string>>([]() -> asio::awaitable<std::vector<std::string>> {
    auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, "");
    Conn c(ms);
    co_await c.SendHealthInfo("10.0.0.5:80", "true");
    co_return ms->writes();
  });
  // The stream records its writes one by one, so a prefix and content sent separately would give
  // two entries here.
  ASSERT_EQ(w.size(), 1u);
  // The length covers both texts and both separators: 11 + 3 + 4 + 3 = 21.
  EXPECT_EQ(w[0], Le32(21) + "10.0.0.5:80*#*true*#*");
}

TEST(Conn, SendInfoWritesFlagLengthAndJsonAsOneWrite) {
  // Compared byte for byte, so the order of the keys counts as well as their values. NewLink is
  // given no timeout; the one shown is what it fills in.
  const std::string json =
      R"({"ConnType":"tcp","Host":"10.0.0.5:22","Crypt":true,"Compress":false,"LocalProxy":false,)"
      R"("RemoteAddr":"1.2.3.4:5678","Option":{"Timeout":5000000000}})";
  auto link = NewLink("tcp", "10.0.0.5:22", true, false, "1.2.3.4:5678", false);
  // An empty flag adds no bytes at all, so the record then starts with its length.
  for (std::string flag : {"", "main"}) {
    auto w = RunCo<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
      auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, "");
      Conn c(ms);
      auto st = co_await c.SendInfo(link, flag);
      // EXPECT rather than ASSERT, because ASSERT leaves with a plain return, which a coroutine
      // does not allow.
      EXPECT_TRUE(st);
      co_return ms->writes();
    });
    ASSERT_EQ(w.size(), 1u) << "flag '" << flag << "'";
    EXPECT_EQ(w[0], flag + Le32(static_cast<int32_t>(json.size())) + json);
  }
}

TEST(Conn, LinkRecordReading) {
  // Puts the length prefix before the content and reads it back as a link, so the cases below need
  // only give the JSON.
  auto read = [](std::string content) {
    return RunCo<Result<Link>>([&]() -> asio::awaitable<Result<Link>> {
      auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, GetLenBytes(content));
      Conn c(ms);
      co_return co_await c.GetLinkInfo();
    });
  };
  auto link = NewLink("udp5", "h:1", false, true, "r:2", true);
  nlohmann::ordered_json j = link;
  auto r = read(j.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, link);
  EXPECT_EQ(r->Option.Timeout, 5000000000);

  // Broken JSON is not an error; a key of the wrong type is skipped, the rest is kept.
  r = read("{\"Host\":");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Link{});
  // The lower-case "host" still fills Host, so key names match without regard to case; Crypt keeps
  // its default of false.
  r = read(R"({"ConnType":"tcp","Crypt":"yes","host":"a:1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ConnType, "tcp");
  EXPECT_FALSE(r->Crypt);
  EXPECT_EQ(r->Host, "a:1");
}

TEST(Conn, AddStatusAndFlags) {
  auto [written, closed] = RunCo<std::pair<std::string, bool>>([]() -> asio::awaitable<std::pair<std::string, bool>> {
    auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, "");
    Conn c(ms);
    co_await c.WriteMain();
    co_await c.WriteChan();
    co_await c.WriteConfig();
    co_await c.WriteClose();
    co_await c.WriteAddOk();
    // Checked between the two status writes: a successful add leaves the stream open, and a failed
    // one closes it after its byte is written.
    EXPECT_FALSE(ms->closed());
    co_await c.WriteAddFail();
    co_return std::pair{ms->written(), ms->closed()};
  });
  // The length is given because the text ends in a zero byte, where a plain literal would stop:
  // four flags of 4 bytes and two status bytes make 18.
  EXPECT_EQ(written, std::string("mainchanconfclse\x01\x00", 18));
  EXPECT_TRUE(closed);

  auto st = RunCo<std::vector<std::string>>([]() -> asio::awaitable<std::vector<std::string>> {
    auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, std::string("\x01\x00\x07", 3));
    Conn c(ms);
    std::vector<std::string> out;
    // One read more than there are bytes. The 7 counts as success just as 1 does, and the fourth
    // read finds the end of the stream.
    for (int i = 0; i < 4; i++) {
      auto r = co_await c.GetAddStatus();
      out.push_back(r ? (*r ? "ok" : "fail") : r.error().message());
    }
    co_return out;
  });
  EXPECT_EQ(st, (std::vector<std::string>{"ok", "fail", "ok", "EOF"}));
}

TEST(Conn, DeadlinesOnlyMoveOnRawConnections) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, "");
    Conn c(ms);
    c.SetReadDeadlineBySecond(std::chrono::seconds(5));
    // The in-memory stream is not a raw connection, so setting a deadline on it leaves it without
    // one.
    EXPECT_FALSE(ms->read_deadline());

    auto [server, client] = co_await test_util::LoopbackPair();
    Conn sc(server);
    // A key that comes too late: the read fails with a timeout.
    sc.SetReadDeadlineBySecond(std::chrono::milliseconds(50));
    // The client has sent nothing yet, so these 32 bytes cannot arrive and only the deadline ends
    // the wait.
    auto key = co_await sc.GetShortContent(32);
    EXPECT_FALSE(key);
    // EXPECT does not stop the test, and error() may only be called when there is no value.
    if (!key) {
      EXPECT_EQ(key.error().message(), "i/o timeout");
    }
    // Without the deadline the connection works again.
    sc.SetAlive();
    // Writing before the read works in a single coroutine because the socket buffers hold the four
    // bytes until they are fetched.
    co_await client->write(std::string_view("sucs"));
    auto flag = co_await sc.ReadFlag();
    EXPECT_EQ(flag.value_or("?"), "sucs");
  });
}

TEST(Conn, SplitListKeepsEmptyTail) {
  // The items are views into the text passed in, which must outlive them; the literals here do.
  EXPECT_EQ(SplitList("a*#*b*#*"), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(SplitList("ab"), (std::vector<std::string_view>{"ab"}));
  // The separator follows the last item too, so splitting a joined list gives one empty item more
  // than went in: two items come back as three.
  EXPECT_EQ(JoinList({"a", "b"}), "a*#*b*#*");
}

}  // namespace
}  // namespace tuv::transport
