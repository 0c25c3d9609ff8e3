#pragma once
// The account a request acts for, as its login token names it, and what it may reach.
//
// Accounts of level 1 and 2 see and manage every device and the server-wide settings.
// Any other account (level 3 and above, and level 0) sees and manages only the devices
// it created, and through them their tunnels, hosts, terminals, command channel, page
// and packages. A device nobody created through the API (owner 0, e.g. one loaded from
// the record files) belongs to levels 1 and 2 only.

#include <cstdint>

namespace tuv::domain {

struct Caller {
  int64_t uid = 0;
  int64_t level = 0;

  bool ManagesAll() const { return level == 1 || level == 2; }
  // Whether the caller may see and manage a device whose creator is owner.
  bool Manages(int64_t owner) const { return ManagesAll() || (uid > 0 && owner == uid); }
};

}  // namespace tuv::domain
