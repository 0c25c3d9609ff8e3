#include "server/command_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include <boost/url/pct_string_view.hpp>

#include "account/core.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "base/version.hpp"
#include "cli/flags.hpp"
#include "server/signals.hpp"
#include "store/store.hpp"

namespace tuv::server {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDescription =
    "Tuvaris 是一套面向现场设备的远程接入网关，由两部分组成。\n"
    "一是网关设备或网关软件：既可部署在用户自己的硬件上，也可作为开箱即用的网关盒子交付，"
    "支持音视频流的拉流与推流；\n"
    "二是部署在云端的管理平台：集中管理所有已接入的网关，提供接入与控制、远程运维、文件传输和远程命令等能力。\n"
    "它解决了现场没有固定公网 IP、端口无法开放或没有系统权限时难以远程访问的问题。";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One key or value of a query: percent escapes decoded and '+' read as a space. A broken
// escape is named in the error as the query parser names it.
Result<std::string> query_unescape(std::string_view s) {
  auto valid = boost::urls::make_pct_string_view(s);
  if (!valid) {
    for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))
        return fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    return fail("invalid URL escape");
  }
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  valid->decode(opts, boost::urls::string_token::assign_to(out));
  return out;
}

}  // namespace

Paths Paths::Beside(const std::string& executable) {
  Paths p;
  p.executable = executable;
  p.root = fs::path(executable).parent_path().string();
  fs::path configs = fs::path(p.root) / "configs";
  p.config_file = (configs / "tvs.toml").string();
  p.db_file = (configs / "data.db").string();
  p.log_dir = (configs / "logs").string();
  p.engine_dir = (configs / ".conf.d").string();
  p.cache_conf = (configs / ".conf.d" / "cache.conf").string();
  return p;
}

Result<void> ApplySetQuery(std::string_view query, Config& cfg) {
  std::map<std::string, std::string> first;
  std::optional<Error> err;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!err) err = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = query_unescape(pair.substr(0, eq));
    auto value = query_unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) {
      if (!err) err = key ? value.error() : key.error();
      continue;
    }
    first.try_emplace(*key, *value);
  }
  if (err) return fail(*err);
  if (auto it = first.find("domain"); it != first.end() && !it->second.empty()) cfg.Domain = it->second;
  if (auto it = first.find("web_port"); it != first.end() && !it->second.empty())
    cfg.Web.Port = AtoiOrZero(it->second);
  if (auto it = first.find("port"); it != first.end() && !it->second.empty()) cfg.Port = AtoiOrZero(it->second);
  return ok();
}

Result<int64_t> CleanLogs(const std::string& db_file, int64_t months) {
  auto db = store::OpenDB(db_file);
  if (!db) return fail(db.error());
  return store::DeviceStore(**db).DeleteAllLogs(MonthsAgo(months));
}

bool RunOptions(const OneShot& o, Config cfg, const Paths& paths) {
  auto report = [](const Result<void>& s) {
    if (!s) std::printf("errors= %s\n", s.error().what());
    return s.has_value();
  };
  if (o.version) {
    std::printf("%s\n", kVersion);
  } else if (o.forgot_password) {
    auto db = store::OpenDB(paths.db_file);
    Result<void> s = db ? account::ResetAdministrator(*db, cfg.Settings.AdminPassword) : Result<void>(std::unexpected(db.error()));
    if (report(s)) std::printf("更新成功\n");
  } else if (o.clean_logs > 0) {
    auto deleted = CleanLogs(paths.db_file, o.clean_logs);
    if (report(deleted ? ok() : Result<void>(std::unexpected(deleted.error())))) {
      std::printf("操作成功，已删除日志: %lld行\n", static_cast<long long>(*deleted));
    }
  } else if (o.show) {
    std::printf("%s\n", cfg.ConfJson().c_str());
  } else if (!o.set.empty()) {
    auto s = ApplySetQuery(o.set, cfg);
    if (s) s = SaveToml(paths.config_file, cfg);
    if (report(s)) std::printf("操作成功\n");
  } else if (o.desc) {
    std::printf("%s\n", kDescription);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

namespace {

std::string executable_path(const char* argv0) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.string();
  return fs::absolute(argv0, ec).string();
}

// The options of one run; nullopt to go on, else the exit status (help or a bad option).
std::optional<int> parse_flags(cli::FlagSet& flags, OneShot& o, int argc, char** argv) {
  flags.Bool("v", &o.version, "显示当前版本");
  flags.Bool("f", &o.show, "查看配置");
  flags.String("F", &o.set, "设置配置");
  flags.Bool("forgot-password", &o.forgot_password, "如果忘记密码，可重置为默认密码");
  flags.Int("clean-logs", &o.clean_logs, "清理设备几个月前的日志");
  flags.Bool("desc", &o.desc, "获取描述信息");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case cli::FlagSet::Outcome::Help: return 0;
    case cli::FlagSet::Outcome::Error: return 2;
    case cli::FlagSet::Outcome::Ok: break;
  }
  return std::nullopt;
}

// Reads the configuration file; a failure is printed.
bool load_config(const Paths& paths, Config& cfg) {
  cfg = Config{};
  if (auto s = ParseToml(paths.config_file, cfg); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return false;
  }
  return true;
}

// Logging as the configuration asks (level and rotation defaults filled in); the
// returned guard closes the log.
struct LogGuard {
  std::function<void()> close;
  ~LogGuard() {
    if (close) close();
  }
};
std::unique_ptr<LogGuard> start_logging(const Paths& paths, Config& cfg, bool debug) {
  if (cfg.Log.Level.empty()) cfg.Log.Level = "error";
  if (cfg.Log.RotationSize < 1) cfg.Log.RotationSize = 50;
  std::error_code ec;
  fs::create_directories(paths.log_dir, ec);
  log::Options lo;
  lo.dir = paths.log_dir;
  lo.service_version = kVersion;
  lo.debug = debug;
  lo.max_age = std::chrono::duration_cast<std::chrono::seconds>(cfg.Log.MaxAge);
  lo.rotation_time = std::chrono::duration_cast<std::chrono::seconds>(cfg.Log.RotationTime);
  lo.rotation_size = cfg.Log.RotationSize * 1048576;
  lo.level = debug ? "debug" : cfg.Log.Level;
  auto guard = std::make_unique<LogGuard>();
  guard->close = log::SetupSlog(lo);
  return guard;
}

}  // namespace

int Main(int argc, char** argv) {
  OneShot o;
  cli::FlagSet flags(argv[0]);
  if (auto exit = parse_flags(flags, o, argc, argv)) return *exit;
  const char* dbg = std::getenv("TVS_DEBUG");
  const bool debug = dbg && std::string_view(dbg) == "true";

  // the executable's folder is the working directory
  Paths paths = Paths::Beside(executable_path(argv[0]));
  if (::chdir(paths.root.c_str()) != 0) {
    std::fprintf(stderr, "chdir %s: %s\n", paths.root.c_str(), std::strerror(errno));
    return 1;
  }
  Config cfg;
  if (!load_config(paths, cfg)) return 1;
  auto log_guard = start_logging(paths, cfg, debug);

  // one-shot options end the run; otherwise the file is read again (they may change it)
  if (RunOptions(o, cfg, paths)) return 0;
  if (!load_config(paths, cfg)) return 1;

  auto svc = cli::SystemService::New({"tuvaris", "tuvaris", "tuvaris service", paths.executable, {}});
  if (!svc) {
    log::error("New err", {{"err", svc.error().message()}});
    return 0;
  }
  if (!flags.Args().empty() && cli::SystemService::IsVerb(flags.Args()[0])) {
    const std::string& verb = flags.Args()[0];
    auto s = svc->Control(verb);
    std::printf(">>> %-9s\t\t%s\n", verb.c_str(), s ? "OK" : s.error().what());
    return 0;
  }
  return Serve(paths, cfg, *svc);
}

}  // namespace tuv::server
