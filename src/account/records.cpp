#include "account/records.hpp"

#include <charconv>
#include <type_traits>

namespace tuv::account {

using json = nlohmann::json;
using store::Column;

// The comma goes before each item except the first, so an empty list gives "{}" without a special
// case.
std::string IntListText(const std::vector<int64_t>& list) {
  std::string s = "{";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) s += ',';
    s += std::to_string(list[i]);
  }
  return s + "}";
}

namespace {

// Strips spaces and tabs only. A text holding just a line break therefore does not count as empty
// for the callers.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Cuts off one item per round. For "{1, 22}" the inside is "1, 22": the comma at index 1 yields
// "1", the rest " 22" is trimmed to 22, and with no further comma the loop ends. Blank text is
// accepted as an empty list, the same as "{}".
Result<std::vector<int64_t>> ParseIntList(std::string_view text) {
  std::string_view s = trim_ascii(text);
  std::vector<int64_t> out;
  if (s.empty()) return out;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return fail("not an integer list: " + std::string(text));
  s = trim_ascii(s.substr(1, s.size() - 2));
  if (s.empty()) return out;
  while (true) {
    auto comma = s.find(',');
    // Without a comma the length is npos, and substr then takes everything that is left.
    std::string_view item = trim_ascii(s.substr(0, comma));
    int64_t v = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer must be compared
    // to reject "12x". A number beyond 64 bits arrives as an error code, and the empty check
    // catches a trailing comma as in "{1,}".
    if (item.empty() || ec != std::errc() || p != item.data() + item.size()) {
      return fail("not an integer list: " + std::string(text));
    }
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// ---- JSON sub-records ----

namespace {

// Reads the JSON object of a sub-record; empty text and null read as an empty object.
Result<json> parse_object(std::string_view text, std::string_view what) {
  if (trim_ascii(text).empty()) return json::object();
  // The false argument turns exceptions off; bad text comes back as a discarded value, tested on
  // the next line.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(std::string(what) + ": invalid JSON");
  if (j.is_null()) return json::object();
  if (!j.is_object()) return fail(std::string(what) + ": not a JSON object");
  return j;
}

// A field of a sub-record: a missing or null key keeps the default; a value of another
// kind fails.
template <class T>
Result<void> get_field(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok();
  bool kind_ok;
  if constexpr (std::is_same_v<T, bool>) {
    kind_ok = it->is_boolean();
  } else if constexpr (std::is_integral_v<T>) {
    kind_ok = it->is_number_integer();
  } else {
    kind_ok = it->is_string();
  }
  if (!kind_ok) return fail(std::string("json: field ") + key + " has the wrong type");
  out = it->get<T>();
  return ok();
}

// The keys of the flat sub-records, in their JSON order.
template <class R, class F>
void visit(R& v, F&& f) {
  // The writer passes a const record and the reader a mutable one, so const is removed before the
  // types are compared. A key added here is written and read at once, since both directions use
  // this function.
  if constexpr (std::is_same_v<std::remove_const_t<R>, LastLoginInfo>) {
    f("ip", v.ip);
    f("mac", v.mac);
    f("limited_at", v.limited_at);
    f("time", v.time);
  } else {
    f("ip", v.ip);
    f("mac", v.mac);
    f("time", v.time);
    f("reset_pw", v.reset_pw);
  }
}

// j is ordered, so the keys appear in the order in which visit calls the lambda.
template <class R>
nlohmann::ordered_json flat_to_json(const R& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  visit(v, [&](const char* key, const auto& field) { j[key] = field; });
  return j;
}

template <class R>
Result<R> flat_from_json(std::string_view text, std::string_view what) {
  auto j = parse_object(text, what);
  if (!j) return fail(j.error());
  R v;
  Result<void> s = ok();
  visit(v, [&](const char* key, auto& field) {
    if (s) s = get_field(*j, key, field);
  });
  if (!s) return fail(s.error());
  return v;
}

}  // namespace

nlohmann::ordered_json ToJson(const LastLoginInfo& v) { return flat_to_json(v); }
nlohmann::ordered_json ToJson(const FirstLoginInfo& v) { return flat_to_json(v); }
// The second argument only prefixes error messages, as in "last_login_info: invalid JSON".
Result<LastLoginInfo> ParseLastLoginInfo(std::string_view text) {
  return flat_from_json<LastLoginInfo>(text, "last_login_info");
}
Result<FirstLoginInfo> ParseFirstLoginInfo(std::string_view text) {
  return flat_from_json<FirstLoginInfo>(text, "first_login_info");
}

// ips starts as an explicit array, so a limiter without ranges is written as [] and not as null.
nlohmann::ordered_json ToJson(const Limiter& v) {
  nlohmann::ordered_json ips = nlohmann::ordered_json::array();
  for (const auto& r : v.ips) ips.push_back({{"start", r.start}, {"end", r.end}});
  return {{"macs", v.macs}, {"ips", std::move(ips)}};
}

// A missing or null list stays empty, but one bad item inside a list fails the whole record.
// Skipping such items could leave a list empty, and an empty list means no limit. Addresses are
// stored as they are written; neither their format nor their letter case is checked here.
Result<Limiter> ParseLimiter(std::string_view text) {
  auto j = parse_object(text, "limiter");
  if (!j) return fail(j.error());
  Limiter v;
  if (auto it = j->find("macs"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return fail("json: field macs is not a list");
    for (const auto& m : *it) {
      if (!m.is_string()) return fail("json: field macs is not a list of strings");
      v.macs.push_back(m.get<std::string>());
    }
  }
  if (auto it = j->find("ips"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return fail("json: field ips is not a list");
    for (const auto& r : *it) {
      if (!r.is_object()) return fail("json: field ips is not a list of ranges");
      IPRange range;
      auto s = get_field(r, "start", range.start);
      if (s) s = get_field(r, "end", range.end);
      if (!s) return fail(s.error());
      v.ips.push_back(std::move(range));
    }
  }
  return v;
}

// Fields are named one by one, so a new member of User stays out of the answer until it is added
// here. Left out are password, first_login_info, tree, deleted_at, password_attempts, group_tree
// and token_epoch.
nlohmann::ordered_json ToJson(const User& u) {
  nlohmann::ordered_json j;
  j["id"] = u.id;
  j["name"] = u.name;
  j["username"] = u.username;
  j["role"] = u.role;
  j["role_id"] = u.role_id;
  j["created_at"] = u.created_at;
  j["phone"] = u.phone;
  j["email"] = u.email;
  j["enabled"] = u.enabled;
  j["type"] = u.type;
  j["pid"] = u.pid;
  j["remark"] = u.remark;
  j["last_login_info"] = ToJson(u.last_login_info);
  j["level"] = u.level;
  j["limiter"] = ToJson(u.limiter);
  j["group_id"] = u.group_id;
  j["grade"] = u.grade;
  // User holds only the group's id, so both name keys are present but empty.
  j["group_name"] = "";
  j["role_name"] = "";
  return j;
}

// ---- tables ----

namespace {

Column column(std::string name, std::string type, bool not_null, std::string default_sql) {
  Column c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.not_null = not_null;
  c.default_sql = std::move(default_sql);
  return c;
}

// The default is an SQL literal, quotes included, so a row inserted without this column reads back
// as an empty record.
Column json_column(std::string name) { return column(std::move(name), "text", false, "'{}'"); }
Column int_list_column(std::string name) { return column(std::move(name), "text", false, ""); }

}  // namespace

// Built on the first call and kept until the program ends, so references and pointers to it stay
// valid. The column wechat is declared here, but the user store neither selects nor writes it.
const store::TableDef& UsersTable() {
  static const store::TableDef t{"users",
                                 {store::IdColumn(),
                                  store::TextColumn("name"),
                                  [] {
                                    Column c = store::TextColumn("username");
                                    // The rule covers soft-deleted rows too, as they stay in the
                                    // table. That is why deleting a user renames the row, so that
                                    // the name can be used again.
                                    c.unique = true;
                                    return c;
                                  }(),
                                  column("password", "blob", false, ""),
                                  store::TextColumn("role"),
                                  store::IntColumn("role_id"),
                                  column("created_at", "datetime", true, ""),
                                  store::TextColumn("phone"),
                                  store::TextColumn("email"),
                                  column("enabled", "numeric", true, "TRUE"),
                                  json_column("wechat"),
                                  store::TextColumn("type"),
                                  store::IntColumn("pid"),
                                  store::TextColumn("remark"),
                                  json_column("last_login_info"),
                                  json_column("first_login_info"),
                                  int_list_column("tree"),
                                  store::IntColumn("level"),
                                  column("deleted_at", "datetime", false, ""),
                                  json_column("limiter"),
                                  store::IntColumn("password_attempts"),
                                  store::IntColumn("group_id"),
                                  int_list_column("group_tree"),
                                  store::IntColumn("grade"),
                                  store::IntColumn("token_epoch")}};
  return t;
}

const store::TableDef& UserGroupsTable() {
  static const store::TableDef t{"user_groups",
                                 {store::IdColumn(), store::IntColumn("pid"), store::TextColumn("name"),
                                  column("level", "smallint", true, "0"), int_list_column("tree"),
                                  store::IntColumn("sort"), store::IntColumn("child_count"),
                                  store::IntColumn("user_count"), store::IntColumn("uid"),
                                  store::TimeColumn("created_at"), store::TimeColumn("updated_at")}};
  return t;
}

// used_at may be NULL, which is how a row that has not been used is stored.
const store::TableDef& VcodesTable() {
  static const store::TableDef t{"vcodes",
                                 {store::IdColumn(), store::TextColumn("question"), store::TextColumn("answer"),
                                  store::TimeColumn("created_at"), store::TimeColumn("expires_at"),
                                  column("used_at", "datetime", false, ""), store::TextColumn("remark"),
                                  store::TextColumn("ip"), store::TextColumn("key")}};
  return t;
}

// UserStore::Migrate has its own list of the same tables, so a new table has to be added in both
// places.
void RegisterTables() {
  store::RegisterTable(UsersTable());
  store::RegisterTable(UserGroupsTable());
  store::RegisterTable(VcodesTable());
}

}  // namespace tuv::account
