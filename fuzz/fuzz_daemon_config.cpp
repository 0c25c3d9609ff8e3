// tvd.toml as the daemon reads it: a file that passes the checks is written out again
// by the daemon's own writer, and that text reads back to the same configuration.
// The http:// URLs it carries are split the way the daemon dials them.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "client/config.hpp"

namespace {

std::string encode(const tuv::TVDConfig& c) {
  std::ostringstream out;
  if (!c.Encode(out)) __builtin_trap();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = tuv::client::ParseHttpUrl(text)) {
    if (u->target.empty() || u->target.front() != '/' || u->address.find(':') == std::string::npos) __builtin_trap();
  }
  auto cfg = tuv::client::LoadConfigText(text);
  if (!cfg) {
    if (cfg.error().message().empty()) __builtin_trap();
    return 0;
  }
  const std::string once = encode(*cfg);
  auto again = tuv::client::LoadConfigText(once);
  if (!again) __builtin_trap();
  if (encode(*again) != once) __builtin_trap();
  if (again->ToJson() != cfg->ToJson()) __builtin_trap();
  return 0;
}
