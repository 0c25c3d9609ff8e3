#include "engine/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/utils.hpp"
#include "transport/rate.hpp"

namespace tuv::engine {

namespace {

constexpr const char* kClientFile = "d.d";
constexpr const char* kTaskFile = "t.d";
constexpr const char* kHostFile = "h.d";
constexpr size_t kVkeyLength = 16;
constexpr std::string_view kVkeyAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string sys_error(std::string_view what, int err) {
  std::string s(what);
  s += ": ";
  s += std::strerror(err);
  return s;
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// The file's new content: every storable record's JSON and the separator.
using SecretStep = std::function<Result<std::string>(std::string_view)>;

// Applies step (seal or open) to the passwords of one record's JSON: a tunnel's key and
// account passwords, a client's proxy and web passwords, the tunnel's or host's client
// included. A value step cannot take is cleared, so no secret is written in the clear
// and a record sealed under another key still loads.
void apply_to_secrets(Json& j, const SecretStep& step) {
  auto one = [&step](Json& v) {
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return;
    auto done = step(v.get_ref<const std::string&>());
    if (!done) log::error("record secret", {{"err", done.error().message()}});
    v = done ? std::move(*done) : std::string();
  };
  auto client = [&one](Json& c) {
    if (!c.is_object()) return;
    if (auto cnf = c.find("Cnf"); cnf != c.end() && cnf->is_object()) {
      if (auto p = cnf->find("P"); p != cnf->end()) one(*p);
    }
    if (auto w = c.find("WebPassword"); w != c.end()) one(*w);
  };
  if (!j.is_object()) return;
  if (j.contains("VerifyKey")) client(j);
  if (auto c = j.find("Client"); c != j.end()) client(*c);
  if (j.contains("Mode")) {
    if (auto p = j.find("Password"); p != j.end()) one(*p);
  }
  if (auto m = j.find("MultiAccount"); m != j.end() && m->is_object()) {
    if (auto a = m->find("AccountMap"); a != m->end() && a->is_object()) {
      for (auto& [user, pass] : a->items()) one(pass);
    }
  }
}

template <class V>
std::string render(const Map<int64_t, V>& m, const SecretStep& seal) {
  std::string out;
  m.Range([&](const int64_t&, const V& rec) {
    if (!rec) return true;
    {
      std::shared_lock lock(rec->mu);
      if (rec->NoStore) return true;
    }
    try {
      Json j = rec->ToJson();
      if (seal) apply_to_secrets(j, seal);
      out += j.dump();
      out += kRecordSeparator;
    } catch (const std::exception&) {
      // A record whose JSON cannot be made (e.g. text that is not UTF-8) is left out.
    }
    return true;
  });
  return out;
}

// Writes content to path through path + ".tmp": synced, then renamed over path.
Result<void> replace_file(const std::string& path, std::string_view content) {
  if (path.empty()) return fail("record file path is not set");
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    Error e(sys_error("open " + tmp, errno));
    log::error("store to file err, data will lost", {{"err", e.message()}});
    return fail(e);
  }
  Result<void> st = write_all(fd.get(), content);
  if (st && ::fsync(fd.get()) != 0) st = fail(sys_error("fsync " + tmp, errno));
  if (st && fd.close() != 0) st = fail(sys_error("close " + tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    log::error("store to file err, data will lost", {{"err", st.error().message()}});
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e(sys_error("rename " + tmp, errno));
    log::error("store to file err, data will lost", {{"err", e.message()}});
    return fail(e);
  }
  // Make the rename itself durable.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return ok();
}

Result<std::string> read_file(const std::string& path) {
  if (path.empty()) return fail("record file path is not set");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(sys_error("open " + path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file is not an error: copying nothing sets the fail state on ss, not the bad state on
  // in, and the result is an empty string. Files just created by PrepareFolder therefore load as
  // no records.
  if (in.bad()) return fail("read " + path + ": read error");
  return ss.str();
}

// Calls f on every piece of the file that is a JSON document.
template <class F>
Result<void> for_each_record(const std::string& path, const SecretStep& open, F&& f) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t sep = rest.find(kRecordSeparator);
    std::string_view piece = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + kRecordSeparator.size());
    Json j = Json::parse(piece, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) continue;
    if (open) apply_to_secrets(j, open);
    f(j);
  }
  return ok();
}

// Lifts the counter to id but never lowers it: 5 with id 9 becomes 9, 5 with id 3 stays 5. A
// failed exchange reloads cur, so the comparison is repeated against the newest value. The id must
// fit in 32 bits, which valid_id checks beforehand.
void raise_to(std::atomic<int32_t>& counter, int64_t id) {
  int32_t cur = counter.load();
  while (cur < id && !counter.compare_exchange_weak(cur, static_cast<int32_t>(id))) {
  }
}

bool valid_id(int64_t id) { return id > 0 && id <= INT32_MAX; }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The search text read as a decimal integer equals id.
bool search_is_id(std::string_view search, int64_t id) {
  int64_t v = 0;
  // The whole text has to be consumed: "12" matches id 12, while "12a" and " 12" do not.
  auto [p, ec] = std::from_chars(search.data(), search.data() + search.size(), v);
  return ec == std::errc{} && p == search.data() + search.size() && v == id;
}

std::string random_vkey() {
  std::string key;
  key.reserve(kVkeyLength);
  while (key.size() < kVkeyLength) {
    // Skipped bytes can leave the key short after one batch, so the outer loop draws another. An
    // accepted byte of 37 gives 37 % 36 = 1, the letter b.
    for (unsigned char b : CryptoRandomBytes(kVkeyLength)) {
      // 252 = 7 * 36: values above would favour the first letters.
      if (b >= 252) continue;
      key.push_back(kVkeyAlphabet[b % kVkeyAlphabet.size()]);
      if (key.size() == kVkeyLength) break;
    }
  }
  return key;
}

// Copies the entries out and sorts them by map key, which gives the listings a repeatable order
// for paging. Changes to the map after the copy do not affect the result.
template <class V>
std::vector<V> by_id(const Map<int64_t, V>& m) {
  std::vector<std::pair<int64_t, V>> kv;
  m.Range([&](const int64_t& k, const V& v) {
    kv.emplace_back(k, v);
    return true;
  });
  std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<V> out;
  out.reserve(kv.size());
  for (auto& [k, v] : kv) out.push_back(std::move(v));
  return out;
}

// The total counts all matches, not just those returned: with 25 matches, start 20 and length 10,
// the page holds the last five and total is 25. A start past the end or a length of zero or less
// gives no items.
template <class V>
Page<V> page_of(std::vector<V> matches, int64_t start, int64_t length) {
  Page<V> page;
  page.total = static_cast<int64_t>(matches.size());
  if (start < 0) start = 0;
  for (int64_t i = start; i < page.total && static_cast<int64_t>(page.items.size()) < length; ++i) {
    page.items.push_back(std::move(matches[static_cast<size_t>(i)]));
  }
  return page;
}

}  // namespace

// Converts KiB per second to bytes, so 512 becomes 524288. Zero or a negative limit selects the
// default rate instead of blocking the client.
int64_t ClientRateBytes(int64_t rate_limit_kib) {
  if (rate_limit_kib <= 0) return kDefaultClientRate;
  // The bucket holds twice the rate; keep that representable.
  constexpr int64_t kMaxKib = INT64_MAX / 2048;
  return std::min(rate_limit_kib, kMaxKib) * 1024;
}

// Only sets the paths; nothing is created or read on disk.
void DbUtils::SetFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  db_.ClientFilePath = (fs::path(folder) / kClientFile).string();
  db_.TaskFilePath = (fs::path(folder) / kTaskFile).string();
  db_.HostFilePath = (fs::path(folder) / kHostFile).string();
}

Result<void> DbUtils::PrepareFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("mkdir " + folder + ": " + ec.message());
  for (const char* name : {kClientFile, kHostFile, kTaskFile}) {
    std::string path = (fs::path(folder) / name).string();
    // the records hold the devices' keys: owner only
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(sys_error("open " + path, errno));
    (void)::fchmod(fd.get(), 0600);
  }
  SetFolder(folder);
  return ok();
}

void DbUtils::SetRateFactory(RateFactory f) { rate_factory_ = std::move(f); }

// Without a factory the limiter is created but not started here, so the factory should be set
// before clients are loaded or added.
RatePtr DbUtils::make_rate(int64_t rate_limit_kib) const {
  int64_t bps = ClientRateBytes(rate_limit_kib);
  if (rate_factory_) return rate_factory_(bps);
  return transport::Rate::NewRate(bps);
}

void DbUtils::Clear() {
  db_.Tasks.Clear();
  db_.Hosts.Clear();
  db_.Clients.Clear();
  std::lock_guard lock(key_cache_mu_);
  key_to_id_.clear();
  digest_of_.clear();
}

// ---- clients ----

Result<void> DbUtils::NewClient(const ClientPtr& c) {
  if (!c) return fail("client is empty");
  std::lock_guard change(change_mu_);
  int64_t id = 0;
  int64_t rate_limit = 0;
  bool has_rate = false;
  std::string web_user, key;
  {
    std::shared_lock lock(c->mu);
    id = c->Id;
    rate_limit = c->RateLimit;
    has_rate = c->Rate != nullptr;
    web_user = c->WebUserName;
    key = c->VerifyKey;
  }
  if (!web_user.empty() && !VerifyUserName(web_user, id)) return fail(std::string(kErrWebUserDuplicate));
  if (key.empty()) {
    do {
      key = random_vkey();
    } while (!VerifyVkey(key, id));
  } else if (!VerifyVkey(key, id)) {
    return fail(std::string(kErrVkeyDuplicate));
  }
  RatePtr rate;
  if (rate_limit <= 0 || !has_rate) rate = make_rate(rate_limit);
  if (id == 0) id = GetClientId();
  {
    std::unique_lock lock(c->mu);
    c->VerifyKey = key;
    if (rate) c->Rate = std::move(rate);
    c->Id = id;
  }
  db_.Clients.Store(id, c);
  StoreClientsSoon();
  Changed(Change::Clients);
  return ok();
}

namespace {
// Whether a record was written to its file (a removed one that was not leaves the file
// as it is).
template <class Ptr>
bool stored(const Ptr& rec) {
  if (!rec) return false;
  std::shared_lock lock(rec->mu);
  return !rec->NoStore;
}
}  // namespace

void DbUtils::DelClient(int64_t id) {
  auto [c, found] = db_.Clients.LoadAndDelete(id);
  forget_key(id);
  if (found && stored(c)) StoreClientsSoon();
  if (found) Changed(Change::Clients);
}

Result<ClientPtr> DbUtils::GetClient(int64_t id) const {
  auto [c, found] = db_.Clients.Load(id);
  if (!found || !c) return fail(std::string(kErrClientNotFound));
  return c;
}

void DbUtils::forget_key(int64_t id) {
  std::lock_guard lock(key_cache_mu_);
  auto it = digest_of_.find(id);
  if (it == digest_of_.end()) return;
  for (const std::string* k : {&it->second.key, &it->second.md5}) {
    // a later client may have the same key by now: its entry stays
    if (auto e = key_to_id_.find(*k); e != key_to_id_.end() && e->second == id) key_to_id_.erase(e);
  }
  digest_of_.erase(it);
}

ClientPtr DbUtils::find_by_key(std::string_view key, bool md5_only) const {
  if (key.empty()) return nullptr;
  auto matches = [&](const ClientPtr& c) {
    std::string k;
    {
      std::shared_lock lock(c->mu);
      k = c->VerifyKey;
    }
    if (k.empty()) return false;
    std::string md5;
    {
      std::lock_guard lock(key_cache_mu_);
      auto it = digest_of_.find(c->Id);
      if (it != digest_of_.end() && it->second.key == k) md5 = it->second.md5;
    }
    if (md5.empty()) {
      md5 = EncryptMD5(k);
      std::lock_guard lock(key_cache_mu_);
      digest_of_[c->Id] = {k, md5};
      key_to_id_[k] = c->Id;
      key_to_id_[md5] = c->Id;
    }
    return md5 == key || (!md5_only && k == key);
  };
  int64_t cached = 0;
  {
    std::lock_guard lock(key_cache_mu_);
    if (auto it = key_to_id_.find(std::string(key)); it != key_to_id_.end()) cached = it->second;
  }
  if (cached != 0) {
    auto [c, found] = db_.Clients.Load(cached);
    if (found && c && matches(c)) return c;
  }
  // not cached, or the entry is stale (client removed, key changed): walk the clients
  for (const auto& c : by_id(db_.Clients)) {
    if (matches(c)) return c;
  }
  return nullptr;
}

Result<int64_t> DbUtils::GetClientIdByVkey(std::string_view md5) const {
  if (auto c = find_by_key(md5, true)) return c->Id;
  return fail(std::string(kErrClientNotFound));
}

Result<int64_t> DbUtils::GetIdByVerifyKey(std::string_view key, std::string_view addr) {
  auto c = find_by_key(key, false);
  if (!c) return fail(std::string(kErrNotFound));
  std::unique_lock lock(c->mu);
  c->Addr = std::string(addr.substr(0, addr.find(':')));
  return c->Id;
}

// True means that no other client has the key. The client with the given id is left out, so it can
// keep its own key when stored again. The caller must not hold a client's lock.
bool DbUtils::VerifyVkey(std::string_view key, int64_t id) const {
  for (const auto& c : db_.Clients.Values()) {
    std::shared_lock lock(c->mu);
    if (c->Id != id && c->VerifyKey == key) return false;
  }
  return true;
}

bool DbUtils::VerifyUserName(std::string_view name, int64_t id) const {
  for (const auto& c : db_.Clients.Values()) {
    std::shared_lock lock(c->mu);
    if (c->Id != id && c->WebUserName == name) return false;
  }
  return true;
}

bool DbUtils::HasTunnel(const Client& c, const Tunnel& t) const {
  int64_t port = 0;
  {
    std::shared_lock lock(t.mu);
    port = t.Port;
  }
  // Port 0 stands for no fixed port here, so such tunnels never count as duplicates of each other.
  if (port == 0) return false;
  for (const auto& v : db_.Tasks.Values()) {
    std::shared_lock lock(v->mu);
    if (v->Client && v->Client->Id == c.Id && v->Port == port) return true;
  }
  return false;
}

int64_t DbUtils::GetTunnelNum(int64_t client_id) const {
  int64_t n = 0;
  for (const auto& v : db_.Tasks.Values()) {
    std::shared_lock lock(v->mu);
    if (v->Client && v->Client->Id == client_id) ++n;
  }
  return n;
}

// Compares the exact host name and location among this client's hosts; unlike IsHostExist, it
// ignores the scheme and other clients' hosts.
bool DbUtils::HasHost(const Client& c, const Host& h) const {
  std::string name, location;
  {
    std::shared_lock lock(h.mu);
    name = h.HostName;
    location = h.Location;
  }
  for (const auto& v : db_.Hosts.Values()) {
    std::shared_lock lock(v->mu);
    if (v->Client && v->Client->Id == c.Id && v->HostName == name && v->Location == location) return true;
  }
  return false;
}

// ---- tunnels ----

Result<void> DbUtils::NewTask(const TunnelPtr& t) {
  if (!t) return fail("tunnel is empty");
  std::lock_guard change(change_mu_);
  std::string password, mode;
  int64_t id = 0;
  {
    std::shared_lock lock(t->mu);
    password = t->Password;
    mode = t->Mode;
    id = t->Id;
  }
  if (IsKeyMode(mode) && SecretKeyTaken(password, id)) {
    return fail("secret mode keys " + password + " must be unique");
  }
  t->Flow.Reset();
  db_.Tasks.Store(id, t);
  StoreTasksToJsonFile();
  Changed(Change::Tasks);
  return ok();
}

bool IsKeyMode(std::string_view mode) { return mode == "secret" || mode == "p2p"; }

bool DbUtils::SecretKeyTaken(std::string_view password, int64_t except_id) const {
  // An empty key is no key: visitors are never matched to it, so it collides with nothing.
  if (password.empty()) return false;
  for (const auto& v : db_.Tasks.Values()) {
    std::shared_lock lock(v->mu);
    if (v->Id != except_id && IsKeyMode(v->Mode) && v->Password == password) return true;
  }
  return false;
}

Result<void> DbUtils::SetTaskKey(const TunnelPtr& t, std::string mode, std::string password) {
  if (!t) return fail("tunnel is empty");
  std::lock_guard change(change_mu_);
  int64_t id = 0;
  {
    std::shared_lock lock(t->mu);
    id = t->Id;
  }
  if (IsKeyMode(mode) && SecretKeyTaken(password, id)) {
    return fail("secret mode keys " + password + " must be unique");
  }
  std::unique_lock lock(t->mu);
  t->Mode = std::move(mode);
  t->Password = std::move(password);
  return ok();
}

void DbUtils::UpdateTask(const TunnelPtr& t) {
  if (!t) return;
  int64_t id = 0;
  {
    std::shared_lock lock(t->mu);
    id = t->Id;
  }
  db_.Tasks.Store(id, t);
  StoreTasksToJsonFile();
  Changed(Change::Tasks);
}

void DbUtils::DelTask(int64_t id) {
  auto [t, found] = db_.Tasks.LoadAndDelete(id);
  if (found && stored(t)) StoreTasksToJsonFile();
  if (found) Changed(Change::Tasks);
}

Result<TunnelPtr> DbUtils::GetTask(int64_t id) const {
  auto [t, found] = db_.Tasks.Load(id);
  if (!found || !t) return fail(std::string(kErrNotFound));
  return t;
}

// Reports no match as a null pointer rather than an error, so callers have to test the result.
// Tunnels without a password are passed over.
TunnelPtr DbUtils::GetTaskByMd5Password(std::string_view md5) const {
  if (md5.empty()) return nullptr;
  for (const auto& v : db_.Tasks.Values()) {
    std::shared_lock lock(v->mu);
    if (!v->Password.empty() && EncryptMD5(v->Password) == md5) return v;
  }
  return nullptr;
}

// ---- hosts ----

bool UnderDeviceHostSuffix(std::string_view host, std::string_view suffix) {
  if (suffix.empty() || host.size() < suffix.size()) return false;
  if (!EqualFold(host.substr(host.size() - suffix.size()), suffix)) return false;
  return host.size() == suffix.size() || host[host.size() - suffix.size() - 1] == '.';
}

Result<void> DbUtils::NewHost(const HostPtr& h) {
  if (!h) return fail("host is empty");
  std::lock_guard change(change_mu_);
  int64_t id = 0;
  {
    std::unique_lock lock(h->mu);
    if (h->Location.empty()) h->Location = "/";
    id = h->Id;
  }
  if (IsHostExist(*h)) return fail(std::string(kErrHostExist));
  h->Flow.Reset();
  db_.Hosts.Store(id, h);
  StoreHostToJsonFile();
  Changed(Change::Hosts);
  return ok();
}

// A host conflicts when a record with another id has the same name and location and its scheme is
// equal or "all". A stored "all" thus blocks a new "http" host, while a stored "https" does not.
// The same id is allowed, so a host can be checked while being edited.
bool DbUtils::IsHostExist(const Host& h) const {
  int64_t id = 0;
  std::string name, location, scheme;
  {
    std::shared_lock lock(h.mu);
    id = h.Id;
    name = h.HostName;
    location = h.Location;
    scheme = h.Scheme;
  }
  for (const auto& v : db_.Hosts.Values()) {
    if (v.get() == &h) continue;
    std::shared_lock lock(v->mu);
    if (v->Id != id && v->HostName == name && v->Location == location &&
        (v->Scheme == "all" || v->Scheme == scheme)) {
      return true;
    }
  }
  return false;
}

void DbUtils::DelHost(int64_t id) {
  auto [h, found] = db_.Hosts.LoadAndDelete(id);
  if (found && stored(h)) StoreHostToJsonFile();
  if (found) Changed(Change::Hosts);
}

Result<HostPtr> DbUtils::GetHostById(int64_t id) const {
  auto [h, found] = db_.Hosts.Load(id);
  if (!found || !h) return fail(std::string(kErrHostNotParsed));
  return h;
}

Result<void> DbUtils::NewDeviceHost(const HostPtr& h) {
  if (!h || !h->Client) return fail("host is empty");
  std::lock_guard change(change_mu_);
  int64_t id = 0, client = 0;
  std::string name, location;
  {
    std::unique_lock lock(h->mu);
    if (h->Location.empty()) h->Location = "/";
    id = h->Id;
    client = h->Client->Id;
    name = h->HostName;
    location = h->Location;
  }
  for (const auto& v : db_.Hosts.Values()) {
    std::shared_lock lock(v->mu);
    if (v->Announced && v->Client && v->Client->Id == client && v->HostName == name && v->Location == location)
      return ok();
  }
  h->Flow.Reset();
  db_.Hosts.Store(id, h);
  Changed(Change::Hosts);
  return ok();
}

Result<HostPtr> DbUtils::GetInfoByHost(std::string_view host, std::string_view scheme, std::string_view uri) const {
  host = host.substr(0, host.find(':'));
  // A device's own name is served by its own announcement alone: no wildcard or stored
  // record, whoever made it, takes a device's traffic (and the device tokens it carries).
  std::string_view own = host;
  if (own.ends_with('.')) own.remove_suffix(1);
  const bool device_name = UnderDeviceHostSuffix(own, device_host_suffix_);
  const std::string lowered = lower_ascii(host);
  HostPtr best;
  size_t best_len = 0;
  for (const auto& v : db_.Hosts.Values()) {
    std::shared_lock lock(v->mu);
    if (v->IsClose) continue;
    if (v->Scheme != "all" && v->Scheme != scheme) continue;
    bool match = false;
    // host names compare without regard to case
    if (device_name) {
      match = v->Announced && v->Client && EqualFold(v->HostName, own);
    } else if (v->HostName.find('*') == std::string::npos) {
      match = EqualFold(v->HostName, host);
    } else {
      std::string bare = lower_ascii(v->HostName);
      std::erase(bare, '*');
      match = contains(lowered, bare);
    }
    if (!match) continue;
    if (device_name) {
      // and still the name of the client it leads to (its key may have changed since)
      ClientPtr client = v->Client;
      lock.unlock();
      std::string key;
      {
        std::shared_lock client_lock(client->mu);
        key = client->VerifyKey;
      }
      if (key.empty() || !EqualFold(own, key + "." + device_host_suffix_)) continue;
      lock.lock();
    }
    std::string_view location = v->Location;
    if (location.empty()) {
      // Rare (a record stored without one): fix the record itself, as "/" is what it means.
      lock.unlock();
      std::unique_lock wlock(v->mu);
      if (v->Location.empty()) v->Location = "/";
      wlock.unlock();
      lock.lock();
      location = v->Location;
    }
    if (!uri.starts_with(location)) continue;
    if (!best || location.size() > best_len) {
      best = v;
      best_len = location.size();
    }
  }
  if (!best) return fail(std::string(kErrHostNotParsed));
  return best;
}

// ---- listings ----

Page<ClientPtr> DbUtils::GetClientList(int64_t start, int64_t length, std::string_view search,
                                       std::string_view sort, std::string_view order, int64_t client_id) const {
  std::vector<ClientPtr> matches;
  for (auto& c : by_id(db_.Clients)) {
    std::shared_lock lock(c->mu);
    // A client_id of 0 lists every client; another value limits the list to that one.
    if (client_id != 0 && c->Id != client_id) continue;
    if (!search.empty() && !search_is_id(search, c->Id) && !contains(c->VerifyKey, search) &&
        !contains(c->Remark, search)) {
      continue;
    }
    lock.unlock();
    matches.push_back(std::move(c));
  }
  // Gives the value to sort by, or nothing for an unknown sort name, in which case the list stays
  // in id order.
  auto counter = [&](const ClientPtr& c) -> std::optional<int64_t> {
    auto f = c->Flow.Get();
    if (sort == "InletFlow" || sort == "Flow.InletFlow") return f.InletFlow;
    if (sort == "ExportFlow" || sort == "Flow.ExportFlow") return f.ExportFlow;
    return std::nullopt;
  };
  // Whether there is a value depends only on the sort name, so testing the first match answers for
  // the whole list.
  if (!matches.empty() && counter(matches.front())) {
    // Traffic counters can move during the sort. Reading each one once gives the comparison fixed
    // values, which std::stable_sort needs for a consistent order.
    std::vector<std::pair<int64_t, ClientPtr>> keyed;
    keyed.reserve(matches.size());
    for (auto& c : matches) keyed.emplace_back(*counter(c), std::move(c));
    const bool ascending = order == "desc";
    // The sort is stable, so clients with equal counters remain in id order.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      return ascending ? a.first < b.first : a.first > b.first;
    });
    matches.clear();
    for (auto& [k, c] : keyed) matches.push_back(std::move(c));
  }
  return page_of(std::move(matches), start, length);
}

Page<HostPtr> DbUtils::GetHost(int64_t start, int64_t length, int64_t client_id, std::string_view search) const {
  std::vector<HostPtr> matches;
  for (auto& h : by_id(db_.Hosts)) {
    std::shared_lock lock(h->mu);
    // With a client filter set, a host that has no client is left out.
    if (client_id != 0 && (!h->Client || h->Client->Id != client_id)) continue;
    if (!search.empty() && !search_is_id(search, h->Id) && !contains(h->HostName, search) &&
        !contains(h->Remark, search)) {
      continue;
    }
    lock.unlock();
    matches.push_back(std::move(h));
  }
  return page_of(std::move(matches), start, length);
}

// ---- record files ----

Result<void> DbUtils::StoreClientsToJsonFile() {
  std::lock_guard lock(client_file_mu_);
  return replace_file(db_.ClientFilePath, render(db_.Clients, secrets_.seal));
}

void DbUtils::StoreClientsSoon() {
  if (defer_client_stores_.load()) {
    clients_due_.store(true);
    return;
  }
  clients_due_.store(false);
  (void)StoreClientsToJsonFile();
}

Result<void> DbUtils::FlushClients() {
  // The mark is taken under the file's lock: a flush that took it first (the engine's
  // loop) rendered the maps after this caller's change and is waited for here, so the
  // change is on disk when this returns either way.
  std::lock_guard lock(client_file_mu_);
  if (!clients_due_.exchange(false)) return ok();
  auto s = replace_file(db_.ClientFilePath, render(db_.Clients, secrets_.seal));
  if (!s) clients_due_.store(true);
  return s;
}

void DbUtils::DeferClientStores(bool on) {
  defer_client_stores_.store(on);
  if (!on) (void)FlushClients();
}

Result<void> DbUtils::StoreTasksToJsonFile() {
  std::lock_guard lock(task_file_mu_);
  return replace_file(db_.TaskFilePath, render(db_.Tasks, secrets_.seal));
}

Result<void> DbUtils::StoreHostToJsonFile() {
  std::lock_guard lock(host_file_mu_);
  return replace_file(db_.HostFilePath, render(db_.Hosts, secrets_.seal));
}

Result<void> DbUtils::LoadClientFromJsonFile() {
  return for_each_record(db_.ClientFilePath, secrets_.open, [&](const Json& j) {
    auto c = ClientFromJson(j);
    if (!c || !valid_id((*c)->Id)) return;
    ClientPtr client = std::move(*c);
    client->Rate = make_rate(client->RateLimit);
    client->NowConn.store(0);
    db_.Clients.Store(client->Id, client);
    raise_to(db_.ClientIncreaseId, client->Id);
  });
}

Result<void> DbUtils::LoadTaskFromJsonFile() {
  return for_each_record(db_.TaskFilePath, secrets_.open, [&](const Json& j) {
    auto t = TunnelFromJson(j);
    if (!t || !valid_id((*t)->Id) || !(*t)->Client) return;
    auto [owner, found] = db_.Clients.Load((*t)->Client->Id);
    if (!found || !owner) return;
    TunnelPtr tunnel = std::move(*t);
    tunnel->Client = std::move(owner);
    db_.Tasks.Store(tunnel->Id, tunnel);
    raise_to(db_.TaskIncreaseId, tunnel->Id);
  });
}

Result<void> DbUtils::LoadHostFromJsonFile() {
  return for_each_record(db_.HostFilePath, secrets_.open, [&](const Json& j) {
    auto h = HostFromJson(j);
    if (!h || !valid_id((*h)->Id) || !(*h)->Client) return;
    auto [owner, found] = db_.Clients.Load((*h)->Client->Id);
    if (!found || !owner) return;
    HostPtr host = std::move(*h);
    host->Client = std::move(owner);
    db_.Hosts.Store(host->Id, host);
    raise_to(db_.HostIncreaseId, host->Id);
  });
}

Result<void> DbUtils::LoadAll() {
  if (auto s = LoadClientFromJsonFile(); !s) return s;
  if (auto s = LoadTaskFromJsonFile(); !s) return s;
  return LoadHostFromJsonFile();
}

}  // namespace tuv::engine
