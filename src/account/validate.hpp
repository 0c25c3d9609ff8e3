#pragma once
// Checks of names, login address ranges and MAC addresses, and the per-account login
// address limits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/messages.hpp"
#include "account/records.hpp"

namespace tuv::account {

// The name without surrounding white space. Empty, or holding white space or
// punctuation other than "_", is refused.
Result<std::string> CheckName(std::string_view name);

// The four bytes of an IPv4 address, also when written in the IPv4-mapped IPv6 form.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text);

// Both ends IPv4 with the same first byte; answers the ranges with their ends in
// dotted form, low end first.
Result<std::vector<IPRange>> VaildIPs(const std::vector<IPRange>& ranges);
// Six pairs of hex digits joined by ":" or "-"; answers them upper-cased.
Result<std::vector<std::string>> VaildMacs(const std::vector<std::string>& macs);

// One-address ranges from a list of addresses: duplicates and empty entries dropped,
// order kept.
std::vector<IPRange> SingleAddressRanges(const std::vector<std::string>& ips);

// The login limits of an account: an empty list allows everything.
bool MacAllowed(const Limiter& l, std::string_view mac);
bool IPAllowed(const Limiter& l, std::string_view ip);

}  // namespace tuv::account
