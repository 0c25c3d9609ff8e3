// OpenSessions: the open sessions of each account end where its logins end, once, and a
// session that left is never touched again — also when ending and leaving race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime_test_util.hpp"
#include "web/sessions.hpp"
#include "web/token.hpp"

namespace tuv::web {
namespace {

using test_util::run;

TEST(OpenSessions, EndRunsTheHooksOfThatAccountOnce) {
  auto sessions = std::make_shared<OpenSessions>();
  std::atomic<int> seven{0}, eight{0};
  auto a = sessions->Add(7, [&] { ++seven; });
  auto b = sessions->Add(7, [&] { ++seven; });
  auto c = sessions->Add(8, [&] { ++eight; });
  EXPECT_EQ(sessions->Count(7), 2u);
  EXPECT_EQ(sessions->Count(), 3u);

  EXPECT_EQ(sessions->End(7), 2u);
  EXPECT_EQ(seven, 2);
  EXPECT_EQ(eight, 0);
  EXPECT_EQ(sessions->Count(7), 0u);
  EXPECT_EQ(sessions->Count(), 1u);
  // ended sessions are forgotten: a second end (another logout) finds nothing to run
  EXPECT_EQ(sessions->End(7), 0u);
  EXPECT_EQ(seven, 2);
  EXPECT_EQ(sessions->End(99), 0u);
}

TEST(OpenSessions, ASessionThatLeftIsNeverEnded) {
  auto sessions = std::make_shared<OpenSessions>();
  int runs = 0;
  { auto gone = sessions->Add(7, [&] { ++runs; }); }
  EXPECT_EQ(sessions->Count(), 0u);

  // a moved registration keeps the place; assigning over one leaves the old place
  auto first = sessions->Add(7, [&] { runs += 10; });
  OpenSessions::Registration moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(sessions->Count(7), 1u);
  moved = sessions->Add(7, [&] { runs += 100; });
  EXPECT_EQ(sessions->Count(7), 1u);
  moved.Release();
  moved.Release();  // twice is harmless
  EXPECT_EQ(sessions->End(7), 0u);
  EXPECT_EQ(runs, 0);
}

// Sessions come and go on several threads while their account's logins end over and
// over: every hook runs at most once and never after its session left.
TEST(OpenSessions, EndingAndLeavingRaceSafely) {
  auto sessions = std::make_shared<OpenSessions>();
  std::atomic<int> late{0}, ran{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto left = std::make_shared<std::atomic<bool>>(false);
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto reg = sessions->Add(t % 2, [left, runs, &late, &ran] {
          if (left->load()) ++late;
          if (runs->fetch_add(1) > 0) ++late;
          ++ran;
        });
        reg.Release();
        left->store(true);
      }
    });
  }
  std::thread ender([&] {
    while (!stop) {
      sessions->End(0);
      sessions->End(1);
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  ender.join();
  EXPECT_EQ(late, 0);
  EXPECT_EQ(sessions->Count(), 0u);
}

// The token's account is registered before the holder check: logins that end while the
// check runs end the session too, and a refused token leaves nothing registered.
TEST(OpenSessions, CheckSessionTokenMissesNoEndDuringTheCheck) {
  tuv::test_util::TestRuntime();
  const std::string secret = "session-test-secret";
  auto sessions = std::make_shared<OpenSessions>();
  auto check = std::make_shared<LoginCheck>();
  std::atomic<bool> end_during_check{true};
  check->Install([sessions, &end_during_check](LoginFacts f) -> asio::awaitable<Result<void>> {
    if (end_during_check) sessions->End(f.uid);  // a logout racing with the check
    co_return Result<void>{};
  });
  auto tok = NewToken({{"uid", 42}}, secret, {WithExpires(std::chrono::hours(1))});
  ASSERT_TRUE(tok);

  std::atomic<int> ended{0};
  auto reg = run(CheckSessionToken(sessions, *tok, secret, check.get(), [&] { ++ended; }));
  ASSERT_TRUE(reg);
  EXPECT_EQ(ended, 1);

  end_during_check = false;
  auto kept = run(CheckSessionToken(sessions, *tok, secret, check.get(), [&] { ++ended; }));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->uid(), 42);
  EXPECT_EQ(sessions->Count(42), 1u);
  EXPECT_EQ(sessions->End(42), 1u);
  EXPECT_EQ(ended, 2);

  auto bad = run(CheckSessionToken(sessions, *tok, "another-secret", check.get(), [&] { ++ended; }));
  EXPECT_FALSE(bad);
  auto refused = std::make_shared<LoginCheck>();
  refused->Install([](LoginFacts) -> asio::awaitable<Result<void>> {
    co_return std::unexpected(domain::ErrUnauthorizedToken);
  });
  auto gone = run(CheckSessionToken(sessions, *tok, secret, refused.get(), [&] { ++ended; }));
  EXPECT_FALSE(gone);
  EXPECT_EQ(sessions->Count(), 0u);
}

}  // namespace
}  // namespace tuv::web
