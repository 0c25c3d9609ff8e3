#include "manage/host_name.hpp"

#include "engine/registry.hpp"

namespace tuv::manage {

namespace {

constexpr std::string_view kWildcard = "*.";

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// One label of a lower-cased name.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxHostLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!label_char(c)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> NormalizeHostName(std::string_view name) {
  if (name.empty()) return fail(std::string(kHostNameEmpty));
  if (name.size() > kMaxHostNameLength) return fail(std::string(kHostNameTooLong));
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = out;
  if (rest.starts_with(kWildcard)) rest.remove_prefix(kWildcard.size());
  // an empty rest, a trailing point or two points in a row leave an empty label
  for (;;) {
    const size_t dot = rest.find('.');
    if (!valid_label(rest.substr(0, dot))) return fail(std::string(kHostNameBad));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

bool CoversDeviceHosts(std::string_view name, std::string_view suffix) {
  if (suffix.empty()) return false;
  if (!name.starts_with(kWildcard)) return engine::UnderDeviceHostSuffix(name, suffix);
  const std::string_view rest = name.substr(kWildcard.size());
  if (engine::UnderDeviceHostSuffix(rest, suffix)) return true;
  // "*.<rest>" matches every name containing ".<rest>"; the devices' names all end in
  // "." and the suffix.
  std::string dotted_suffix = "." + std::string(suffix);
  std::string dotted_rest = "." + std::string(rest);
  for (char& c : dotted_suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return dotted_suffix.find(dotted_rest) != std::string::npos;
}

Result<std::string> CheckHostName(std::string_view name, std::string_view suffix) {
  auto normal = NormalizeHostName(name);
  if (!normal) return std::unexpected(domain::ErrBadRequest.SetMsg(normal.error().message()));
  if (CoversDeviceHosts(*normal, suffix)) return std::unexpected(domain::ErrBadRequest.SetMsg(std::string(kHostNameReserved)));
  return *normal;
}

}  // namespace tuv::manage
