#pragma once
// The engine keeps the model's records (model/records.hpp) under their own names.

#include "model/records.hpp"

namespace tuv::engine {

using model::Client;
using model::ClientConfig;
using model::ClientFromJson;
using model::ClientPtr;
using model::Flow;
using model::Health;
using model::Host;
using model::HostFromJson;
using model::HostPtr;
using model::Json;
using model::kErrAllTargetsOffline;
using model::MultiAccount;
using model::RatePtr;
using model::Target;
using model::Tunnel;
using model::TunnelFromJson;
using model::TunnelPtr;

}  // namespace tuv::engine
