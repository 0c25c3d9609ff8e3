#include "model/records.hpp"

#include <algorithm>

#include <exception>
#include <stdexcept>

#include "transport/rate.hpp"

namespace tuv::model {

namespace {

// Copies j[key] into out when the key is there and not null. A value of the wrong kind
// throws nlohmann's type_error, which the *FromJson entry points turn into an error.
template <class T>
void get(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing or null key leaves out untouched, so the default set in the record's declaration
  // survives.
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}

// Chosen over the general template for optional fields, because there null carries a meaning: a
// missing or null key clears the field, while an empty list or map stays set but empty.
template <class T>
void get(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  out = it->template get<T>();
}

// Writes an unset value as null and an empty container as [] or {}, so the two states stay
// distinct when the optional overload of get reads them back.
template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Result<void> need_object(const Json& j, const char* what) {
  if (!j.is_object()) return fail(std::string(what) + " is not a JSON object");
  return ok();
}

// Runs a decoding step, turning a type mismatch into an error value.
template <class F>
Result<void> guarded(F&& f) {
  try {
    f();
    return ok();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Splits at '\n' and drops nothing: n newlines give n + 1 entries. "a\nb" gives {"a", "b"}, and an
// empty text gives one empty entry rather than an empty list.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

void health_to_json(const Health& h, Json& j) {
  j["HealthCheckTimeout"] = h.HealthCheckTimeout;
  j["HealthMaxFail"] = h.HealthMaxFail;
  j["HealthCheckInterval"] = h.HealthCheckInterval;
  j["HealthNextTime"] = h.HealthNextTime;
  j["HealthMap"] = opt_json(h.HealthMap);
  j["HttpHealthUrl"] = h.HttpHealthUrl;
  j["HealthRemoveArr"] = opt_json(h.HealthRemoveArr);
  j["HealthCheckType"] = h.HealthCheckType;
  j["HealthCheckTarget"] = h.HealthCheckTarget;
}

void health_from_json(const Json& j, Health& h) {
  get(j, "HealthCheckTimeout", h.HealthCheckTimeout);
  get(j, "HealthMaxFail", h.HealthMaxFail);
  get(j, "HealthCheckInterval", h.HealthCheckInterval);
  get(j, "HealthNextTime", h.HealthNextTime);
  get(j, "HealthMap", h.HealthMap);
  get(j, "HttpHealthUrl", h.HttpHealthUrl);
  get(j, "HealthRemoveArr", h.HealthRemoveArr);
  get(j, "HealthCheckType", h.HealthCheckType);
  get(j, "HealthCheckTarget", h.HealthCheckTarget);
}

}  // namespace

// ---- Flow ----

void Flow::Add(int64_t in, int64_t out) {
  std::unique_lock lock(mu_);
  c_.InletFlow += in;
  c_.ExportFlow += out;
}

// Returns a copy taken under one lock, so the three numbers belong together even while Add runs on
// another thread.
Flow::Counts Flow::Get() const {
  std::shared_lock lock(mu_);
  return c_;
}

void Flow::Set(const Counts& c) {
  std::unique_lock lock(mu_);
  c_ = c;
}

// Leaves FlowLimit as it is, unlike Set, which replaces the limit along with both counters.
void Flow::SetCounters(int64_t inlet, int64_t exported) {
  std::unique_lock lock(mu_);
  c_.InletFlow = inlet;
  c_.ExportFlow = exported;
}

void Flow::SetLimit(int64_t mib) {
  std::unique_lock lock(mu_);
  c_.FlowLimit = mib;
}

Json Flow::ToJson() const {
  // Get takes and releases the lock itself; holding mu_ here as well would lock it twice on the
  // same thread.
  Counts c = Get();
  Json j = Json::object();
  j["ExportFlow"] = c.ExportFlow;
  j["InletFlow"] = c.InletFlow;
  j["FlowLimit"] = c.FlowLimit;
  return j;
}

Result<void> Flow::FromJson(const Json& j) {
  if (j.is_null()) return ok();
  if (auto s = need_object(j, "Flow"); !s) return s;
  Counts c;
  auto s = guarded([&] {
    get(j, "ExportFlow", c.ExportFlow);
    get(j, "InletFlow", c.InletFlow);
    get(j, "FlowLimit", c.FlowLimit);
  });
  if (!s) return s;
  Set(c);
  return ok();
}

// ---- Target ----

void Target::ensure_arr_locked() {
  // The caller must hold mu_ exclusively, since this may store the list. A list that is set but
  // empty is kept: it can mean that health reports took out the last target.
  if (!target_arr_) target_arr_ = split_lines(target_str_);
}

Result<std::string> Target::GetRandomTarget() {
  // Exclusive although it looks like a read: the call may derive the list and also moves
  // now_index_.
  std::unique_lock lock(mu_);
  ensure_arr_locked();
  const auto& arr = *target_arr_;
  if (arr.empty()) return fail(std::string(kErrAllTargetsOffline));
  if (arr.size() == 1) return arr.front();
  // With three entries the index goes -1, 0, 1, 2, 0. The size is cast to signed because -1
  // compared with an unsigned size would become a huge number. Testing with >= also covers a list
  // that shrank since the last choice: index 2 with two entries left restarts at 0.
  if (now_index_ >= static_cast<int64_t>(arr.size()) - 1) {
    now_index_ = 0;
  } else {
    ++now_index_;
  }
  return arr[static_cast<size_t>(now_index_)];
}

std::string Target::TargetStr() const {
  std::shared_lock lock(mu_);
  return target_str_;
}

void Target::SetTargetStr(std::string s) {
  std::unique_lock lock(mu_);
  target_str_ = std::move(s);
  // Dropping the derived list makes the next choice split the new text; otherwise the old
  // addresses would stay in use. Resetting the index makes that choice start at the first entry.
  target_arr_.reset();
  now_index_ = -1;
}

std::vector<std::string> Target::TargetArr() const {
  std::shared_lock lock(mu_);
  if (target_arr_) return *target_arr_;
  // Only a shared lock is held here, so the split result is returned without being stored.
  return split_lines(target_str_);
}

namespace {
// Removes one occurrence at most, so an address listed twice keeps its other entry. An absent
// address is no error.
void erase_first(std::vector<std::string>& v, const std::string& t) {
  if (auto it = std::find(v.begin(), v.end(), t); it != v.end()) v.erase(it);
}
}  // namespace

void Target::MarkUnhealthy(const std::string& t, std::optional<std::vector<std::string>>& removed) {
  std::unique_lock lock(mu_);
  // An empty list is split again only while removed is empty too. With "a\nb", reports for a and
  // then b leave the list empty and removed as {a, b}; a further report must not bring both
  // addresses back.
  if (!target_arr_ || (target_arr_->empty() && (!removed || removed->empty()))) target_arr_ = split_lines(target_str_);
  erase_first(*target_arr_, t);
  if (!removed) removed.emplace();
  removed->push_back(t);
}

void Target::MarkHealthy(const std::string& t, std::optional<std::vector<std::string>>& removed) {
  // Looks at removed before taking mu_, because that list is guarded by the record's lock and not
  // by this one.
  if (!removed || std::find(removed->begin(), removed->end(), t) == removed->end()) return;
  std::unique_lock lock(mu_);
  ensure_arr_locked();
  if (std::find(target_arr_->begin(), target_arr_->end(), t) != target_arr_->end()) return;
  // The address returns at the end of the list, not at its former place, so the round robin order
  // can change after a recovery.
  target_arr_->push_back(t);
  erase_first(*removed, t);
}

void Target::SetTargetArr(std::vector<std::string> arr) {
  std::unique_lock lock(mu_);
  // now_index_ is kept; GetRandomTarget wraps to 0 when it no longer fits the new list.
  target_arr_ = std::move(arr);
}

bool Target::LocalProxy() const {
  std::shared_lock lock(mu_);
  return local_proxy_;
}

void Target::SetLocalProxy(bool v) {
  std::unique_lock lock(mu_);
  local_proxy_ = v;
}

Json Target::ToJson() const {
  std::shared_lock lock(mu_);
  Json j = Json::object();
  j["TargetStr"] = target_str_;
  j["TargetArr"] = opt_json(target_arr_);
  j["LocalProxy"] = local_proxy_;
  return j;
}

Result<void> Target::FromJson(const Json& j) {
  if (j.is_null()) return ok();
  if (auto s = need_object(j, "Target"); !s) return s;
  std::string str;
  std::optional<std::vector<std::string>> arr;
  bool local = false;
  auto s = guarded([&] {
    get(j, "TargetStr", str);
    get(j, "TargetArr", arr);
    get(j, "LocalProxy", local);
  });
  if (!s) return s;
  std::unique_lock lock(mu_);
  target_str_ = std::move(str);
  target_arr_ = std::move(arr);
  local_proxy_ = local;
  now_index_ = -1;
  return ok();
}

// ---- Client ----

bool Client::TryTakeConn() {
  int64_t max = 0;
  {
    std::shared_lock lock(mu);
    max = MaxConn;
  }
  int32_t now = NowConn.load();
  for (;;) {
    if (max != 0 && now >= max) return false;
    if (NowConn.compare_exchange_weak(now, now + 1)) {
      ConnsServed.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
}

Json Client::ToJson() const {
  std::shared_lock lock(mu);
  Json j = Json::object();
  j["Cnf"] = Json{{"U", Cnf.U}, {"P", Cnf.P}, {"Compress", Cnf.Compress}, {"Crypt", Cnf.Crypt}};
  j["Id"] = Id;
  j["VerifyKey"] = VerifyKey;
  j["VkeyMD5"] = VkeyMD5;
  j["Addr"] = Addr;
  j["Remark"] = Remark;
  j["Status"] = Status;
  j["IsConnect"] = IsConnect;
  j["RateLimit"] = RateLimit;
  j["Flow"] = Flow.ToJson();
  // Written for information only: ClientFromJson does not read this key back.
  j["Rate"] = Rate ? Json{{"NowRate", Rate->NowRate()}} : Json(nullptr);
  j["NoStore"] = NoStore;
  j["NoDisplay"] = NoDisplay;
  j["MaxConn"] = MaxConn;
  j["NowConn"] = NowConn.load();
  j["WebUserName"] = WebUserName;
  j["WebPassword"] = WebPassword;
  j["ConfigConnAllow"] = ConfigConnAllow;
  j["MaxTunnelNum"] = MaxTunnelNum;
  j["Version"] = Version;
  return j;
}

Result<ClientPtr> ClientFromJson(const Json& j) {
  if (auto s = need_object(j, "client"); !s) return std::unexpected(s.error());
  auto c = std::make_shared<Client>();
  int32_t now_conn = 0;
  auto s = guarded([&] {
    if (auto it = j.find("Cnf"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw std::invalid_argument("Cnf is not a JSON object");
      get(*it, "U", c->Cnf.U);
      get(*it, "P", c->Cnf.P);
      get(*it, "Compress", c->Cnf.Compress);
      get(*it, "Crypt", c->Cnf.Crypt);
    }
    get(j, "Id", c->Id);
    get(j, "VerifyKey", c->VerifyKey);
    get(j, "VkeyMD5", c->VkeyMD5);
    get(j, "Addr", c->Addr);
    get(j, "Remark", c->Remark);
    get(j, "Status", c->Status);
    get(j, "IsConnect", c->IsConnect);
    get(j, "RateLimit", c->RateLimit);
    get(j, "NoStore", c->NoStore);
    get(j, "NoDisplay", c->NoDisplay);
    get(j, "MaxConn", c->MaxConn);
    get(j, "NowConn", now_conn);
    get(j, "WebUserName", c->WebUserName);
    get(j, "WebPassword", c->WebPassword);
    get(j, "ConfigConnAllow", c->ConfigConnAllow);
    get(j, "MaxTunnelNum", c->MaxTunnelNum);
    get(j, "Version", c->Version);
  });
  if (!s) return std::unexpected(s.error());
  // NowConn is atomic, so get cannot fill it directly; the number is decoded into a plain integer
  // first.
  c->NowConn.store(now_conn);
  // Null needs no test here because Flow::FromJson accepts it and keeps the zero counters.
  if (auto it = j.find("Flow"); it != j.end()) {
    if (auto fs = c->Flow.FromJson(*it); !fs) return std::unexpected(fs.error());
  }
  return c;
}

// ---- Tunnel ----

Json Tunnel::ToJson() const {
  std::shared_lock lock(mu);
  Json j = Json::object();
  j["Id"] = Id;
  j["Port"] = Port;
  j["PortRange"] = PortRange;
  j["ServerIp"] = ServerIp;
  j["Mode"] = Mode;
  j["Status"] = Status;
  j["RunStatus"] = RunStatus;
  j["Client"] = Client ? Client->ToJson() : Json(nullptr);
  j["Ports"] = Ports;
  j["Flow"] = Flow.ToJson();
  j["Password"] = Password;
  j["Remark"] = Remark;
  j["TargetAddr"] = TargetAddr;
  j["NoStore"] = NoStore;
  j["LocalPath"] = LocalPath;
  j["StripPre"] = StripPre;
  j["Target"] = Target.ToJson();
  j["MultiAccount"] = MultiAccount ? Json{{"AccountMap", MultiAccount->AccountMap}} : Json(nullptr);
  health_to_json(Health, j);
  return j;
}

Result<TunnelPtr> TunnelFromJson(const Json& j) {
  if (auto s = need_object(j, "tunnel"); !s) return std::unexpected(s.error());
  auto t = std::make_shared<Tunnel>();
  auto s = guarded([&] {
    get(j, "Id", t->Id);
    get(j, "Port", t->Port);
    get(j, "PortRange", t->PortRange);
    get(j, "ServerIp", t->ServerIp);
    get(j, "Mode", t->Mode);
    get(j, "Status", t->Status);
    get(j, "RunStatus", t->RunStatus);
    get(j, "Ports", t->Ports);
    get(j, "Password", t->Password);
    get(j, "Remark", t->Remark);
    get(j, "TargetAddr", t->TargetAddr);
    get(j, "NoStore", t->NoStore);
    get(j, "LocalPath", t->LocalPath);
    get(j, "StripPre", t->StripPre);
    if (auto it = j.find("MultiAccount"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw std::invalid_argument("MultiAccount is not a JSON object");
      // Filled apart and then moved in, so the optional stays unset when the key is missing or
      // null.
      model::MultiAccount m;
      get(*it, "AccountMap", m.AccountMap);
      t->MultiAccount = std::move(m);
    }
    // Receives the tunnel's own object, not a nested one, because health_to_json writes these keys
    // beside the tunnel's other fields.
    health_from_json(j, t->Health);
  });
  if (!s) return std::unexpected(s.error());
  // Null must be skipped here, since ClientFromJson rejects whatever is not an object; the tunnel
  // then has an empty client pointer, which ToJson writes as null again.
  if (auto it = j.find("Client"); it != j.end() && !it->is_null()) {
    auto c = ClientFromJson(*it);
    if (!c) return std::unexpected(c.error());
    t->Client = std::move(*c);
  }
  if (auto it = j.find("Flow"); it != j.end()) {
    if (auto fs = t->Flow.FromJson(*it); !fs) return std::unexpected(fs.error());
  }
  if (auto it = j.find("Target"); it != j.end()) {
    if (auto ts = t->Target.FromJson(*it); !ts) return std::unexpected(ts.error());
  }
  return t;
}

// ---- Host ----

Json Host::ToJson() const {
  std::shared_lock lock(mu);
  Json j = Json::object();
  j["Id"] = Id;
  j["Host"] = HostName;
  j["HeaderChange"] = HeaderChange;
  j["HostChange"] = HostChange;
  j["Location"] = Location;
  j["Remark"] = Remark;
  j["Scheme"] = Scheme;
  j["CertFilePath"] = CertFilePath;
  j["KeyFilePath"] = KeyFilePath;
  j["NoStore"] = NoStore;
  j["IsClose"] = IsClose;
  j["Flow"] = Flow.ToJson();
  j["Client"] = Client ? Client->ToJson() : Json(nullptr);
  j["Target"] = Target.ToJson();
  return j;
}

Result<HostPtr> HostFromJson(const Json& j) {
  if (auto s = need_object(j, "host"); !s) return std::unexpected(s.error());
  auto h = std::make_shared<Host>();
  auto s = guarded([&] {
    get(j, "Id", h->Id);
    get(j, "Host", h->HostName);
    get(j, "HeaderChange", h->HeaderChange);
    get(j, "HostChange", h->HostChange);
    get(j, "Location", h->Location);
    get(j, "Remark", h->Remark);
    get(j, "Scheme", h->Scheme);
    get(j, "CertFilePath", h->CertFilePath);
    get(j, "KeyFilePath", h->KeyFilePath);
    get(j, "NoStore", h->NoStore);
    get(j, "IsClose", h->IsClose);
  });
  if (!s) return std::unexpected(s.error());
  // As with tunnels, a missing or null client leaves the pointer empty, while a malformed one
  // fails the whole host.
  if (auto it = j.find("Client"); it != j.end() && !it->is_null()) {
    auto c = ClientFromJson(*it);
    if (!c) return std::unexpected(c.error());
    h->Client = std::move(*c);
  }
  if (auto it = j.find("Flow"); it != j.end()) {
    if (auto fs = h->Flow.FromJson(*it); !fs) return std::unexpected(fs.error());
  }
  if (auto it = j.find("Target"); it != j.end()) {
    if (auto ts = h->Target.FromJson(*it); !ts) return std::unexpected(ts.error());
  }
  return h;
}

}  // namespace tuv::model
