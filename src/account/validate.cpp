#include "account/validate.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tuv::account {

namespace {

// ICU's decoding macros give a negative value for ill-formed UTF-8; it counts as no space, so
// trimming stops there.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The unsafe macro does no checks, so c must be a valid code point; CheckName skips negative
// values before it gets here.
std::string utf8(UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  return std::string(buf, static_cast<size_t>(n));
}

// The text without surrounding white space (Unicode White_Space).
std::string_view trim_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    if (!is_space(c)) break;
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    // U8_PREV moves prev back over one whole character, not below begin; end follows only once
    // that character proved to be a space.
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (!is_space(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string dotted(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// An address as its list of byte values: "[192 168 1 1]".
std::string byte_list(const std::array<uint8_t, 4>& a) {
  return "[" + std::to_string(a[0]) + " " + std::to_string(a[1]) + " " + std::to_string(a[2]) + " " +
         std::to_string(a[3]) + "]";
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Result<std::string> CheckName(std::string_view name) {
  const std::string_view trimmed = trim_space(name);
  if (trimmed.empty()) return fail(domain::ErrBadRequest.SetMsg(msg::kNameRequired));
  const auto* p = reinterpret_cast<const uint8_t*>(trimmed.data());
  const int32_t len = static_cast<int32_t>(trimmed.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c == '_' || c < 0) continue;
    if (is_space(c) || u_ispunct(c)) {
      const std::string n(trimmed);
      return fail(domain::ErrBadRequest.SetMsg(msg::kNameSpecialChars).Withf(msg::kNameContains, n.c_str(), utf8(c).c_str()));
    }
  }
  return std::string(trimmed);
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  const std::string s(text);
  std::array<uint8_t, 4> out{};
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) return out;
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kMapped, sizeof kMapped) != 0) return std::nullopt;
  std::memcpy(out.data(), a6.s6_addr + 12, 4);
  return out;
}

Result<std::vector<IPRange>> VaildIPs(const std::vector<IPRange>& ranges) {
  std::vector<IPRange> out;
  for (const auto& r : ranges) {
    auto start = ParseIPv4(r.start);
    if (!start) return fail(domain::ErrBadRequest.SetMsg(msg::kIPFormat).Withf(msg::kIPStart, r.start.c_str()));
    auto end = ParseIPv4(r.end);
    if (!end) return fail(domain::ErrBadRequest.SetMsg(msg::kIPFormat).Withf(msg::kIPEnd, r.end.c_str()));
    if ((*start)[0] != (*end)[0]) {
      return fail(domain::ErrBadRequest.SetMsg(msg::kIPFormat)
                      .Withf(msg::kIPNotSameSegment, byte_list(*start).c_str(), byte_list(*end).c_str()));
    }
    if (*end < *start) std::swap(start, end);
    out.push_back({dotted(*start), dotted(*end)});
  }
  return out;
}

Result<std::vector<std::string>> VaildMacs(const std::vector<std::string>& macs) {
  std::vector<std::string> out;
  for (const auto& m : macs) {
    bool good = m.size() == 17;
    for (size_t i = 0; good && i < m.size(); i++) {
      good = (i % 3 == 2) ? (m[i] == ':' || m[i] == '-') : is_hex(m[i]);
    }
    if (!good) return fail(domain::ErrBadRequest.SetMsg(msg::kMacFormat).Withf(msg::kMacDetail, m.c_str()));
    std::string upper = m;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(std::move(upper));
  }
  return out;
}

std::vector<IPRange> SingleAddressRanges(const std::vector<std::string>& ips) {
  std::vector<IPRange> out;
  for (const auto& ip : ips) {
    if (ip.empty()) continue;
    // Duplicates are found by text, and the addresses are not parsed here.
    if (std::any_of(out.begin(), out.end(), [&](const IPRange& r) { return r.start == ip; })) continue;
    out.push_back({ip, ip});
  }
  return out;
}

// Only the argument is upper-cased; the entries of l.macs must already be.
bool MacAllowed(const Limiter& l, std::string_view mac) {
  if (l.macs.empty()) return true;
  std::string upper(mac);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::find(l.macs.begin(), l.macs.end(), upper) != l.macs.end();
}

bool IPAllowed(const Limiter& l, std::string_view ip) {
  if (l.ips.empty()) return true;
  auto addr = ParseIPv4(ip);
  // Once a list exists, an address that is not IPv4 is denied.
  if (!addr) return false;
  for (const auto& r : l.ips) {
    auto start = ParseIPv4(r.start);
    auto end = ParseIPv4(r.end);
    // Both ends belong to the range; an entry with an unreadable end matches nothing.
    if (start && end && *start <= *addr && *addr <= *end) return true;
  }
  return false;
}

}  // namespace tuv::account
