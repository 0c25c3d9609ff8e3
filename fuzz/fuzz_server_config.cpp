// tvs.toml as the server reads it at start: any text either fails with a message or
// gives a configuration whose API record is valid JSON, the same on every reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tuv::Config a;
  auto st = tuv::ParseTomlText(text, a);
  if (!st) {
    if (st.error().message().empty()) __builtin_trap();
    return 0;
  }
  tuv::Config b;
  if (!tuv::ParseTomlText(text, b)) __builtin_trap();
  const std::string ja = a.ToJson();
  if (ja != b.ToJson()) __builtin_trap();
  if (nlohmann::json::parse(ja, nullptr, false).is_discarded()) __builtin_trap();
  if (nlohmann::json::parse(a.ConfJson(), nullptr, false).is_discarded()) __builtin_trap();
  return 0;
}
