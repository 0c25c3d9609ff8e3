#pragma once
// Small digests and random texts of the bridge protocol.

#include <cstddef>
#include <string>
#include <string_view>

namespace tuv::transport {

// MD5 of the text as 32 lower-case hex digits (also for empty text).
std::string Md5(std::string_view text);

// n characters drawn uniformly from "0123456789abcdefghijklmnopqrstuvwxyz".
std::string GetRandomString(size_t n);

}  // namespace tuv::transport
