#pragma once
// The password scheme. A client sends the lower-case hex SHA-256 of what was typed; the
// server keeps the bcrypt hash (cost 6) of that text. Server-side defaults are prepared
// the same way. API-app secrets are hashed as they are.
//
// bcrypt is slow on purpose: callers on I/O threads go through run_blocking().

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tuv::account {

inline constexpr int kBcryptCost = 6;
// The check's message when a text does not match its hash.
inline constexpr std::string_view kErrPasswordMismatch = "password does not match its hash";

// Lower-case hex SHA-256 of the text.
std::string Sha256Hex(std::string_view text);

// The bcrypt hash ("$2b$06$...") of the text.
Result<std::string> HashPassword(std::string_view text);
// The stored form of a server-side default: the hash of its hex SHA-256.
Result<std::string> HashDefaultPassword(std::string_view plain);
// ok when the text matches the hash; otherwise the check's message.
Result<void> CheckPassword(std::string_view hash, std::string_view text);

// n characters drawn uniformly from the 62 letters and digits by a cryptographic source.
std::string RandomAlnum(size_t n);

}  // namespace tuv::account
