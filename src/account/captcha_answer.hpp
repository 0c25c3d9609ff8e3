#pragma once
// The comparison of a captcha answer with the stored position: "x,y" given against
// "x,y" stored, each number within a tolerance. Pure text work, no store and no clock.

#include <cstdint>
#include <string_view>

namespace tuv::account {

enum class AnswerFault {
  kNone,         // the answer matches
  kLength,       // a different number of comma-separated parts
  kUnsupported,  // a part is no decimal integer (an optional sign and digits)
  kMismatch,     // a number is further than the tolerance from the stored one
};

// The answer is taken when it equals the stored text, or when every part is an integer
// at most tolerance away from the stored part at the same place.
AnswerFault CompareCaptchaAnswer(std::string_view given, std::string_view stored, int64_t tolerance);

}  // namespace tuv::account
