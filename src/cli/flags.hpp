#pragma once
// Command-line options in the single-dash style: -name, -name=value, -name value
// (not for flags), a double dash accepted too; parsing stops at the first word that is
// not an option or after "--".

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace tuv::cli {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);

  // Parses args (without the program name). Help and errors print their text and the
  // option list to err.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  // Words left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  void PrintUsage(std::ostream& out) const;
  // Text printed after the option list (commands, examples).
  void Footer(std::string text) { footer_ = std::move(text); }

 private:
  struct Flag {
    std::variant<bool*, std::string*, int64_t*> target;
    std::string usage;
    std::string def;  // default as text, for the option list
  };
  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name, as listed
  std::vector<std::string> rest_;
  std::string footer_;
};

}  // namespace tuv::cli
