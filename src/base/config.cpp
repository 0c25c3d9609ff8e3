#include "base/config.hpp"

#include "base/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace tuv {
namespace {

// Marks the types that are TOML tables. A record nested in another one must be listed here, or
// neither Decoder nor Encoder treats it as a table.
template <class T>
struct is_record : std::false_type {};
template <> struct is_record<Config> : std::true_type {};
template <> struct is_record<WebConfig> : std::true_type {};
template <> struct is_record<PProfConfig> : std::true_type {};
template <> struct is_record<LogConfig> : std::true_type {};
template <> struct is_record<SettingsConfig> : std::true_type {};
template <> struct is_record<TVDConfig> : std::true_type {};
template <> struct is_record<TVDWebConfig> : std::true_type {};
template <> struct is_record<TVDLogConfig> : std::true_type {};
template <> struct is_record<TVDHealthCheck> : std::true_type {};
template <> struct is_record<TVDFileFolder> : std::true_type {};

// A list of records, written as an array of tables ([[Name]]).
template <class T>
struct is_record_list : std::false_type {};
// Matches vectors of records only, so an optional list of strings stays a plain key with an inline
// array.
template <class R>
  requires is_record<R>::value
struct is_record_list<std::vector<R>> : std::true_type {};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string type_name(const toml::node& n) {
  std::ostringstream s;
  s << n.type();
  return s.str();
}

// ---- decoding ---------------------------------------------------------------------

class Decoder {
 public:
  explicit Decoder(const toml::table& t) : t_(t) {}
  Result<void> status() const { return err_; }

  // The pattern of all the overloads: a key that is absent leaves the field as it was, and after
  // the first failure the remaining fields are passed over, so the first error is the one
  // reported.
  void operator()(std::string_view name, int64_t& out) {
    auto* n = find(name);
    if (!n || !err_) return;
    if (auto* i = n->as_integer()) {
      out = i->get();
    } else {
      mismatch(*n, name, "int");
    }
  }
  void operator()(std::string_view name, int32_t& out) {
    auto* n = find(name);
    if (!n || !err_) return;
    if (auto* i = n->as_integer()) {
      int64_t v = i->get();
      // TOML integers have 64 bits, so the range is checked before narrowing: 2147483647 fits,
      // 2147483648 is an error rather than a wrapped number.
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        fail_at(*n, name, std::to_string(v) + " is out of range for int32");
        return;
      }
      out = static_cast<int32_t>(v);
    } else {
      mismatch(*n, name, "int32");
    }
  }
  void operator()(std::string_view name, bool& out) {
    auto* n = find(name);
    if (!n || !err_) return;
    if (auto* b = n->as_boolean()) out = b->get();
    else mismatch(*n, name, "bool");
  }
  void operator()(std::string_view name, std::string& out) {
    auto* n = find(name);
    if (!n || !err_) return;
    if (auto* s = n->as_string()) out = s->get();
    else mismatch(*n, name, "string");
  }
  void operator()(std::string_view name, Duration& out) {
    auto* n = find(name);
    if (!n || !err_) return;
    // Two spellings are accepted: a bare integer goes to Duration unchanged, a string goes through
    // ParseDuration, whose error message is given the line and key.
    if (auto* i = n->as_integer()) {
      out = Duration(i->get());
    } else if (auto* s = n->as_string()) {
      auto d = ParseDuration(s->get());
      if (!d) fail_at(*n, name, d.error().message());
      else out = *d;
    } else {
      mismatch(*n, name, "time.Duration");
    }
  }
  void operator()(std::string_view name, std::optional<std::vector<std::string>>& out) {
    auto* n = find(name);
    if (!n || !err_) return;
    auto* arr = n->as_array();
    if (!arr) return mismatch(*n, name, "[]string");
    // Collected aside so that a wrong element leaves the field untouched. An empty array still
    // sets the optional, which keeps "[]" distinct from a missing key.
    std::vector<std::string> v;
    for (auto& el : *arr) {
      auto* s = el.as_string();
      if (!s) return mismatch(el, name, "string");
      v.push_back(s->get());
    }
    out = std::move(v);
  }
  template <class R>
    requires is_record<R>::value
  void operator()(std::string_view name, R& out) {
    auto* n = find(name);
    if (!n || !err_) return;
    auto* t = n->as_table();
    if (!t) return mismatch(*n, name, "table");
    // The nested decoder writes straight into the existing record, so keys missing from the table
    // keep their present values. Its prefix grows to "Web." and the like, for messages with the
    // full path.
    Decoder sub(*t, prefix_ + std::string(name) + ".");
    out.visit(sub);
    // The nested decoder has its own status; without this copy its failure would be lost.
    if (!sub.err_) err_ = sub.err_;
  }
  // An array of tables; the list is replaced as a whole, each entry starting from the
  // record's defaults.
  template <class R>
    requires is_record<R>::value
  void operator()(std::string_view name, std::vector<R>& out) {
    auto* n = find(name);
    if (!n || !err_) return;
    auto* arr = n->as_array();
    if (!arr) return mismatch(*n, name, "[]table");
    std::vector<R> v;
    for (size_t i = 0; i < arr->size(); i++) {
      // Gives messages an index counted from 0, as in "HealthCheck[1].Target" for a field of the
      // second entry.
      const std::string at = std::string(name) + "[" + std::to_string(i) + "]";
      auto* t = (*arr)[i].as_table();
      if (!t) return mismatch((*arr)[i], at, "table");
      Decoder sub(*t, prefix_ + at + ".");
      R r;
      r.visit(sub);
      if (!sub.err_) {
        err_ = sub.err_;
        return;
      }
      v.push_back(std::move(r));
    }
    out = std::move(v);
  }

 private:
  Decoder(const toml::table& t, std::string prefix) : t_(t), prefix_(std::move(prefix)) {}

  // An exact match wins; only then is the table scanned ignoring case, so "port" in the file fills
  // a field named "Port".
  const toml::node* find(std::string_view name) const {
    if (auto* n = t_.get(name)) return n;
    for (auto&& [k, v] : t_)
      if (iequals(k.str(), name)) return &v;
    return nullptr;
  }
  void fail_at(const toml::node& n, std::string_view key, const std::string& what) {
    err_ = fail("toml: line " + std::to_string(n.source().begin.line) + " (last key \"" + prefix_ +
                std::string(key) + "\"): " + what);
  }
  void mismatch(const toml::node& n, std::string_view key, std::string_view dest) {
    fail_at(n, key, "incompatible types: TOML value has type " + type_name(n) + "; destination has type " +
                        std::string(dest));
  }

  const toml::table& t_;
  std::string prefix_;  // the dotted path of this table ("Web.", "HealthCheck[0].")
  Result<void> err_;
};

template <class R>
Result<void> decode_text(std::string_view text, std::string_view source, R& cfg) {
  toml::table tbl;
  try {
    tbl = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return fail("toml: line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  }
  // Decode into a copy so that a failure leaves the caller's record as it was.
  R copy = cfg;
  Decoder d(tbl);
  copy.visit(d);
  if (!d.status()) return d.status();
  cfg = std::move(copy);
  return ok();
}

template <class R>
Result<void> decode_file(const std::string& path, R& cfg) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("配置文件不存在");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return decode_text(ss.str(), path, cfg);
}

// ---- encoding ---------------------------------------------------------------------

void quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall under the
  // control character test; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Comment lines written above a key wherever a file is written, so that the shipped file
// and every file saved later explain the key alike.
constexpr std::pair<std::string_view, std::string_view> kKeyNotes[] = {
    {"MetricsToken",
     "GET /metrics on the web port (Prometheus text format): a scrape must carry\n"
     "\"Authorization: Bearer <MetricsToken>\"; empty: only loopback callers may scrape."},
};

class Encoder {
 public:
  // Output is appended to the caller's string, which must outlive the encoder.
  explicit Encoder(std::string& out) : out_(out) {}

  // Visits the record twice, plain values first and tables second. In TOML a key belongs to the
  // last header above it, so a plain value written after [Web] would be read back as part of Web.
  template <class R>
  void record(const R& r, std::vector<std::string_view>& path) {
    Simple simple{*this, path};
    // visit() hands out mutable references, hence the cast; both visitors only read through them.
    const_cast<R&>(r).visit(simple);
    Tables tables{*this, path};
    const_cast<R&>(r).visit(tables);
  }

 private:
  std::string indent(size_t levels) const { return std::string(levels * 2, ' '); }

  struct Simple {
    Encoder& e;
    std::vector<std::string_view>& path;
    void key(std::string_view name) {
      for (const auto& [noted, text] : kKeyNotes) {
        if (noted != name) continue;
        size_t start = 0;
        while (start <= text.size()) {
          size_t end = text.find('\n', start);
          if (end == std::string_view::npos) end = text.size();
          e.out_ += e.indent(path.size());
          e.out_ += "# ";
          e.out_ += text.substr(start, end - start);
          e.out_ += "\n";
          start = end + 1;
        }
      }
      e.out_ += e.indent(path.size());
      e.out_ += name;
      e.out_ += " = ";
    }
    template <class T>
    void operator()(std::string_view name, T& v) {
      if constexpr (is_record<T>::value || is_record_list<T>::value) {
        return;
      } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
        if (!v) return;
        key(name);
        e.out_ += "[";
        for (size_t i = 0; i < v->size(); i++) {
          if (i) e.out_ += ", ";
          quote(e.out_, (*v)[i]);
        }
        e.out_ += "]";
      } else if constexpr (std::is_same_v<T, std::string>) {
        key(name);
        quote(e.out_, v);
      } else if constexpr (std::is_same_v<T, bool>) {
        key(name);
        e.out_ += v ? "true" : "false";
      } else if constexpr (std::is_same_v<T, Duration>) {
        key(name);
        quote(e.out_, FormatDuration(v));
      } else {
        key(name);
        e.out_ += std::to_string(v);
      }
      e.out_ += "\n";
    }
  };

  struct Tables {
    Encoder& e;
    std::vector<std::string_view>& path;
    template <class T>
    void operator()(std::string_view name, T& v) {
      if constexpr (is_record<T>::value) {
        table(name, v, "[", "]\n");
      } else if constexpr (is_record_list<T>::value) {
        // an empty list has no tables to write
        for (auto& entry : v) table(name, entry, "[[", "]]\n");
      }
    }
    // Writes one header and then the record below it. With path holding Web and name PProf the
    // header is "[Web.PProf]". The name is pushed only while the nested record is written, so that
    // deeper headers carry the full path and the next sibling does not.
    template <class R>
    void table(std::string_view name, R& r, std::string_view open, std::string_view close) {
      // A blank line goes before top-level tables only, and not at the very start of the output.
      if (path.empty() && !e.out_.empty()) e.out_ += "\n";
      e.out_ += e.indent(path.size());
      e.out_ += open;
      for (auto p : path) {
        e.out_ += p;
        e.out_ += ".";
      }
      e.out_ += name;
      e.out_ += close;
      path.push_back(name);
      e.record(r, path);
      path.pop_back();
    }
  };

  std::string& out_;
};

template <class R>
std::string encode(const R& r) {
  std::string out;
  Encoder e(out);
  std::vector<std::string_view> path;
  e.record(r, path);
  return out;
}

Result<void> write_file(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  // the file holds passwords and secrets: readable by its owner alone, also when an
  // older file of a wider mode is written over
  if (::fchmod(fd, 0600) != 0) {
    std::string msg = "chmod " + path + ": " + std::strerror(errno);
    ::close(fd);
    return fail(msg);
  }
  // written through a 4096-byte buffer, as the file format has always been produced
  size_t off = 0;
  while (off < data.size()) {
    size_t chunk = std::min<size_t>(4096, data.size() - off);
    ssize_t n = ::write(fd, data.data() + off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return fail(msg);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close " + path + ": " + std::strerror(errno));
  return ok();
}

}  // namespace

Result<void> ParseToml(const std::string& path, Config& cfg) { return decode_file(path, cfg); }
Result<void> ParseToml(const std::string& path, TVDConfig& cfg) { return decode_file(path, cfg); }
Result<void> ParseTomlText(std::string_view text, Config& cfg) { return decode_text(text, "tvs.toml", cfg); }
Result<void> ParseTomlText(std::string_view text, TVDConfig& cfg) { return decode_text(text, "tvd.toml", cfg); }

std::string EncodeToml(const Config& cfg) { return encode(cfg); }
std::string EncodeToml(const TVDConfig& cfg) { return encode(cfg); }
Result<void> SaveToml(const std::string& path, const Config& cfg) { return write_file(path, encode(cfg)); }
Result<void> SaveToml(const std::string& path, const TVDConfig& cfg) { return write_file(path, encode(cfg)); }

Result<void> TVDConfig::Encode(std::ostream& out) const {
  std::string s = encode(*this);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  out.flush();
  if (!out) return fail("write tvd.toml failed");
  return ok();
}

// The single Target comes first, then Targets in their order. Duplicates stay, and the result is
// empty when neither is set.
std::vector<std::string> TVDHealthCheck::AllTargets() const {
  std::vector<std::string> all;
  if (!Target.empty()) all.push_back(Target);
  if (Targets) all.insert(all.end(), Targets->begin(), Targets->end());
  return all;
}

std::string Config::ToJson() const {
  // ordered_json keeps the keys in the order they are assigned; the plain json type would sort
  // them.
  nlohmann::ordered_json j;
  j["port"] = Port;
  j["domain"] = Domain;
  j["start_port"] = StartPort;
  j["end_port"] = EndPort;
  j["compress"] = Compress;
  j["crypt"] = Crypt;
  j["conn_type"] = ConnType;
  nlohmann::ordered_json pprof;
  pprof["enabled"] = Web.PProf.Enabled;
  // An unset list becomes null, a set but empty one [].
  pprof["access_ips"] = Web.PProf.AccessIps ? nlohmann::ordered_json(*Web.PProf.AccessIps) : nullptr;
  j["web"] = {{"port", Web.Port}, {"pprof", pprof}};
  return j.dump();
}

std::string Config::ConfJson() const {
  nlohmann::ordered_json j;
  j["port"] = Port;
  j["domain"] = Domain;
  j["web"] = nlohmann::ordered_json{{"port", Web.Port}};
  return j.dump();
}

std::string TVDConfig::ToJson() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["remark"] = Remark;
  j["server_addr"] = ServerAddr;
  j["vkey"] = Vkey;
  j["conn_type"] = ConnType;
  j["web"] = nlohmann::ordered_json{{"username", Web.Username}, {"password", Web.Password}, {"port", Web.Port}};
  return j.dump();
}

std::string Form::ToJson() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["type"] = type;
  j["key"] = key;
  // value_json is JSON text already, so it is parsed to be nested as a value instead of quoted
  // again. Empty text would make parse() throw and is replaced by null; other text must be valid
  // JSON.
  j["value"] = nlohmann::ordered_json::parse(value_json.empty() ? "null" : value_json);
  j["style"] = style;
  j["options"] = options ? nlohmann::ordered_json(*options) : nullptr;
  return j.dump();
}

// Takes exactly one colon, so "[::1]:80" gives an empty host and 0. "host:80" gives host and 80.
std::pair<std::string, int64_t> TVDConfig::Addr() const {
  auto colon = ServerAddr.find(':');
  if (colon == std::string::npos || ServerAddr.find(':', colon + 1) != std::string::npos) return {"", 0};
  std::string host = ServerAddr.substr(0, colon);
  std::string_view port = std::string_view(ServerAddr).substr(colon + 1);
  int64_t p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first non-digit: for "80x" it has already stored 80, so the port is
  // set back to 0 unless all the text was used.
  if (ec != std::errc() || ptr != port.data() + port.size()) p = 0;
  return {host, p};
}

// Unlike Addr() this splits with SplitHostPort(), so "[::1]:80" yields host ::1 and port 80. An
// address that cannot be split leaves an empty host and port 0.
std::vector<Form> TVDConfig::ConfigForms() const {
  std::string host;
  int64_t port = 0;
  if (auto hp = SplitHostPort(ServerAddr)) {
    host = hp->first;
    auto& ps = hp->second;
    auto [ptr, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    if (ec != std::errc() || ptr != ps.data() + ps.size()) port = 0;
  }
  // The fourth member of each form is JSON text, as Form::ToJson() parses it: strings are dumped
  // with their quotes, the port is a bare number.
  return {
      Form{"服务端IP地址", "ip", "ip", nlohmann::json(host).dump(), "text", std::nullopt},
      Form{"服务端口", "port", "port", std::to_string(port), "number", std::nullopt},
      Form{"服务连接秘钥", "passwd", "vkey", nlohmann::json(Vkey).dump(), "passwd", std::nullopt},
  };
}

// Splits at the last colon. The port is returned as text without any check and may be empty, so
// callers convert it themselves.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  const std::string quoted = "\"" + std::string(hp) + "\"";
  auto last = hp.rfind(':');
  if (last == std::string_view::npos) return fail("address " + std::string(hp) + ": missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("address " + std::string(hp) + ": missing ']' in address");
    // Tested before the colon position: in "[::1]" the last colon lies inside the brackets, and
    // the real problem is the missing port.
    if (end + 1 == hp.size()) return fail("address " + std::string(hp) + ": missing port in address");
    // The closing bracket must stand right before the last colon. In "[::1]:80" they are at 4 and
    // 5, and the host is the three characters between the brackets.
    if (end + 1 != last) return fail("address " + std::string(hp) + ": too many colons in address");
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, last);
    // An IPv6 address without brackets ends here: "::1:80" leaves "::1" as host, which still holds
    // colons.
    if (host.find(':') != std::string_view::npos)
      return fail("address " + std::string(hp) + ": too many colons in address");
  }
  return std::pair{std::string(host), std::string(hp.substr(last + 1))};
}

}  // namespace tuv
