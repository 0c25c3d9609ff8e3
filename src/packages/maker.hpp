#pragma once
// Client packages: a zip made in memory for one device and platform, holding the daemon,
// its three scripts and configs/tvd.toml, every entry under one folder, Deflate-compressed,
// without times. Linux packages carry Unix modes (0755 for the daemon and the scripts, so
// the unpacked folder runs as it is; 0644 for the configuration); Windows ones none.
//
//   auto cli = NewTVDMaker("arm", "tuvarid");
//   if (auto s = Make(cli.get(), cfg); !s) ...;   // executable, scripts, configuration
//   auto zip = cli->Close();                       // the archive's bytes
//
// Kinds: "arm" is Linux on 64-bit ARM, "win" Windows on x86-64, anything else Linux on
// x86-64. Each step does nothing once an error is recorded; Err() is the first one.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/result.hpp"
#include "packages/embedded.hpp"

struct zip;
struct zip_source;

namespace tuv::packages {

class Clienter {
 public:
  virtual ~Clienter();
  Clienter(const Clienter&) = delete;
  Clienter& operator=(const Clienter&) = delete;

  // The executable.
  virtual Clienter& Create() = 0;
  // The platform's three scripts.
  virtual Clienter& WriteScript() = 0;
  // configs/tvd.toml.
  Clienter& WriteConfig(const TVDConfig& cfg);
  Result<void> Err() const;
  // Finishes the archive and hands over its bytes; the builder is spent afterwards.
  Result<std::string> Close();
  // The prefix and name joined as an entry path.
  std::string Prefix(std::string_view name) const;

 protected:
  explicit Clienter(std::string prefix);
  // Adds an entry whose bytes stay alive until Close (embedded data, or kept here), with
  // a Unix file mode (such as 0755) or, with 0, none.
  void Add(std::string_view name, std::string_view data, unsigned mode = 0);
  void AddOwned(std::string_view name, std::string data, unsigned mode = 0);
  // The mode of configs/tvd.toml.
  virtual unsigned config_mode() const { return 0; }
  bool failed() const { return err_.has_value(); }

 private:
  void fail_with(std::string what);
  std::string prefix_;
  zip_source* out_ = nullptr;  // the archive in memory
  ::zip* zip_ = nullptr;
  std::deque<std::string> owned_;
  std::optional<std::string> err_;
};

std::unique_ptr<Clienter> NewTVDMaker(std::string_view kind, std::string prefix);

// Create, WriteScript, WriteConfig in this order, then Err; "cli is nil" without one.
Result<void> Make(Clienter* cli, const TVDConfig& cfg);

// update.sh with its placeholder filled (the arch query of the download it makes).
std::string UpdateScript(std::string_view arch);

}  // namespace tuv::packages
