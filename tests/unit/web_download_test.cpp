// Downloads of blobs and files with ranges and conditional requests through a real server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "eventually.hpp"
#include "web_stream_util.hpp"

using namespace tuv;
using namespace tuv::web_stream_util;
using namespace std::chrono_literals;
namespace http = web::http;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tuv::test_util::eventually;

// Ranges and conditions, the same for a blob in memory and a file on disk.
TEST_F(StreamTest, DownloadsWithRangesAndConditions) {
  const auto file = std::filesystem::temp_directory_path() / ("tuv_dl_" + std::to_string(::getpid()) + ".zip");
  std::ofstream(file) << kBlob;
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::from_sys(
                                             std::chrono::system_clock::from_time_t(kBlobTime)));
  const std::string date = HttpDate(kBlobTime);
  auto s = connect();
  beast::flat_buffer fb;
  auto fetch = [&](const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& method = "GET") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    asio::write(s, asio::buffer(req + "\r\n"));
    http::response_parser<http::string_body> p;
    p.skip(method == "HEAD");
    boost::system::error_code ec;
    http::read(s, fb, p, ec);
    if (ec) {
      ADD_FAILURE() << req << ": " << ec.message();
      s = connect();
      fb.clear();
    }
    return p.release();
  };
  for (std::string target : {std::string("/blob"), "/file/" + file.filename().string()}) {
    auto full = fetch(target, {});
    ASSERT_EQ(full.result_int(), 200u) << target;
    EXPECT_EQ(full.body(), kBlob);
    EXPECT_EQ(full[http::field::content_type], "application/zip");
    EXPECT_EQ(full[http::field::last_modified], date);
    const std::string tag(full[http::field::etag]);
    ASSERT_FALSE(tag.empty());
    struct Case {
      std::vector<std::pair<std::string, std::string>> headers;
      unsigned status;
      std::string body, content_range;
    };
    const Case cases[] = {
        {{{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/20"},
        {{{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
        {{{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
        {{{"Range", "bytes=18-99"}}, 206, "ij", "bytes 18-19/20"},
        {{{"Range", "bytes=20-"}}, 416, "", "bytes */20"},
        {{{"Range", "bytes=0-1,4-5"}}, 200, std::string(kBlob), ""},
        {{{"Range", "lines=1-2"}}, 200, std::string(kBlob), ""},
        {{{"Range", "bytes=2-3"}, {"If-Range", tag}}, 206, "23", "bytes 2-3/20"},
        {{{"Range", "bytes=2-3"}, {"If-Range", "\"other\""}}, 200, std::string(kBlob), ""},
        {{{"Range", "bytes=2-3"}, {"If-Range", date}}, 206, "23", "bytes 2-3/20"},
        {{{"If-None-Match", tag}}, 304, "", ""},
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", date}}, 200, std::string(kBlob), ""},
        {{{"If-Modified-Since", date}}, 304, "", ""},
        {{{"If-Modified-Since", HttpDate(kBlobTime - 60)}}, 200, std::string(kBlob), ""},
    };
    for (const auto& c : cases) {
      auto r = fetch(target, c.headers);
      const std::string what = target + " " + c.headers.front().first + ": " + c.headers.front().second;
      EXPECT_EQ(r.result_int(), c.status) << what;
      EXPECT_EQ(r.body(), c.body) << what;
      EXPECT_EQ(r[http::field::content_range], c.content_range) << what;
    }
    auto head = fetch(target, {}, "HEAD");
    EXPECT_EQ(head[http::field::content_length], "20");
  }
  EXPECT_EQ(fetch("/file/no-such-file.zip", {}).result_int(), 404u);
  std::filesystem::remove(file);
}
