#pragma once
// Appends a JSON string literal (quotes included) to out. Invalid UTF-8 bytes are
// replaced by U+FFFD so that every line stays valid JSON.

#include <string>
#include <string_view>

namespace tuv {

void AppendJsonString(std::string& out, std::string_view s);

}  // namespace tuv
