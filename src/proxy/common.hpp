#pragma once
// Small helpers of the tunnel proxies.

#include <cstdint>
#include <span>

namespace tuv::proxy {

// The decimal numerals of the bytes written one after the other and read as one decimal
// number: bytes 1, 2 give 12; "GET" gives 716984. Saturates at INT64_MAX.
int64_t BytesToNum(std::span<const char> bytes);

}  // namespace tuv::proxy
