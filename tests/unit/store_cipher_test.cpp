// The cipher of secrets at rest.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// The key file is made whole or not at all (a crash while it is made leaves no empty or
// short key behind), and openers racing to make it all end up with the one key.
TEST(Secrets, KeyFileIsMadeOnceAndWhole) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tuv_key_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string path = (dir / "db.key").string();
  std::vector<std::unique_ptr<Cipher>> got(8);
  std::vector<std::thread> openers;
  for (auto& c : got) openers.emplace_back([&c, &path] { c = Cipher::LoadOrCreate(path).value(); });
  for (auto& t : openers) t.join();
  const auto sealed = got[0]->Seal("pw").value();
  for (const auto& c : got) EXPECT_EQ(c->Open(sealed).value(), "pw");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file is left";
  EXPECT_EQ(Cipher::LoadOrCreate(path).value()->Open(sealed).value(), "pw");  // read back later
  fs::remove_all(dir);
}
