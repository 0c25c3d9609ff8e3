// The checks of account names, address ranges and MAC addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/validate.hpp"
#include "account_util.hpp"

using namespace tuv;
using namespace tuv::account;
using namespace tuv::account::account_util;

// ---- names and addresses ----

TEST(AccountValidate, CheckName) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused with msg and detail
    std::string msg, detail;
  } cases[] = {
      {"  alice_1 \t", "alice_1", "", ""},
      {"用户甲", "用户甲", "", ""},
      {"a+b$c", "a+b$c", "", ""},  // symbols are not punctuation
      {" \u3000 ", "", "名称必填", ""},
      {"ab cd", "", "名称不能包含特殊字符", "name[ab cd] contain[ ]"},
      {"张三，李四", "", "名称不能包含特殊字符", "name[张三，李四] contain[，]"},
      {"a.b", "", "名称不能包含特殊字符", "name[a.b] contain[.]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CheckName(c.in);
    if (!c.out.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.out);
    } else {
      expect_refused(r, domain::ErrBadRequest, c.msg,
                     c.detail.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.detail});
    }
  }
}

TEST(AccountValidate, IPRangesAndMacs) {
  auto swapped = VaildIPs({{"10.0.0.9", "::ffff:10.0.0.1"}});
  ASSERT_TRUE(swapped);
  EXPECT_EQ(*swapped, (std::vector<IPRange>{{"10.0.0.1", "10.0.0.9"}}));
  expect_refused(VaildIPs({{"10.0.0.300", "10.0.0.1"}}), domain::ErrBadRequest, "ip 格式有误", {"start:10.0.0.300"});
  expect_refused(VaildIPs({{"10.0.0.1", "::1"}}), domain::ErrBadRequest, "ip 格式有误", {"end:::1"});
  expect_refused(VaildIPs({{"192.168.1.1", "10.0.0.1"}}), domain::ErrBadRequest, "ip 格式有误",
                 {"start:[192 168 1 1],end:[10 0 0 1]，不在相同 ip 段"});

  auto macs = VaildMacs({"aa:bb:cc:dd:ee:ff", "01-23-45-67-89-ab"});
  ASSERT_TRUE(macs);
  EXPECT_EQ(*macs, (std::vector<std::string>{"AA:BB:CC:DD:EE:FF", "01-23-45-67-89-AB"}));
  expect_refused(VaildMacs({"aa:bb:cc:dd:ee"}), domain::ErrBadRequest, "mac 格式有误", {"mac:aa:bb:cc:dd:ee"});
  expect_refused(VaildMacs({"aa:bb:cc:dd:ee:fg"}), domain::ErrBadRequest, "mac 格式有误", {"mac:aa:bb:cc:dd:ee:fg"});
}
