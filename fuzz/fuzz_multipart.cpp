// The daemon's multipart/form-data upload reader. The first line is the Content-Type,
// the next byte picks the size of the pieces, the rest is the body. Fed whole or in
// pieces the reader comes to the same end: the same verdict, the same field content,
// never more content than body bytes, and it never holds more than its limits allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/multipart.hpp"
#include "fuzz_input.hpp"

namespace {

struct Outcome {
  bool ok = true;
  bool done = false;
  bool found = false;
  std::string content;
  std::string filename;
};

Outcome feed(const std::string& boundary, std::string_view body, size_t piece) {
  tuv::client::MultipartReader r(boundary, "file", 256);
  Outcome o;
  for (size_t off = 0; off < body.size() && o.ok; off += piece) {
    auto st = r.Feed(body.substr(off, piece), o.content);
    if (!st) {
      if (st.error().message().empty()) __builtin_trap();
      o.ok = false;
    }
  }
  o.done = r.done();
  o.found = r.found();
  o.filename = r.filename();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tuv::fuzz::Input in(data, size);
  auto boundary = tuv::client::MultipartReader::Boundary(in.Line());
  const size_t piece = 1 + in.Byte() % 32;
  const std::string_view body = in.Rest();
  if (!boundary) return 0;
  if (boundary->empty() || boundary->size() > 70) __builtin_trap();
  const Outcome whole = feed(*boundary, body, std::max<size_t>(body.size(), 1));
  const Outcome pieces = feed(*boundary, body, piece);
  if (whole.content.size() > body.size()) __builtin_trap();
  if (whole.ok != pieces.ok || whole.done != pieces.done || whole.found != pieces.found) __builtin_trap();
  if (whole.ok && (whole.content != pieces.content || whole.filename != pieces.filename)) __builtin_trap();
  return 0;
}
