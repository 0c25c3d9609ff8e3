// Digests and random strings of the handshake.
#include <gtest/gtest.h>

#include "transport/crypt.hpp"

namespace tuv::transport {
namespace {

TEST(Crypt, Md5AndRandomStrings) {
  EXPECT_EQ(Md5("0.26.0").size(), 32u);
  EXPECT_EQ(Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  auto s = GetRandomString(64);
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

}  // namespace
}  // namespace tuv::transport
