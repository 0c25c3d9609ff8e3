#pragma once
// The read-only HTTP/1.1 file server behind file-mode tunnels. The server opens each
// file-mode stream bare (no Link, never wrapped) on the "file" multiplexer and relays a
// public connection over it; the daemon reads requests from the stream and answers from
// the configured folders: a request path under a folder's prefix names a file under that
// folder.
//
// Only GET and HEAD. A path is percent-decoded and split into segments; empty and "."
// segments are dropped, a ".." segment is refused (403), and so is a file whose real
// location - after every symbolic link - lies outside its folder. A folder's path
// without its final "/" is redirected to it; with it, the folder is listed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/config.hpp"
#include "transport/stream.hpp"

namespace tuv::client {

namespace asio = boost::asio;

// Where a request path leads.
struct FileTarget {
  int status = 0;               // 200 when found (file or folder), else the error status
  std::filesystem::path path;   // the real path of the file or folder
  bool is_dir = false;
  std::string redirect;         // a folder's path with its final "/"
};

class FileServer {
 public:
  explicit FileServer(std::vector<TVDFileFolder> folders);

  // Serves requests on the stream until the peer ends it, asks to close, or sends
  // something that is not a GET or HEAD request this server can answer.
  asio::awaitable<void> Serve(transport::StreamPtr s) const;

  // Maps a request target (path and query as sent) to a file: reads the file system,
  // so it runs off the I/O threads.
  FileTarget Resolve(std::string_view target) const;

 private:
  struct Folder {
    std::vector<std::string> prefix;  // segments
    std::string prefix_path;          // "/a/b"
    std::filesystem::path folder;
  };
  std::vector<Folder> folders_;
};

// Percent-decodes a path; fails on a broken escape or an encoded NUL.
Result<std::string> DecodePath(std::string_view path);

}  // namespace tuv::client
