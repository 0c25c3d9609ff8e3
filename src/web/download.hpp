#pragma once
// Downloads: a file on disk or a blob in memory answered with the usual semantics of
// static files, streamed in pieces (never read whole).
//
//   Content-Type      from the name's extension (ContentTypeFor)
//   ETag              strong: "<size in hex>-<mtime in hex>" unless the caller names one
//   Last-Modified     the file's time (a blob's: the time given)
//   If-None-Match     a matching tag (or "*") answers 304; else If-Modified-Since is used:
//                     not modified since that time answers 304 (GET and HEAD only)
//   Range             one range "bytes=a-b", "a-" or "-n" answers 206 with Content-Range;
//                     one that starts past the end answers 416 with "bytes */size";
//                     several ranges or a malformed header get the whole body (200)
//   If-Range          the range applies only while the tag or date still matches
//
//   web::ServeFile(c, "/var/lib/tuvaris/pkg.zip", "pkg.zip");
//   web::ServeBlob(c, blob, "tuvarid-linux-arm64.zip", built_at);

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace tuv::web {

std::string_view ContentTypeFor(std::string_view name);

// Where a download starts and how long it is, or the answer without a body.
struct DownloadPlan {
  int status = 200;  // 200, 206, 304 or 416
  uint64_t offset = 0;
  uint64_t length = 0;
};
// Decides from the request's headers; sets the answer's headers on c.res.
DownloadPlan PlanDownload(Context& c, uint64_t size, std::time_t mtime, const std::string& etag);

// A blob that outlives the answer (static data, or held by the caller until it returns).
asio::awaitable<void> ServeBlob(Context& c, std::string_view blob, std::string name, std::time_t mtime,
                                std::string etag = {});
// A regular file; 404 (WriteNotFound) when it is missing or no regular file. Reads run on
// the blocking pool.
asio::awaitable<void> ServeFile(Context& c, std::string path, std::string name);

}  // namespace tuv::web
