// The device remark document, as a device reports it and the console changes it: a
// document that parses writes itself out so that the text parses again to the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tuv::store::DeviceRemark;
  auto doc = DeviceRemark::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) {
    if (doc.error().message().empty()) __builtin_trap();
    return 0;
  }
  const std::string once = doc->String();
  auto again = DeviceRemark::Parse(once);
  if (!again) __builtin_trap();
  if (again->String() != once) __builtin_trap();
  if (again->remark != doc->remark || again->ssh.user != doc->ssh.user || again->ssh.uid != doc->ssh.uid)
    __builtin_trap();
  return 0;
}
