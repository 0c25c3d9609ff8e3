#include "packages/embedded.hpp"

#include <cstddef>

// Bounds of each file in the executable's <executable>_files.S, in the order of File.
extern "C" {
#define TUV_EMBEDDED(n) extern const char tuv_file_##n##_begin[], tuv_file_##n##_end[];
TUV_EMBEDDED(0) TUV_EMBEDDED(1) TUV_EMBEDDED(2) TUV_EMBEDDED(3) TUV_EMBEDDED(4)
TUV_EMBEDDED(5) TUV_EMBEDDED(6) TUV_EMBEDDED(7) TUV_EMBEDDED(8)
#undef TUV_EMBEDDED
}

namespace tuv::packages {

std::string_view Embedded(File f) {
#define TUV_SPAN(n) {tuv_file_##n##_begin, static_cast<size_t>(tuv_file_##n##_end - tuv_file_##n##_begin)}
  // Indexed by the numeric value of File, so its order must match the symbol numbers; equal bounds
  // give an empty view.
  static const std::string_view files[] = {TUV_SPAN(0), TUV_SPAN(1), TUV_SPAN(2), TUV_SPAN(3), TUV_SPAN(4),
                                           TUV_SPAN(5), TUV_SPAN(6), TUV_SPAN(7), TUV_SPAN(8)};
#undef TUV_SPAN
  return files[static_cast<size_t>(f)];
}

}  // namespace tuv::packages
