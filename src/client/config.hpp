#pragma once
// The daemon's configuration file: configs/tvd.toml beside the executable. Reading it
// checks, beyond the TOML types, what the daemon cannot run without or would misread,
// so that a bad file stops the start with one line naming the key.

#include <string>

#include "base/config.hpp"
#include "base/result.hpp"

namespace tuv::client {

// Checks a decoded configuration. The error names the key ("ServerAddr: ...",
// "HealthCheck[1].Interval: ...").
Result<void> ValidateConfig(const TVDConfig& cfg);

// Reads and checks the file. A file that cannot be read names the file; a decoding or
// checking error names the key.
Result<TVDConfig> LoadConfig(const std::string& path);
Result<TVDConfig> LoadConfigText(std::string_view text);

// Splits an http:// URL into the address to connect to ("host:port", port 80 when
// none is given), the Host header and the request target ("/" when none is given).
struct HttpUrl {
  std::string address;
  std::string host;
  std::string target;
};
Result<HttpUrl> ParseHttpUrl(std::string_view url);

}  // namespace tuv::client
