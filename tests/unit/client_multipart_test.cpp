// The multipart reader of uploads.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/multipart.hpp"

using namespace tuv;
using namespace tuv::client;
using namespace std::chrono_literals;

namespace {

// ---- multipart ----

const std::string kBoundary = "----tuvBoundary42";

std::string form(const std::string& file, const std::string& field = "file") {
  return "preamble to ignore\r\n--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
         "a text field\r\n--" +
         kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"new_tvd\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + kBoundary +
         "--\r\nepilogue";
}

// Feeds body in pieces of `step` bytes; the field's content, or the first error.
Result<std::string> read_form(const std::string& body, size_t step, MultipartReader& r) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += step)
    if (auto st = r.Feed(std::string_view(body).substr(i, step), out); !st) return fail(st.error());
  return out;
}

TEST(Multipart, FieldComesOutWholeWhateverThePieces) {
  // content that looks like delimiters without being one
  std::string file = "\x7f" "ELF\r\n--" + kBoundary.substr(0, 10) + "\n--" + kBoundary + "\r--" + kBoundary + "--";
  for (int i = 0; i < 300; i++) file += static_cast<char>(i);
  file += "\r\n-";
  const std::string body = form(file);
  for (size_t step : {1, 2, 3, 7, 64, 100000}) {
    MultipartReader r(kBoundary, "file");
    auto got = read_form(body, step, r);
    ASSERT_TRUE(got) << step << ": " << got.error().message();
    EXPECT_EQ(*got, file) << step;
    EXPECT_TRUE(r.found());
    EXPECT_TRUE(r.done());
    EXPECT_EQ(r.filename(), "new_tvd");
  }
  // a body that opens with its delimiter, the field empty
  MultipartReader r(kBoundary, "file");
  auto got = read_form("--" + kBoundary + "\r\nContent-Disposition: form-data; name=file\r\n\r\n\r\n--" + kBoundary + "--", 5, r);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(r.found());
}

TEST(Multipart, RefusedOrIncompleteForms) {
  {  // no such field
    MultipartReader r(kBoundary, "file");
    auto got = read_form(form("data", "other"), 9, r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");
    EXPECT_FALSE(r.found());
  }
  {  // cut off inside the file: nothing counts as found
    MultipartReader r(kBoundary, "file");
    std::string body = form(std::string(5000, 'x'));
    ASSERT_TRUE(read_form(body.substr(0, body.size() / 2), 100, r));
    EXPECT_FALSE(r.found());
    EXPECT_FALSE(r.done());
  }
  {  // the field twice
    MultipartReader r(kBoundary, "file");
    std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\none\r\n--" + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ntwo\r\n--" + kBoundary + "--";
    EXPECT_FALSE(read_form(body, 4, r));
  }
  {  // a part head beyond the limit
    MultipartReader r(kBoundary, "file", 256);
    std::string body = "--" + kBoundary + "\r\nX-Long: " + std::string(1000, 'h') + "\r\n\r\nx\r\n--" + kBoundary + "--";
    EXPECT_FALSE(read_form(body, 64, r));
  }
  {  // a head at the limit is taken whatever the pieces, one byte past it never
    const std::string name = "Content-Disposition: form-data; name=\"file\"\r\nX-Pad: ";
    for (size_t extra : {0, 1}) {
      const std::string head = name + std::string(256 - name.size() + extra, 'p');
      const std::string body = "--" + kBoundary + "\r\n" + head + "\r\n\r\nx\r\n--" + kBoundary + "--";
      for (size_t step : {1, 3, 64, 100000}) {
        MultipartReader r(kBoundary, "file", 256);
        auto got = read_form(body, step, r);
        EXPECT_EQ(got.has_value(), extra == 0) << "head " << head.size() << ", pieces of " << step;
      }
    }
  }
  {  // garbage after a delimiter
    MultipartReader r(kBoundary, "file");
    EXPECT_FALSE(read_form("--" + kBoundary + "junk", 3, r));
  }
}

TEST(Multipart, BoundaryOfContentType) {
  EXPECT_EQ(*MultipartReader::Boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(*MultipartReader::Boundary("Multipart/Form-Data;BOUNDARY=\"a b;c\""), "a b;c");
  for (const char* bad : {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                          "multipart/form-data; boundary=\"unterminated",
                          "multipart/mixed; boundary=abc"})
    EXPECT_FALSE(MultipartReader::Boundary(bad)) << bad;
  EXPECT_FALSE(MultipartReader::Boundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

}  // namespace
