#pragma once
// Downloads of the daemon, both without login so that a device or a script can fetch them:
//
//   GET /v1/client?system=&arch=      the bare executable: system "win" the Windows one,
//                                     else arch "arm" the Linux ARM one, else Linux x86-64
//   GET /v1/client/:id/zip?key=&system=&arch=&ticket=
//                                     the device's package (packages/maker.hpp) when key
//                                     is its download key of the day; its web password
//                                     is the one the ticket names, or a fresh one
//                                     without a ticket (packages/passwords.hpp)
//   GET /v1/devices/:id/package-key   (login) that key, for the console's package links,
//                                     with a new password and its ticket: {"key": "...",
//                                     "date": "YYYY/MM/DD", "password": "...", "ticket": "..."}
//
// Both downloads are answered with ranges and conditional requests (web/download.hpp).

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "domain/caller.hpp"
#include "domain/reason.hpp"
#include "packages/passwords.hpp"
#include "store/records.hpp"
#include "web/setup.hpp"

namespace tuv::packages {

namespace asio = boost::asio;

struct ClientDownloads {
  // The device row by id; its failure is answered as it is ("ErrStore").
  std::function<asio::awaitable<Result<store::Device>>(int64_t id)> device;
  // The device row by id when the caller may manage it (another account's device
  // answers as a missing one does).
  std::function<asio::awaitable<Result<store::Device>>(domain::Caller caller, int64_t id)> owned_device;
  int64_t bridge_port = 0;        // written into packages with the request's host
  std::string conn_type;
  // the daemon's console passwords in packages, one per package
  std::shared_ptr<PackagePasswords> passwords = std::make_shared<PackagePasswords>();
  std::string host_suffix;        // the device host suffix
  std::time_t built = 0;          // Last-Modified of the bare executables
};

// The download key of a device on the server's local calendar day of `now`: the hex MD5
// of "<id>-<verify key>-<YYYY/MM/DD>".
std::string DownloadKey(int64_t id, const std::string& verify_key, std::time_t now);

// The package's file name: tuvarid_<system>_<arch>_id<id>_<remark>.zip with every space
// made "_" (and characters that would break the header made "_" as well).
std::string PackageName(const std::string& system, const std::string& arch, int64_t id, const std::string& remark);

void InstallClientDownloads(web::RouteSetup& setup, std::shared_ptr<const ClientDownloads> d);

}  // namespace tuv::packages
