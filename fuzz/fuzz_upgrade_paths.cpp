// Entry names of an update archive: every line is one entry, the first names the top
// folder. A kept entry's path stays inside the unpack folder: relative, without "." or
// ".." segments or empty ones, and made only of the name's own segments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "upgrade/ota.hpp"

namespace {

void check(std::string_view top, std::string_view name) {
  auto rel = tuv::upgrade::EntryPath(top, name);
  if (!rel) return;
  const std::string& p = *rel;
  if (p.empty() || p.front() == '/' || p.back() == '/') __builtin_trap();
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string_view part(p.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") __builtin_trap();
    if (name.find(part) == std::string_view::npos) __builtin_trap();
    start = slash + 1;
  }
  if (p.size() > name.size()) __builtin_trap();
  // a path already normal comes out as it went in
  auto twice = tuv::upgrade::EntryPath("", p);
  if (!twice || *twice != p) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tuv::fuzz::Input in(data, size);
  std::string top;
  bool first = true;
  while (!in.empty()) {
    std::string_view name = in.Line();
    if (first && !name.starts_with('/')) {
      top = tuv::upgrade::TopFolder(name);
      if (top.find('/') != std::string::npos || top.size() > name.size()) __builtin_trap();
      first = false;
    }
    check(top, name);
  }
  return 0;
}
