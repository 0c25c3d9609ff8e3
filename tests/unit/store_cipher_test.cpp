// The cipher of secrets at rest.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "store/cipher.hpp"

using namespace tuv;
using namespace tuv::store;

TEST(Secrets, CipherRoundTripAndLegacyText) {
  std::array<unsigned char, 32> key{};
  key[0] = 1;
  Cipher c(key);
  EXPECT_EQ(c.Seal("").value(), "");
  auto a = c.Seal("pw").value();
  auto b = c.Seal("pw").value();
  EXPECT_NE(a, b);  // a fresh nonce each time
  EXPECT_EQ(c.Open(a).value(), "pw");
  EXPECT_EQ(c.Open("plain-old").value(), "plain-old");
  std::string tampered = a;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(c.Open(tampered));
}
