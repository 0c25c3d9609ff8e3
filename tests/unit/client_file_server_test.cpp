// The file server of file-mode tunnels: paths within its folders, and its answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "client/file_server.hpp"
#include "client_util.hpp"
#include "runtime_test_util.hpp"
#include "transport/memory_stream.hpp"

using namespace tuv;
using namespace tuv::client_util;
namespace tr = tuv::transport;
using test_util::run;

namespace {

struct FileFolders {
  std::filesystem::path root;
  FileFolders() {
    namespace fs = std::filesystem;
    root = fs::temp_directory_path() / ("tuv_files_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "share" / "sub");
    fs::create_directories(root / "secret");
    std::ofstream(root / "share" / "a.txt") << "alpha";
    std::ofstream(root / "share" / "sub" / "b.txt") << "beta";
    std::ofstream(root / "secret" / "key") << "s3cret";
    fs::create_symlink(root / "secret" / "key", root / "share" / "out");
    fs::create_symlink(root / "secret", root / "share" / "outdir");
    fs::create_symlink("a.txt", root / "share" / "in");
  }
  ~FileFolders() { std::filesystem::remove_all(root); }
};

}  // namespace

TEST(Client, FileServerResolvesWithinItsFolders) {
  FileFolders f;
  client::FileServer server({{"/files", (f.root / "share").string()}, {"/files/deep", (f.root / "share/sub").string()}});
  struct Case {
    const char* target;
    int status;
    const char* file;      // the file it leads to, under share/
    const char* redirect;
  } cases[] = {
      {"/files/a.txt", 200, "a.txt", ""},
      {"/files//./a.txt?download=1", 200, "a.txt", ""},
      {"/files/in", 200, "a.txt", ""},             // a link that stays inside
      {"/files/deep/b.txt", 200, "sub/b.txt", ""}, // the longest prefix wins
      {"/files/sub", 200, "sub", "/files/sub/"},
      {"/files/", 200, "", ""},
      {"/files/../secret/key", 403, "", ""},
      {"/files/sub/../a.txt", 403, "", ""},       // ".." is refused, not folded
      {"/files/%2e%2e/secret/key", 403, "", ""},
      {"/files/%2E%2E%2Fsecret%2Fkey", 403, "", ""},
      {"/files/out", 403, "", ""},                // links that lead out of the folder
      {"/files/outdir/key", 403, "", ""},
      {"/files/missing", 404, "", ""},
      {"/elsewhere/a.txt", 404, "", ""},
      {"/filesa.txt", 404, "", ""},               // a prefix matches whole segments
      {"/files/%zz", 400, "", ""},
      {"/files/a%00.txt", 400, "", ""},
      {"files/a.txt", 400, "", ""},
  };
  for (auto& tc : cases) {
    auto t = server.Resolve(tc.target);
    EXPECT_EQ(t.status, tc.status) << tc.target;
    if (tc.status == 200) {
      const auto want = std::filesystem::canonical(f.root / "share" / tc.file);
      EXPECT_EQ(t.path, want) << tc.target;
    }
    EXPECT_EQ(t.redirect, tc.redirect) << tc.target;
  }
}

TEST_F(ClientTest, FileServerAnswersRequests) {
  FileFolders f;
  auto server = std::make_shared<client::FileServer>(std::vector<TVDFileFolder>{{"/", (f.root / "share").string()}});
  auto ex = tuv::test_util::TestIo().get_executor();
  // two requests in one read, then a method it does not serve, a HEAD, and a last one
  auto s = std::make_shared<tr::MemoryStream>(
      ex,
      "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /out HTTP/1.1\r\nHost: x\r\n\r\n"
      "DELETE /a.txt HTTP/1.1\r\nHost: x\r\n\r\nHEAD /sub/b.txt HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /sub/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n",
      7);
  run([](std::shared_ptr<client::FileServer> server, tr::StreamPtr s) -> asio::awaitable<int> {
    co_await server->Serve(s);
    co_return 0;
  }(server, s));
  const std::string out = s->written();
  std::vector<std::string> statuses;
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1))
    statuses.push_back(out.substr(at + 9, 3));
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "403", "405", "200", "200"})) << out;
  EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\n\r\nalpha"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 4\r\n"), std::string::npos);  // HEAD: the length, no body
  EXPECT_EQ(out.find("beta"), std::string::npos);
  EXPECT_NE(out.find("<a href=\"b.txt\">b.txt</a>"), std::string::npos);  // the listing
  EXPECT_TRUE(s->closed());
}
