#include "base/utils.hpp"

#include <charconv>

#include "base/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

namespace tuv {

Result<void> Mkdir(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return ok();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("mkdir " + parent.string() + ": " + ec.message());
  return ok();
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned so that values from 0x80 up give a table index of 8 to 15, not
  // a negative one.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, and the extra byte holds the NUL that
  // EVP_EncodeBlock writes after them. For 5 bytes this is 4 * 2 + 1 = 9, n is 8, and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("illegal base64 data");
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "TQ==" gives
  // n = 3 and pad = 2, which leaves the single byte "M".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string EncryptMD5(std::string_view data) {
  if (data.empty()) return "";
  // OpenSSL's one-shot MD5 rather than an EVP fetch: the fetch sets up the provider
  // tables (about 2 MiB resident), which the device daemon otherwise needs only once a
  // device uses TLS. The digest is the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
#pragma GCC diagnostic pop
  return HexLower(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

std::string CryptoRandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

std::string MonthsAgo(int64_t months, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  // The month may go below zero; mktime carries it into the year, so January (0) less 2 months
  // becomes November of the year before.
  tm.tm_mon -= static_cast<int>(months);
  // With -1 mktime works out daylight saving for the target date. Keeping today's flag could move
  // the time by an hour and, near midnight, change the day.
  tm.tm_isdst = -1;
  std::mktime(&tm);  // normalises the day the month lacks
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return day;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  // For empty or all-blank text b is npos, and substr would throw on it.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  // The sizes are compared first because std::equal takes its length from a alone and would read
  // past a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string MaskDeviceHost(std::string_view host, std::string_view suffix) {
  // a port after the name stays as it is
  std::string_view name = host, port;
  // Only a single colon marks a port; a name with several, such as an IPv6 address, is kept whole.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  // The suffix is given without its leading dot. The size test comes first: it guarantees at least
  // one character before that dot and keeps the substr and the index below in range.
  if (suffix.empty() || name.size() <= suffix.size() + 1 || !EqualFold(name.substr(name.size() - suffix.size()), suffix) ||
      name[name.size() - suffix.size() - 1] != '.')
    return std::string(host);
  const std::string_view label = name.substr(0, name.find('.'));
  return std::string(label.substr(0, std::min<size_t>(label.size(), 4))) + "***" +
         std::string(name.substr(label.size())) + std::string(port);
}

int64_t AtoiOrZero(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is removed here. Without the second test
  // "+-5" would then be read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return 0;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "12a" gives 0, as does a number too large for int64_t.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace tuv
