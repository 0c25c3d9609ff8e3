#pragma once
// Private network groups: named sets of at most 5 devices meant to share one virtual
// network, kept in the tables groups and p2ps. Membership is only stored; devices are
// not told about it here.
//
// Every operation runs its statements on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "store/pager.hpp"
#include "store/records.hpp"
#include "store/repo.hpp"
#include "store/store.hpp"
#include "store/uniqueid.hpp"
#include "domain/reason.hpp"

namespace tuv::manage::pnet {


// Group ids: "pg" and 5 characters (more after collisions), never reused.
inline constexpr std::string_view kGroupPrefix = "pg";
inline constexpr int kGroupIDLength = 5;
// Devices one SetP2P may name.
inline constexpr size_t kMaxGroupDevices = 5;
// Members read per group.
inline constexpr int64_t kMemberPage = 999;
// Longest text a group field or a group id in a body may hold, in bytes.
inline constexpr size_t kMaxFieldBytes = 255;

struct FindGroupInput {
  store::PagerFilter pager;
  // accepted, not applied
  std::string Gateway;
  std::string Name;
  std::string Username;
};

struct AddGroupInput {
  std::string Gateway;
  std::string Name;
  std::string Username;
  Result<void> Validate() const;
};

struct FindP2PInput {
  store::PagerFilter pager;
  std::string GroupID;
};

struct SetP2PInput {
  std::string GroupID;
  std::vector<int64_t> DeviceIDs;
  Result<void> Validate() const;
};

template <class T>
struct Paged {
  std::vector<T> items;
  int64_t total = 0;
};

struct SetP2PResult {
  std::vector<int64_t> removed;
  std::vector<int64_t> added;
};

class Core {
 public:
  explicit Core(store::Storer storer);

  // One page of groups, newest first, each with its members (nodes stay unset when
  // they cannot be read).
  asio::awaitable<Result<Paged<store::Group>>> FindGroups(FindGroupInput in);
  asio::awaitable<Result<store::Group>> AddGroup(AddGroupInput in);
  // The deleted group as read back (empty when no group had the id). Its members stay.
  asio::awaitable<Result<store::Group>> DelGroup(std::string id);
  // One page of member rows, newest first, of one group when GroupID is set.
  asio::awaitable<Result<Paged<store::P2P>>> FindP2Ps(FindP2PInput in);
  // Makes the group's members the wished devices: members not wished are removed,
  // wished devices not yet members added. Not rolled back when a step fails.
  asio::awaitable<Result<SetP2PResult>> SetP2P(SetP2PInput in);

  store::Storer& storer() { return storer_; }

 private:
  store::Storer storer_;
};

// Builds the group core on the database (its tables migrated when automatic migration
// is on).
Result<std::shared_ptr<Core>> NewPnetCore(store::DB db);

}  // namespace tuv::manage::pnet
