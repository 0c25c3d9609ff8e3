#pragma once
// Small process-level helpers shared by the server and the engine.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tuv {

// True when the port cannot be bound: "udp" tries UDP on all addresses (printing the
// bind error), any other word tries TCP. Ports outside 0..65535 are always "used".
bool PortUsed(std::string_view protocol, int64_t port);

// Creates the parent folder of path and every folder above it (mode 0777).
Result<void> Mkdir(const std::string& path);

// MD5 of the bytes as 32 lower-case hex digits; empty input gives "".
std::string EncryptMD5(std::string_view data);

// Lower-case hex of bytes.
std::string HexLower(std::string_view bytes);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Standard padded Base64 back to bytes; a length that is not a multiple of 4 or a
// character outside the alphabet fails.
Result<std::string> Base64Decode(std::string_view text);

// The text without the ASCII white space (space, \t, \n, \v, \f, \r) at its ends.
std::string_view TrimSpace(std::string_view s);

// ASCII case-insensitive equality (header names, host names, codings).
bool EqualFold(std::string_view a, std::string_view b);

// Text made safe inside HTML elements and quoted attributes (& < > " ').
std::string HtmlEscape(std::string_view s);

// A host name fit for a log line: under the device host suffix the first label is a
// device's verify key, so only its first 4 characters are kept, followed by "***"
// ("a1b2c3d4e5.dev.example" -> "a1b2***.dev.example"). Other names stay as they are.
std::string MaskDeviceHost(std::string_view host, std::string_view suffix);

// Cryptographically random bytes.
std::string CryptoRandomBytes(size_t n);

// The day `months` calendar months before now (local time) as YYYY-MM-DD; a day that
// month lacks runs on into the next (31 August minus six months is 3 March in a
// common year).
std::string MonthsAgo(int64_t months, std::time_t now = std::time(nullptr));

// A decimal number as the system reads numbers from text: an optional sign and digits,
// nothing else; 0 when the text is not one.
int64_t AtoiOrZero(std::string_view s);

}  // namespace tuv
