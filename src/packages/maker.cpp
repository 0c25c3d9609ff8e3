#include "packages/maker.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <sstream>

namespace tuv::packages {

namespace {

constexpr std::string_view kPlaceholder = "{{DEFAULT}}";

// Reads four bytes, lowest first: 50 4b 05 06 gives 0x06054b50. The cast to uint8_t comes first
// because a negative char would set the upper bits. The caller makes sure that at + 3 is inside b.
uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// libzip keeps entry times as time_t, so a DOS time of 0 comes out as a date in 1980.
// The entries carry no time at all: time and date fields 0 in the local and central
// headers. False when the archive is not laid out as expected.
bool clear_times(std::string& zip) {
  // Size of the end record without a comment; it is looked for at the very end of the archive and
  // nowhere else.
  constexpr size_t kEnd = 22;
  if (zip.size() < kEnd || le32(zip, zip.size() - kEnd) != 0x06054b50) return false;  // no archive comment
  // The end record holds the number of entries at offset 10 and the start of the central directory
  // at offset 16.
  const size_t count = le16(zip, zip.size() - kEnd + 10);
  size_t at = le32(zip, zip.size() - kEnd + 16);
  for (size_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || le32(zip, at) != 0x02014b50) return false;
    const size_t local = le32(zip, at + 42);
    if (local + 30 > zip.size() || le32(zip, local) != 0x04034b50) return false;
    // Time and date are two bytes each and adjacent, so four zero bytes clear both: at offset 12
    // in the central header, at offset 10 in the local one.
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, '\0');
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(local + 10), 4, '\0');
    // A central header is 46 fixed bytes followed by name, extra field and comment. With a name of
    // 16 bytes and nothing else, the next header is 62 bytes on.
    at += 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
  }
  return true;
}

std::string zip_message(::zip* z) {
  return z ? zip_error_strerror(zip_get_error(z)) : "zip archive is closed";
}

constexpr unsigned kExecutable = 0755;
constexpr unsigned kPlain = 0644;

class LinuxClient : public Clienter {
 public:
  LinuxClient(std::string prefix, bool arm) : Clienter(std::move(prefix)), arm_(arm) {}
  Clienter& Create() override {
    Add("tuvarid", Embedded(arm_ ? File::DaemonLinuxArm64 : File::DaemonLinuxAmd64), kExecutable);
    return *this;
  }
  Clienter& WriteScript() override {
    Add("start.sh", Embedded(File::StartSh), kExecutable);
    Add("stop.sh", Embedded(File::StopSh), kExecutable);
    AddOwned("update.sh", UpdateScript(arm_ ? "arm" : ""), kExecutable);
    return *this;
  }
  unsigned config_mode() const override { return kPlain; }

 private:
  bool arm_;
};

class WinClient : public Clienter {
 public:
  explicit WinClient(std::string prefix) : Clienter(std::move(prefix)) {}
  Clienter& Create() override {
    Add("tuvarid.exe", Embedded(File::DaemonWindowsAmd64));
    return *this;
  }
  Clienter& WriteScript() override {
    Add("start.bat", Embedded(File::StartBat));
    Add("stop.bat", Embedded(File::StopBat));
    Add("update.bat", Embedded(File::UpdateBat));
    return *this;
  }
};

}  // namespace

std::string UpdateScript(std::string_view arch) {
  std::string s(Embedded(File::UpdateSh));
  // The search goes on behind the inserted text, so an arch that itself contained the placeholder
  // could not make this loop endless.
  for (size_t at = s.find(kPlaceholder); at != std::string::npos; at = s.find(kPlaceholder, at + arch.size()))
    s.replace(at, kPlaceholder.size(), arch);
  return s;
}

Clienter::Clienter(std::string prefix) : prefix_(std::move(prefix)) {
  zip_error_t ze;
  zip_error_init(&ze);
  out_ = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (out_) {
    // The opened archive takes over the source and gives it up when it closes; this extra
    // reference keeps the buffer until the destructor.
    zip_source_keep(out_);  // read back after zip_close
    zip_ = zip_open_from_source(out_, ZIP_TRUNCATE, &ze);
  }
  // The constructor does not throw: the error is recorded, and later calls to Add return before
  // they touch the null zip_.
  if (!zip_) fail_with(std::string("zip: ") + zip_error_strerror(&ze));
  zip_error_fini(&ze);
}

Clienter::~Clienter() {
  // Null after a successful Close, so this discards an archive that was abandoned or failed to
  // close.
  if (zip_) zip_discard(zip_);
  if (out_) zip_source_free(out_);
}

void Clienter::fail_with(std::string what) {
  if (!err_) err_ = std::move(what);
}

std::string Clienter::Prefix(std::string_view name) const {
  return prefix_.empty() ? std::string(name) : prefix_ + "/" + std::string(name);
}

void Clienter::Add(std::string_view name, std::string_view data, unsigned mode) {
  if (failed()) return;
  if (data.empty()) {
    // a slot whose build was left out of this server
    fail_with(Prefix(name) + ": not part of this build");
    return;
  }
  const std::string entry = Prefix(name);
  zip_source_t* src = zip_source_buffer(zip_, data.data(), data.size(), 0);
  if (!src) return fail_with(entry + ": " + zip_message(zip_));
  zip_int64_t idx = zip_file_add(zip_, entry.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return fail_with(entry + ": " + zip_message(zip_));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  // Deflate; a Unix mode as a regular file's st_mode in the high half of the external
  // attributes (what unzip restores), or none; the time is cleared in Close
  constexpr zip_uint32_t kRegular = 0100000;
  const bool unix_mode = mode != 0;
  const zip_uint32_t attrs = unix_mode ? (kRegular | mode) << 16 : 0;
  if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_external_attributes(zip_, i, 0, unix_mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS, attrs) != 0)
    fail_with(entry + ": " + zip_message(zip_));
}

void Clienter::AddOwned(std::string_view name, std::string data, unsigned mode) {
  if (failed()) return;
  owned_.push_back(std::move(data));
  Add(name, owned_.back(), mode);
}

Clienter& Clienter::WriteConfig(const TVDConfig& cfg) {
  if (failed()) return *this;
  std::ostringstream text;
  if (auto s = cfg.Encode(text); !s) {
    fail_with("tvd.toml: " + s.error().message());
    return *this;
  }
  AddOwned("configs/tvd.toml", std::move(text).str(), config_mode());
  return *this;
}

Result<void> Clienter::Err() const {
  if (err_) return fail(*err_);
  return ok();
}

Result<std::string> Clienter::Close() {
  if (err_) return fail(*err_);
  if (!zip_) return fail("zip archive is closed");
  // The entries are read and compressed here. On failure zip_ stays open, and the destructor
  // discards it.
  if (zip_close(zip_) != 0) {
    fail_with("zip: " + zip_message(zip_));
    return fail(*err_);
  }
  // zip_close has freed the handle; the null keeps the destructor from discarding it again and
  // makes a second Close fail.
  zip_ = nullptr;
  owned_.clear();
  std::string bytes;
  zip_stat_t st;
  if (zip_source_stat(out_, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(out_) != 0) {
    fail_with("zip: the archive cannot be read back");
    return fail(*err_);
  }
  bytes.resize(static_cast<size_t>(st.size));
  zip_int64_t n = zip_source_read(out_, bytes.data(), bytes.size());
  zip_source_close(out_);
  if (n != static_cast<zip_int64_t>(bytes.size()) || !clear_times(bytes)) {
    fail_with("zip: the archive cannot be read back");
    return fail(*err_);
  }
  return bytes;
}

std::unique_ptr<Clienter> NewTVDMaker(std::string_view kind, std::string prefix) {
  if (kind == "win") return std::make_unique<WinClient>(std::move(prefix));
  return std::make_unique<LinuxClient>(std::move(prefix), kind == "arm");
}

Result<void> Make(Clienter* cli, const TVDConfig& cfg) {
  if (!cli) return fail("cli is nil");
  cli->Create();
  cli->WriteScript();
  cli->WriteConfig(cfg);
  return cli->Err();
}

}  // namespace tuv::packages
