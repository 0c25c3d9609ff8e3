#pragma once
// Protection of secrets at rest (the device SSH password): AES-256-GCM with a random
// 32-byte key kept in its own file, outside the database, readable by the owner only.
// A sealed value reads "enc1:" followed by base64 of nonce, cipher text and tag.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tuv::store {

class Cipher {
 public:
  static constexpr std::string_view kPrefix = "enc1:";

  // Reads the key at path; creates it (mode 0600, folder 0700) when it does not exist.
  static Result<std::unique_ptr<Cipher>> LoadOrCreate(const std::string& path);
  explicit Cipher(const std::array<unsigned char, 32>& key) : key_(key) {}

  // An empty text stays empty, so "no password" stays recognisable.
  Result<std::string> Seal(std::string_view plain) const;
  // Text without the prefix is returned as it is (rows written before protection).
  Result<std::string> Open(std::string_view stored) const;

 private:
  std::array<unsigned char, 32> key_;
};

}  // namespace tuv::store
