#pragma once
// Helpers of the account tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "account/core.hpp"

namespace tuv::account::account_util {

// The answer is the refusal of that reason, message and details.
template <class T>
void expect_refused(const Result<T>& r, const Error& reason, std::string_view msg,
                    std::vector<std::string> details = {}) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().GetReason(), reason.GetReason());
  EXPECT_EQ(r.error().GetMessage(), msg);
  EXPECT_EQ(r.error().GetDetails(), details);
}

}  // namespace tuv::account::account_util
