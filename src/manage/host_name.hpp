#pragma once
// The names of host mappings: RFC 1123 labels joined by points (each 1 to 63 letters,
// digits and hyphens, no hyphen at either end), at most 253 characters, optionally led by
// a "*." wildcard, kept in lower case and without a trailing point.
//
// Names under the device host suffix are the devices' own (engine/registry.hpp): no
// mapping may take one, nor be a wildcard that the host proxy would match against one.
// The host proxy matches a wildcard "*.<rest>" against every name that contains
// ".<rest>" anywhere, so "*.<rest>" reaches the devices' names whenever ".<rest>"
// occurs in "." followed by the suffix.

#include <string>
#include <string_view>

#include "domain/reason.hpp"

namespace tuv::manage {

inline constexpr size_t kMaxHostNameLength = 253;
inline constexpr size_t kMaxHostLabelLength = 63;

inline constexpr std::string_view kHostNameEmpty = "域名不能为空";
inline constexpr std::string_view kHostNameTooLong = "域名过长";
inline constexpr std::string_view kHostNameBad = "域名格式错误";
inline constexpr std::string_view kHostNameReserved = "该域名为设备专用，不能使用";

// The name in lower case, or the text of its fault (one of the texts above).
Result<std::string> NormalizeHostName(std::string_view name);

// True when the host proxy would match the (normalised) name against the suffix or a
// name under it: the suffix itself, a name under it, or a wildcard covering them.
bool CoversDeviceHosts(std::string_view name, std::string_view suffix);

// Both checks: the name to store, or "ErrBadRequest" carrying the fault's text.
Result<std::string> CheckHostName(std::string_view name, std::string_view suffix);

}  // namespace tuv::manage
