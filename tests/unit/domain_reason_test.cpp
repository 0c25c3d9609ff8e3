#include "domain/reason.hpp"

#include <gtest/gtest.h>

namespace tuv::domain {

TEST(Reason, ModifiersCopyAndLeaveSharedErrorsAlone) {
  Error a = ErrNotFound.With("x");
  Error b = a.With("y", std::string("z")).Withf("id %d", 7);
  EXPECT_TRUE(ErrNotFound.GetDetails().empty());
  EXPECT_EQ(a.GetDetails().size(), 1u);
  EXPECT_EQ(b.Text(), "资源未找到;x;y;z;id 7");
  Error c = b.SetMsg("m").SetHTTPStatus(418);
  EXPECT_EQ(c.GetReason(), "ErrNotFound");
  EXPECT_EQ(c.GetHTTPCode(), 418);
  EXPECT_EQ(b.GetHTTPCode(), 400);
  EXPECT_EQ(ErrNotFound.GetMessage(), "资源未找到");
  EXPECT_TRUE(c.Is(ErrNotFound));
  EXPECT_FALSE(c.Is(ErrBadRequest));
  EXPECT_FALSE(Error().Is(Error()));
}

// Plain and reason-coded errors are one type: a plain error never takes a reason on the
// way, and wrapping a reason error keeps what the failure writer reads.
TEST(Reason, PlainErrorsStayPlainAndWrappingKeepsTheReason) {
  Error plain = Error("disk full").With("sda1");
  EXPECT_FALSE(plain.HasReason());
  EXPECT_EQ(plain.Text(), "disk full;sda1");
  EXPECT_EQ(Error("x").wrap("open").message(), "open: x");
  // the same message is not the same reason
  EXPECT_FALSE(ErrStore.Is(Error(ErrStore.GetMessage())));
  EXPECT_FALSE(Error(ErrStore.GetMessage()).Is(ErrStore));

  Result<void> r = fail(ErrRateLimit.With("a").wrap("login"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRateLimit));
  EXPECT_EQ(r.error().GetHTTPCode(), 429);
  EXPECT_EQ(r.error().Text(), "login: 请求频率过高;a");
  EXPECT_EQ(StoreError(Error("locked")).Text(), "数据发生错误;locked");
}

TEST(Reason, TableStatusesAndRegistry) {
  EXPECT_EQ(ErrUnauthorizedToken.GetHTTPCode(), 401);
  EXPECT_EQ(ErrRateLimit.GetHTTPCode(), 429);
  EXPECT_EQ(ErrTooManyRequests.GetHTTPCode(), 400);
  EXPECT_EQ(ErrTooManyRequests.GetMessage(), ErrRateLimit.GetMessage());
  EXPECT_EQ(ErrDB.GetReason(), "ErrStore");
  EXPECT_EQ(&ErrStore, &ErrDB);
  EXPECT_EQ(ReasonMessage("ErrCaptchaWrong"), "验证码错误");
  auto dup = RegisterReason("ErrBadRequest", "again");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "err reason ErrBadRequest exists");
  EXPECT_TRUE(RegisterReason("ErrWebTestOnly", "x"));
}

TEST(WebReasonDeathTest, DuplicateCodeStopsTheProcess) {
  EXPECT_DEATH(NewError("ErrServer", "again"), "err reason ErrServer exists");
}

}  // namespace tuv::domain
