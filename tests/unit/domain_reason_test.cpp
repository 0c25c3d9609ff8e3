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
