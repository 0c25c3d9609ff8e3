#pragma once
// Helpers of the engine's tests: a free port, and clients and tunnels added to a
// registry.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/registry.hpp"
#include "free_port.hpp"

namespace tuv::engine::engine_util {

// A port that is free now on 127.0.0.1 (below the ephemeral range).
inline int free_port() { return test_util::free_listen_port(); }

inline ClientPtr add_client(DbUtils& db, int64_t id, std::string key, bool status = true) {
  auto c = std::make_shared<Client>();
  c->Id = id;
  c->VerifyKey = std::move(key);
  c->Status = status;
  EXPECT_TRUE(db.NewClient(c));
  return c;
}

inline TunnelPtr add_tunnel(DbUtils& db, int64_t id, ClientPtr c, std::string mode, std::string target,
                            std::string remark = "") {
  auto t = std::make_shared<Tunnel>();
  t->Id = id;
  t->Client = std::move(c);
  t->Mode = std::move(mode);
  t->Remark = std::move(remark);
  t->Target.SetTargetStr(std::move(target));
  EXPECT_TRUE(db.NewTask(t));
  return t;
}

}  // namespace tuv::engine::engine_util
