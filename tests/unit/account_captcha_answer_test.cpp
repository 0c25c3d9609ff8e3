// The captcha answer against the stored position.

#include <gtest/gtest.h>

#include <string>

#include "account/captcha_answer.hpp"

namespace {

using tuv::account::AnswerFault;
using tuv::account::CompareCaptchaAnswer;

TEST(CaptchaAnswerTest, EachPartWithinTheToleranceOfItsStoredPart) {
  struct Case {
    const char* given;
    const char* stored;
    AnswerFault want;
  };
  const Case cases[] = {
      {"100,50", "100,50", AnswerFault::kNone},
      {"104,46", "100,50", AnswerFault::kNone},
      {"+96,050", "100,50", AnswerFault::kNone},
      {"105,50", "100,50", AnswerFault::kMismatch},
      {"100", "100,50", AnswerFault::kLength},
      {"100,50,1", "100,50", AnswerFault::kLength},
      {"100,x", "100,50", AnswerFault::kUnsupported},
      {"100, 50", "100,50", AnswerFault::kUnsupported},
      {"100,", "100,50", AnswerFault::kUnsupported},
      // numbers at the ends of the 64-bit range are compared without overflowing
      {"9223372036854775807,-9223372036854775808", "-9223372036854775808,9223372036854775807", AnswerFault::kMismatch},
      {"-9223372036854775808,50", "100,50", AnswerFault::kMismatch},
      {"9223372036854775807,50", "9223372036854775805,50", AnswerFault::kNone},
      {"9223372036854775808,50", "100,50", AnswerFault::kUnsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareCaptchaAnswer(c.given, c.stored, 4), c.want) << c.given << " against " << c.stored;
  }
}

}  // namespace
