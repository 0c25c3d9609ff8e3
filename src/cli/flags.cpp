#include "cli/flags.hpp"

#include <charconv>
#include <limits>

namespace tuv::cli {
namespace {

bool parse_bool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return out = true, true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return out = false, true;
  return false;
}

// Integers as written in source: optional sign, then decimal, 0x.., 0o.., 0b.. or 0...
// Returns "" on success or the reason ("parse error", "value out of range").
std::string parse_int(std::string s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // A lone "0" stays decimal. Otherwise the prefix picks the base and is cut off: "0x1F" is parsed
  // as "1F" in base 16 (31), and "017" as "17" in base 8 (15).
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.erase(0, 2);
    else if (p == 'o') base = 8, s.erase(0, 2);
    else if (p == 'b') base = 2, s.erase(0, 2);
    else base = 8, s.erase(0, 1);
    // Underscores are dropped only from prefixed numbers, so "0x1_0" is 16 while "1_000" ends as a
    // parse error.
    std::erase(s, '_');
  }
  if (s.empty()) return "parse error";
  // The magnitude is read unsigned, for which from_chars takes no minus sign, so a second sign as
  // in "+-5" is a parse error.
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // This test comes before the range test because from_chars runs past all matching digits even on
  // overflow: an oversized number followed by a letter is a parse error, not out of range.
  if (ptr != s.data() + s.size()) return "parse error";
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc()) return "parse error";
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further, so -9223372036854775808 is accepted and the same number
  // without the sign is not.
  if (v > kMax + (neg ? 1 : 0)) return "value out of range";
  // Subtracting in unsigned arithmetic wraps to the right bit pattern, where negating the smallest
  // int64_t as a signed value would overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return "";
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_[std::move(name)] = Flag{target, std::move(usage), *target ? "true" : "false"};
}
void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_[std::move(name)] = Flag{target, std::move(usage), *target};
}
void FlagSet::Int(std::string name, int64_t* target, std::string usage) {
  flags_[std::move(name)] = Flag{target, std::move(usage), std::to_string(*target)};
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string zero;
    if (std::holds_alternative<std::string*>(f.target)) line += " string";
    if (std::holds_alternative<int64_t*>(f.target)) line += " int", zero = "0";
    if (std::holds_alternative<bool*>(f.target)) zero = "false";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (f.def != zero) {
      if (std::holds_alternative<std::string*>(f.target)) line += " (default \"" + f.def + "\")";
      else line += " (default " + f.def + ")";
    }
    out << line << "\n";
  }
  out << footer_;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    err << msg << "\n";
    PrintUsage(err);
    return Outcome::Error;
  };
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    // A plain word or a single "-" ends the options, and i stays on it so that it becomes the
    // first remaining word.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "-a=b=c" gives a the value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is built in only as a fallback: a program that registers "h" or "help" gets its own
      // option instead.
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (auto* b = std::get_if<bool*>(&f.target)) {
      // A boolean takes a value only after "=". In "-v false" the option is set to true and
      // "false" is the first remaining word.
      if (has_value) {
        if (!parse_bool(value, **b))
          return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      } else {
        **b = true;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next word is taken whatever it looks like, so "-n -5" passes -5.
      value = args[++i];
    }
    if (auto* sp = std::get_if<std::string*>(&f.target)) {
      **sp = value;
    } else if (auto* ip = std::get_if<int64_t*>(&f.target)) {
      int64_t v = 0;
      auto why = parse_int(value, v);
      if (!why.empty()) return fail("invalid value \"" + value + "\" for flag -" + name + ": " + why);
      **ip = v;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::Ok;
}

}  // namespace tuv::cli
