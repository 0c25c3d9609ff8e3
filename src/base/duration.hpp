#pragma once
// Duration texts as operators write them in configuration files: "168h0m0s", "30m",
// "1.5s", "250ms", "10us". Parsing also takes a sign and fractions.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tuv {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace tuv
