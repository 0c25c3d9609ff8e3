#pragma once
// The audit log's table (sys_logs): one row per state-changing API request, login and
// terminal session, written in batches by the audit writer, listed by GET /v1/audit and
// pruned by age.
//
// Everything here blocks; callers on I/O threads wrap calls in run_blocking().

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace tuv::store {

struct SysLog {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t uid = 0;
  std::string method;
  std::string ip;
  int64_t duration = 0;  // milliseconds
  std::string url;
  int64_t status_code = 0;
  std::string data;  // the request body as JSON text with its secrets masked, or empty
  std::string trace_id;
  std::string remark;
  std::string header;
  std::string error_msg;

  static const TableDef& Table() { return SysLogsTable(); }
  template <class V>
  void fields(V& v) {
    v("id", id); v("created_at", created_at); v("updated_at", updated_at); v("uid", uid);
    v("method", method); v("ip", ip); v("duration", duration); v("url", url);
    v("status_code", status_code); v("data", data); v("trace_id", trace_id); v("remark", remark);
    v("header", header); v("error_msg", error_msg);
  }
};

// What a listing selects; empty or unset members do not filter.
struct SysLogFilter {
  std::optional<int64_t> uid;
  std::string url_prefix;  // the url starts with it
  Time from;               // created at or after
  Time to;                 // created before
  int64_t limit = 20;
  int64_t offset = 0;
};

// Writes the rows in one transaction.
Result<void> InsertSysLogs(Database& db, std::vector<SysLog>& rows);
// The matching rows, newest first, and how many match in all.
Result<std::pair<std::vector<SysLog>, int64_t>> ListSysLogs(Database& db, const SysLogFilter& filter);
// Deletes the rows created before the time; answers how many went.
Result<int64_t> PruneSysLogs(Database& db, const Time& before);

}  // namespace tuv::store
