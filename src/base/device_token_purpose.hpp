#pragma once
// What a device token is for, and how long one may live: the contract between the server,
// which mints device tokens, and the daemon, which checks them.
//
// Every device token names its use in the claim "purpose"; the daemon takes a token only
// on the endpoint of that use (a command token only on /command, an upgrade token only on
// /upgrade, a proxied-request token only for the device's own pages) and refuses one
// without it. Whatever the key holder signs, the daemon refuses a token whose lifetime
// ("exp" - "iat") exceeds kMaxDeviceTokenLifetime plus the kDeviceTokenIssueLead seconds
// the server sets "iat" back by.

#include <chrono>
#include <string_view>

namespace tuv {

enum class TokenPurpose { Command, Proxy, Upgrade };

inline constexpr std::string_view kTokenPurposeClaim = "purpose";

constexpr std::string_view TokenPurposeName(TokenPurpose p) {
  switch (p) {
    case TokenPurpose::Command: return "command";
    case TokenPurpose::Proxy: return "proxy";
    case TokenPurpose::Upgrade: return "upgrade";
  }
  return "";
}

inline constexpr std::chrono::seconds kMaxDeviceTokenLifetime = std::chrono::hours(2);
inline constexpr std::chrono::seconds kDeviceTokenIssueLead{2};

}  // namespace tuv
