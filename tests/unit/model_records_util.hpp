#pragma once
// Builders of the engine's records for the tests: a client, a tunnel and a host with the
// fields the tests set most.

#include <memory>
#include <string>

#include "engine/records.hpp"

namespace tuv::engine::records_util {

inline ClientPtr client(int64_t id, std::string vkey = "", std::string remark = "") {
  auto c = std::make_shared<Client>();
  c->Id = id;
  c->VerifyKey = std::move(vkey);
  c->Remark = std::move(remark);
  return c;
}

inline TunnelPtr tunnel(int64_t id, ClientPtr owner, std::string mode = "tcp", std::string password = "", int64_t port = 0) {
  auto t = std::make_shared<Tunnel>();
  t->Id = id;
  t->Client = std::move(owner);
  t->Mode = std::move(mode);
  t->Password = std::move(password);
  t->Port = port;
  return t;
}

inline HostPtr host(int64_t id, ClientPtr owner, std::string name, std::string location, std::string scheme = "all") {
  auto h = std::make_shared<Host>();
  h->Id = id;
  h->Client = std::move(owner);
  h->HostName = std::move(name);
  h->Location = std::move(location);
  h->Scheme = std::move(scheme);
  return h;
}

}  // namespace tuv::engine::records_util
