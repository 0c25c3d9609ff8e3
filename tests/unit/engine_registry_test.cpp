// The registry and its record files: the rules of new records, lookups, listings, and
// files that survive junk and crashes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/utils.hpp"
#include "engine/rate_factory.hpp"
#include "engine/registry.hpp"
#include "transport/rate.hpp"

#include "eventually.hpp"
#include "model_records_util.hpp"

using namespace tuv;
using namespace tuv::engine;
using namespace tuv::engine::records_util;
namespace fs = std::filesystem;

namespace {

// The process id keeps parallel runs apart, and removing the folder first clears what a run that
// died early may have left under the same name. The caller gets a folder that exists and is empty.
fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("tuv_engine_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Binary mode keeps the bytes as they are on disk, which the separator checks depend on. A file
// that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream closes on return, so the text is on disk before a loader
// opens it.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The folder is named after the running test, which is unique within the fixture. A failed
  // assertion here makes gtest skip the test body, so no test runs on a folder that was not
  // prepared.
  void SetUp() override {
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(db_.PrepareFolder(dir_.string()));
  }
  // gtest calls this after a failed assertion too, so the folder does not outlive the test. db_
  // still exists at this point and is destroyed afterwards.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  DbUtils db_;
};

}  // namespace

// ---- clients ----

TEST_F(RegistryTest, NewClientRules) {
  auto a = client(0, "alpha");
  a->WebUserName = "web";
  ASSERT_TRUE(db_.NewClient(a));
  // NewClient writes the id into the record passed in, so the caller can read it from its own
  // pointer.
  EXPECT_EQ(a->Id, 1);  // id 0 takes the next client id

  struct Case {
    std::string name;
    std::string vkey;
    std::string web_user;
    int64_t id;
    std::string error;  // empty = accepted
  };
  // The cases share one registry and run in order. Uniqueness is checked against clients with
  // other ids, so the fourth case, with id 1, does not collide with itself.
  const std::vector<Case> cases = {
      {"duplicate web user", "beta", "web", 0, "web login username duplicate, please reset"},
      {"duplicate key", "alpha", "", 0, "Vkey duplicate, please reset"},
      {"web user checked before key", "alpha", "web", 0, "web login username duplicate, please reset"},
      {"same id may keep its key and name", "alpha", "web", 1, ""},
      {"empty web user never collides", "gamma", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto n = client(c.id, c.vkey);
    n->WebUserName = c.web_user;
    auto st = db_.NewClient(n);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().message());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  // The refused cases leave nothing behind. The record with id 1 replaces the one already there
  // and "gamma" is new, so the count goes from 1 to 2.
  EXPECT_EQ(db_.db().Clients.Len(), 2u);
}

TEST_F(RegistryTest, NewClientDrawsKeyAndBuildsLimiter) {
  // With no key given, NewClient draws 16 characters from lower-case letters and digits.
  auto c = client(0);
  ASSERT_TRUE(db_.NewClient(c));
  ASSERT_EQ(c->VerifyKey.size(), 16u);
  for (char ch : c->VerifyKey) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) << c->VerifyKey;
  ASSERT_TRUE(c->Rate);
  // Without a RateLimit the refill step is 16 * 1024 * 1024 = 16777216, and the bucket holds two
  // steps.
  EXPECT_EQ(c->Rate->BucketAddSize(), 16777216);
  EXPECT_EQ(c->Rate->BucketSize(), 33554432);

  auto limited = client(0, "limited");
  limited->RateLimit = 64;
  ASSERT_TRUE(db_.NewClient(limited));
  // RateLimit counts in units of 1024: 64 * 1024 = 65536 per step, and twice that, 131072, for the
  // bucket.
  EXPECT_EQ(limited->Rate->BucketAddSize(), 65536);
  EXPECT_EQ(limited->Rate->BucketSize(), 131072);

  // A client that already has a limiter and a limit keeps it.
  auto keep = client(0, "keep");
  keep->RateLimit = 8;
  auto own = transport::Rate::NewRate(1);
  keep->Rate = own;
  ASSERT_TRUE(db_.NewClient(keep));
  // Comparing the pointers proves that the same limiter is kept, not that an equal one was built
  // from RateLimit 8.
  EXPECT_EQ(keep->Rate, own);

  // The limiter factory is used (and starts the refill task on the executor).
  boost::asio::io_context io;
  {
    // This registry is declared after io and lives in an inner block, so it is gone before the
    // io_context whose executor its limiters use.
    DbUtils db;
    db.SetFolder(dir_.string());
    db.SetRateFactory(StartRatesOn(io.get_executor()));
    auto started = client(0, "started");
    ASSERT_TRUE(db.NewClient(started));
    // the first refill is due a second after the task starts
    EXPECT_TRUE(test_util::run_until(io, [&] { return started->Rate->Surplus() > 0; }));
    // run_until stops at the first refill it sees, so the surplus is exactly one step and not yet
    // the full bucket.
    EXPECT_EQ(started->Rate->Surplus(), 16777216);  // one second's worth
    db.Clear();
  }
}

TEST_F(RegistryTest, ClientLookups) {
  auto a = client(0, "alpha");
  auto b = client(0, "beta");
  b->Status = false;  // disabled clients are found as well
  ASSERT_TRUE(db_.NewClient(a));
  ASSERT_TRUE(db_.NewClient(b));

  EXPECT_EQ(*db_.GetClient(2), b);
  EXPECT_EQ(db_.GetClient(9).error().message(), "未找到客户端");

  EXPECT_EQ(*db_.GetClientIdByVkey(EncryptMD5("beta")), 2);
  EXPECT_EQ(db_.GetClientIdByVkey("beta").error().message(), "未找到客户端");  // only the MD5 form
  EXPECT_FALSE(db_.GetClientIdByVkey(""));

  EXPECT_EQ(*db_.GetIdByVerifyKey("alpha", "192.0.2.7:5555"), 1);
  EXPECT_EQ(a->Addr, "192.0.2.7");
  EXPECT_EQ(*db_.GetIdByVerifyKey(EncryptMD5("beta"), "198.51.100.1"), 2);
  EXPECT_EQ(b->Addr, "198.51.100.1");
  EXPECT_EQ(db_.GetIdByVerifyKey("nobody", "1.2.3.4:1").error().message(), "not found");
  EXPECT_EQ(db_.GetIdByVerifyKey("", "1.2.3.4:1").error().message(), "not found");

  EXPECT_FALSE(db_.VerifyVkey("alpha", 2));
  EXPECT_TRUE(db_.VerifyVkey("alpha", 1));
  EXPECT_TRUE(db_.VerifyVkey("new", 2));

  db_.DelClient(1);
  EXPECT_FALSE(db_.GetClient(1));
  EXPECT_EQ(slurp(dir_ / "d.d").find("alpha"), std::string::npos);

  // the lookups above are remembered; what they remember never outlives the records
  EXPECT_EQ(db_.GetClientIdByVkey("beta").error().message(), "未找到客户端");  // still only the MD5 form
  EXPECT_EQ(db_.GetIdByVerifyKey("alpha", "192.0.2.7:1").error().message(), "not found");  // removed
  EXPECT_FALSE(db_.GetClientIdByVkey(EncryptMD5("alpha")));
  ASSERT_TRUE(db_.NewClient(client(1, "gamma")));  // the id again, with another key
  EXPECT_EQ(db_.GetIdByVerifyKey("alpha", "192.0.2.7:1").error().message(), "not found");
  EXPECT_EQ(*db_.GetIdByVerifyKey("gamma", "192.0.2.8:1"), 1);
  EXPECT_EQ(*db_.GetClientIdByVkey(EncryptMD5("gamma")), 1);
  EXPECT_EQ(*db_.GetIdByVerifyKey(EncryptMD5("beta"), "198.51.100.2"), 2);
  // a removed client's key handed to a new one: both forms find the new one
  db_.DelClient(2);
  ASSERT_TRUE(db_.NewClient(client(7, "beta")));
  EXPECT_EQ(*db_.GetClientIdByVkey(EncryptMD5("beta")), 7);
  EXPECT_EQ(*db_.GetIdByVerifyKey("beta", "198.51.100.3"), 7);
  db_.DelClient(1);  // gamma's entries go, beta's stay
  EXPECT_EQ(*db_.GetIdByVerifyKey(EncryptMD5("beta"), "198.51.100.4"), 7);
}

TEST_F(RegistryTest, ClientTunnelAndHostQuestions) {
  auto a = client(0, "alpha");
  auto b = client(0, "beta");
  ASSERT_TRUE(db_.NewClient(a));
  ASSERT_TRUE(db_.NewClient(b));
  ASSERT_TRUE(db_.NewTask(tunnel(1, a, "tcp", "", 9000)));
  ASSERT_TRUE(db_.NewTask(tunnel(2, a, "udp", "", 0)));
  ASSERT_TRUE(db_.NewTask(tunnel(3, b, "tcp", "", 9001)));
  // Tunnels are counted whatever their mode or port, so the udp tunnel with port 0 is included and
  // the answer is 2.
  EXPECT_EQ(db_.GetTunnelNum(a->Id), 2);
  EXPECT_EQ(db_.GetTunnelNum(b->Id), 1);
  // The probe has id 0 and is not added to the registry. It is compared by what it asks for,
  // within the tunnels of the given client.
  EXPECT_TRUE(db_.HasTunnel(*a, *tunnel(0, a, "tcp", "", 9000)));
  EXPECT_FALSE(db_.HasTunnel(*a, *tunnel(0, a, "tcp", "", 9001)));  // another client's port
  EXPECT_FALSE(db_.HasTunnel(*a, *tunnel(0, a, "tcp", "", 0)));     // port 0 is no port

  ASSERT_TRUE(db_.NewHost(host(1, a, "a.example.com", "/x")));
  EXPECT_TRUE(db_.HasHost(*a, *host(0, a, "a.example.com", "/x")));
  EXPECT_FALSE(db_.HasHost(*a, *host(0, a, "a.example.com", "/y")));
  // The domain and location exist, but under the other client, so the answer for this client is
  // no.
  EXPECT_FALSE(db_.HasHost(*b, *host(0, b, "a.example.com", "/x")));
}

// ---- tunnels ----

TEST_F(RegistryTest, TaskRules) {
  auto a = client(0, "alpha");
  ASSERT_TRUE(db_.NewClient(a));
  auto s = tunnel(1, a, "secret", "sesame");
  s->Flow.Add(5, 6);
  ASSERT_TRUE(db_.NewTask(s));
  EXPECT_EQ(s->Flow.Get().InletFlow, 0);  // a new task starts with an empty flow
  ASSERT_TRUE(db_.NewTask(tunnel(2, a, "p2p", "door")));
  ASSERT_TRUE(db_.NewTask(tunnel(3, a, "tcp", "plain")));
  ASSERT_TRUE(db_.NewTask(tunnel(4, a, "udp", "solo")));

  struct Case {
    std::string mode, password, error;
  };
  const std::vector<Case> cases = {
      {"secret", "sesame", "secret mode keys sesame must be unique"},
      {"p2p", "sesame", "secret mode keys sesame must be unique"},
      {"secret", "door", "secret mode keys door must be unique"},
      {"tcp", "sesame", ""},     // only the keys of secret and p2p tunnels are compared
      {"secret", "plain", ""},   // a tcp tunnel's password does not count
      {"secret", "fresh", ""},
      // A key-less secret tunnel (as older consoles made them) blocks nothing: neither
      // the next tunnel of any mode nor a second key-less one.
      {"secret", "", ""},
      {"p2p", "", ""},
      {"tcp", "", ""},
  };
  int64_t id = 10;
  for (const auto& c : cases) {
    auto st = db_.NewTask(tunnel(id++, a, c.mode, c.password));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.password;
    } else {
      ASSERT_FALSE(st) << c.password;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }

  EXPECT_EQ(db_.GetTaskByMd5Password(EncryptMD5("solo"))->Id, 4);  // any mode
  EXPECT_EQ(db_.GetTaskByMd5Password(EncryptMD5("door"))->Id, 2);
  EXPECT_EQ(db_.GetTaskByMd5Password(EncryptMD5("nothing")), nullptr);
  EXPECT_EQ(db_.GetTaskByMd5Password(""), nullptr);
  EXPECT_EQ(db_.GetTaskByMd5Password(EncryptMD5("")), nullptr);  // key-less tunnels are never found
  // a changed tunnel keeps its own key; another one may not take it
  EXPECT_FALSE(db_.SecretKeyTaken("sesame", 1));
  EXPECT_TRUE(db_.SecretKeyTaken("sesame", 99));
  // a change of mode and key is checked the same way, in one step
  auto p2p = *db_.GetTask(2);
  auto taken = db_.SetTaskKey(p2p, "secret", "sesame");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "secret mode keys sesame must be unique");
  EXPECT_EQ(p2p->Mode, "p2p");
  EXPECT_EQ(p2p->Password, "door");
  ASSERT_TRUE(db_.SetTaskKey(p2p, "secret", "door"));  // its own key
  ASSERT_TRUE(db_.SetTaskKey(p2p, "tcp", "sesame"));   // no key mode: nothing compared
  EXPECT_EQ(p2p->Mode, "tcp");

  auto changed = tunnel(3, a, "udp", "plain");
  db_.UpdateTask(changed);
  EXPECT_EQ(*db_.GetTask(3), changed);
  EXPECT_NE(slurp(dir_ / "t.d").find("\"udp\""), std::string::npos);
  db_.DelTask(3);
  EXPECT_EQ(db_.GetTask(3).error().message(), "not found");
}

// ---- hosts ----

TEST_F(RegistryTest, NewHostRules) {
  auto a = client(0, "alpha");
  auto b = client(0, "beta");
  ASSERT_TRUE(db_.NewClient(a));
  ASSERT_TRUE(db_.NewClient(b));
  ASSERT_TRUE(db_.NewHost(host(1, a, "all.example.com", "/", "all")));
  ASSERT_TRUE(db_.NewHost(host(2, a, "web.example.com", "", "http")));
  EXPECT_EQ(db_.GetHostById(2).value()->Location, "/");  // empty location is stored as "/"

  struct Case {
    std::string name, domain, location, scheme;
    bool accepted;
  };
  // The owner plays no part in the duplicate check: b's hosts collide with a's. A clash needs the
  // same domain, the same location once empty is read as "/", and a stored scheme that is equal or
  // "all". With http stored for web.example.com, https is let in as id 12 and the second http is
  // refused.
  const std::vector<Case> cases = {
      {"other client, existing scheme all", "all.example.com", "/", "https", false},
      {"empty location reads as /", "all.example.com", "", "http", false},
      {"http exists, https accepted", "web.example.com", "/", "https", true},
      {"http exists, http refused", "web.example.com", "/", "http", false},
      {"other location accepted", "all.example.com", "/api", "all", true},
  };
  int64_t id = 10;
  for (const auto& c : cases) {
    auto st = db_.NewHost(host(id++, b, c.domain, c.location, c.scheme));
    if (c.accepted) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), "host has exist") << c.name;
    }
  }
  // The same record again (same id) is not a duplicate of itself.
  EXPECT_FALSE(db_.IsHostExist(*db_.GetHostById(1).value()));

  db_.DelHost(1);
  EXPECT_EQ(db_.GetHostById(1).error().message(), "The host could not be parsed");
}

TEST_F(RegistryTest, HostMatching) {
  auto a = client(0, "alpha");
  ASSERT_TRUE(db_.NewClient(a));
  ASSERT_TRUE(db_.NewHost(host(1, a, "*.example.com", "/")));
  ASSERT_TRUE(db_.NewHost(host(2, a, "api.example.com", "/v1")));
  ASSERT_TRUE(db_.NewHost(host(3, a, "secure.test", "/", "https")));
  auto closed = host(4, a, "closed.test", "/");
  closed->IsClose = true;
  ASSERT_TRUE(db_.NewHost(closed));
  ASSERT_TRUE(db_.NewHost(host(5, a, "deep.test", "/")));
  ASSERT_TRUE(db_.NewHost(host(6, a, "deep.test", "/a/b")));
  ASSERT_TRUE(db_.NewHost(host(7, a, "deep.test", "/a")));

  struct Case {
    std::string host, scheme, uri;
    int64_t want;  // 0 = no match
  };
  const std::vector<Case> cases = {
      {"api.example.com", "http", "/v1/x", 2},
      {"api.example.com", "http", "/x", 1},
      {"api.example.com:8080", "https", "/v1", 2},  // the port is ignored
      {"API.Example.COM", "http", "/v1", 2},        // nor is the case
      {"A.EXAMPLE.COM", "http", "/", 1},
      {"a.example.com", "http", "/", 1},
      {"a.example.com.net", "http", "/", 1},  // the wildcard's rest may sit anywhere
      {"example.com", "http", "/", 0},
      {"secure.test", "https", "/", 3},
      {"secure.test", "http", "/", 0},         // scheme must agree
      {"closed.test", "http", "/", 0},         // switched off
      {"deep.test", "http", "/a/b/c", 6},      // the longest location wins
      {"deep.test", "http", "/a/x", 7},
      {"deep.test", "http", "/z", 5},
      {"unknown.test", "http", "/", 0},
  };
  for (const auto& c : cases) {
    auto got = db_.GetInfoByHost(c.host, c.scheme, c.uri);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.host << c.uri;
      EXPECT_EQ(got.error().message(), "The host could not be parsed");
    } else {
      ASSERT_TRUE(got) << c.host << c.uri;
      EXPECT_EQ((*got)->Id, c.want) << c.host << c.uri;
    }
  }
}

// A name under the device host suffix is answered by its device's announcement alone:
// stored records (a record file may hold anything) never take a device's requests.
TEST_F(RegistryTest, DeviceNamesAnswerOnlyTheDevicesAnnouncement) {
  db_.SetDeviceHostSuffix("dev.test");
  auto victim = client(0, "victim");
  auto squatter = client(0, "squatter");
  ASSERT_TRUE(db_.NewClient(victim));
  ASSERT_TRUE(db_.NewClient(squatter));
  for (auto [id, name, location] : {std::tuple{1, "victim.dev.test", "/v1"},  // longer location
                                    {2, "*.dev.test", "/"},
                                    {3, "*.test", "/"},
                                    {4, "*ctim.dev.te*", "/"},
                                    {5, "dev.test", "/"},
                                    {6, "nobody.dev.test", "/"},
                                    {7, "www.example.org", "/"}}) {
    ASSERT_TRUE(db_.NewHost(host(id, squatter, name, location)));
  }
  auto own = host(20, victim, "victim.dev.test", "/");
  own->NoStore = true;
  own->Announced = true;
  ASSERT_TRUE(db_.NewDeviceHost(own));
  // announced under a name that is no longer its client's (the key was changed)
  auto stale = host(21, squatter, "stale.dev.test", "/");
  stale->Announced = true;
  ASSERT_TRUE(db_.NewDeviceHost(stale));

  struct Case {
    std::string host, uri;
    int64_t want;  // 0 = no match
  };
  const std::vector<Case> cases = {
      {"victim.dev.test", "/v1/x", 20},
      {"VICTIM.Dev.Test:443", "/", 20},
      {"victim.dev.test.", "/", 20},
      {"nobody.dev.test", "/", 0},   // no device announced it: nobody answers
      {"dev.test", "/", 0},
      {"stale.dev.test", "/", 0},
      {"other.test", "/", 3},        // outside the suffix the stored records still serve
      {"www.example.org", "/", 7},
  };
  for (const auto& c : cases) {
    auto got = db_.GetInfoByHost(c.host, "http", c.uri);
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.host;
    } else {
      ASSERT_TRUE(got) << c.host;
      EXPECT_EQ((*got)->Id, c.want) << c.host;
    }
  }
  // the device's own host is never written to the record file
  EXPECT_EQ(slurp(dir_ / "h.d").find("\"Id\":20"), std::string::npos);
}

TEST(DeviceHostSuffix, NamesUnderIt) {
  for (auto [host, under] : {std::pair{"a.dev.test", true}, {"A.DEV.TEST", true}, {"x.y.dev.test", true},
                             {"dev.test", true}, {"adev.test", false}, {"dev.test.example", false},
                             {"test", false}, {"", false}}) {
    EXPECT_EQ(UnderDeviceHostSuffix(host, "dev.test"), under) << host;
  }
  EXPECT_FALSE(UnderDeviceHostSuffix("a.dev.test", ""));
}

// ---- listings ----

TEST_F(RegistryTest, ClientListPaging) {
  for (int i = 1; i <= 5; ++i) {
    auto c = client(0, "key" + std::to_string(i), i % 2 ? "odd" : "even");
    // Inlet falls from 99 to 95 while export rises from 1 to 5, so sorting by one gives the
    // reverse of sorting by the other. NewClient keeps these counters, whereas NewTask clears a
    // tunnel's.
    c->Flow.SetCounters(/*inlet=*/100 - i, /*exported=*/i);
    ASSERT_TRUE(db_.NewClient(c));
  }
  auto ids = [](const Page<ClientPtr>& p) {
    std::vector<int64_t> out;
    for (auto& c : p.items) out.push_back(c->Id);
    return out;
  };
  struct Case {
    std::string name;
    int64_t start, length;
    std::string search, sort, order;
    int64_t client_id;
    std::vector<int64_t> want;
    // Counts the records that pass the search and the client filter before the page is cut out, so
    // an empty page can still report 5.
    int64_t total;
  };
  // A client id of 0 means no filter, and a search has to agree with the filter when both are
  // given. For sorting, "asc" and an empty order put the largest first: inlet 99, 98, 97 gives ids
  // 1, 2, 3. "desc" puts the smallest first: export 1, 2 gives ids 1, 2.
  const std::vector<Case> cases = {
      {"page in id order", 1, 2, "", "", "", 0, {2, 3}, 5},
      {"past the end", 4, 10, "", "", "", 0, {5}, 5},
      {"start beyond all", 9, 10, "", "", "", 0, {}, 5},
      {"search by id", 0, 10, "3", "", "", 0, {3}, 1},
      {"search in key", 0, 10, "key4", "", "", 0, {4}, 1},
      {"search in remark", 0, 10, "odd", "", "", 0, {1, 3, 5}, 3},
      {"client filter", 0, 10, "", "", "", 2, {2}, 1},
      {"client filter and search disagree", 0, 10, "odd", "", "", 2, {}, 0},
      {"by inlet, largest first", 0, 3, "", "InletFlow", "asc", 0, {1, 2, 3}, 5},
      {"by export, desc means smallest first", 0, 2, "", "ExportFlow", "desc", 0, {1, 2}, 5},
      {"by export, largest first", 0, 2, "", "ExportFlow", "", 0, {5, 4}, 5},
  };
  for (const auto& c : cases) {
    auto page = db_.GetClientList(c.start, c.length, c.search, c.sort, c.order, c.client_id);
    EXPECT_EQ(ids(page), c.want) << c.name;
    EXPECT_EQ(page.total, c.total) << c.name;
  }
}

TEST_F(RegistryTest, HostListPaging) {
  auto a = client(0, "alpha");
  auto b = client(0, "beta");
  ASSERT_TRUE(db_.NewClient(a));
  ASSERT_TRUE(db_.NewClient(b));
  for (int i = 1; i <= 4; ++i) {
    // Hosts 1 and 2 belong to a, 3 and 4 to b, and host 4 alone has a remark, so each filter below
    // has a distinct answer.
    auto h = host(i, i <= 2 ? a : b, "h" + std::to_string(i) + ".test", "/");
    h->Remark = i == 4 ? "special" : "";
    ASSERT_TRUE(db_.NewHost(h));
  }
  auto ids = [](const Page<HostPtr>& p) {
    std::vector<int64_t> out;
    for (auto& h : p.items) out.push_back(h->Id);
    return out;
  };
  EXPECT_EQ(ids(db_.GetHost(0, 10, 0, "")), (std::vector<int64_t>{1, 2, 3, 4}));
  auto page = db_.GetHost(1, 1, 0, "");
  EXPECT_EQ(ids(page), (std::vector<int64_t>{2}));
  // The total covers all matching hosts, not the single one on this page.
  EXPECT_EQ(page.total, 4);
  EXPECT_EQ(ids(db_.GetHost(0, 10, b->Id, "")), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(ids(db_.GetHost(0, 10, 0, "h2.")), (std::vector<int64_t>{2}));
  EXPECT_EQ(ids(db_.GetHost(0, 10, 0, "special")), (std::vector<int64_t>{4}));
  EXPECT_EQ(ids(db_.GetHost(0, 10, 0, "3")), (std::vector<int64_t>{3}));  // id, and "h3" holds it too
  // Host 4 has the remark but belongs to b. The client filter and the search must both hold, so
  // nothing is left.
  EXPECT_EQ(ids(db_.GetHost(0, 10, a->Id, "special")), (std::vector<int64_t>{}));
}

// ---- record files ----

TEST_F(RegistryTest, RecordFilesRoundTrip) {
  auto a = client(0, "alpha", "first");
  a->RateLimit = 0;
  auto b = client(0, "beta");
  b->RateLimit = 32;
  b->MaxConn = 3;
  auto hidden = client(0, "hidden");
  hidden->NoStore = true;
  ASSERT_TRUE(db_.NewClient(a));
  ASSERT_TRUE(db_.NewClient(b));
  ASSERT_TRUE(db_.NewClient(hidden));
  b->TryTakeConn();
  b->Flow.Add(100, 200);

  auto t = tunnel(7, b, "tcp", "", 9000);
  t->Target.SetTargetStr("10.0.0.1:80\n10.0.0.2:80");
  ASSERT_TRUE(db_.NewTask(t));
  ASSERT_TRUE(db_.NewTask(tunnel(3, a, "secret", "pw")));
  auto nostore = tunnel(9, a, "tcp");
  nostore->NoStore = true;
  ASSERT_TRUE(db_.NewTask(nostore));
  ASSERT_TRUE(db_.NewHost(host(5, b, "*.example.com", "/api")));
  ASSERT_TRUE(db_.StoreClientsToJsonFile());  // the flow counters changed since

  // The format: every record followed by LF "*#*".
  std::string d = slurp(dir_ / "d.d");
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(d.substr(d.size() - 4), "\n*#*");
  EXPECT_EQ(d.find("hidden"), std::string::npos);  // NoStore clients are never written
  EXPECT_FALSE(fs::exists(dir_ / "d.d.tmp"));

  DbUtils fresh;
  fresh.SetFolder(dir_.string());
  ASSERT_TRUE(fresh.LoadAll());
  EXPECT_EQ(fresh.db().Clients.Len(), 2u);
  EXPECT_EQ(fresh.db().Tasks.Len(), 2u);
  EXPECT_EQ(fresh.db().Hosts.Len(), 1u);
  for (int64_t id : {a->Id, b->Id}) {
    auto before = db_.GetClient(id).value()->ToJson();
    auto after = fresh.GetClient(id).value()->ToJson();
    before["NowConn"] = 0;  // reset on load
    EXPECT_EQ(after, before);
  }
  auto lb = fresh.GetClient(b->Id).value();
  EXPECT_EQ(lb->NowConn.load(), 0);
  EXPECT_EQ(lb->Flow.Get().ExportFlow, 200);
  EXPECT_EQ(lb->Rate->BucketAddSize(), 32 * 1024);
  EXPECT_EQ(fresh.GetClient(a->Id).value()->Rate->BucketAddSize(), 16777216);

  auto lt = fresh.GetTask(7).value();
  EXPECT_EQ(lt->Client, lb);  // refers to the registry's own client record
  auto want = db_.GetTask(7).value()->ToJson();
  want["Client"]["NowConn"] = 0;
  EXPECT_EQ(lt->ToJson(), want);
  EXPECT_EQ(*lt->Target.GetRandomTarget(), "10.0.0.1:80");
  EXPECT_FALSE(fresh.GetTask(9));
  auto lh = fresh.GetHostById(5).value();
  EXPECT_EQ(lh->Client, lb);
  EXPECT_EQ(lh->HostName, "*.example.com");

  // The counters continue after the largest ids seen.
  EXPECT_EQ(fresh.GetClientId(), 3);  // largest stored client id was 2
  EXPECT_EQ(fresh.GetTaskId(), 8);
  EXPECT_EQ(fresh.GetHostId(), 6);
  fresh.Clear();
}

// With record secrets set, the passwords of the files are written sealed and read back
// opened; a file written without them still loads, and a value that does not open is
// cleared rather than kept.
TEST_F(RegistryTest, RecordSecretsAreSealedInTheFiles) {
  // a reversible stand-in for the database's cipher
  auto seal = [](std::string_view p) -> Result<std::string> { return "S:" + std::string(p.rbegin(), p.rend()); };
  auto open = [](std::string_view s) -> Result<std::string> {
    if (s.starts_with("bad:")) return fail("cannot open");
    if (!s.starts_with("S:")) return std::string(s);
    return std::string(s.rbegin(), s.rend() - 2);
  };
  auto c = client(0, "sealkey");
  c->Cnf.P = "proxy-pass";
  c->WebPassword = "web-pass";
  ASSERT_TRUE(db_.NewClient(c));
  db_.SetRecordSecrets({seal, open});
  ASSERT_TRUE(db_.NewTask(tunnel(1, c, "secret", "tunnel-key")));
  auto socks = tunnel(2, c, "socks5", "", 9001);
  socks->MultiAccount = model::MultiAccount{{{"u", "acct-pass"}}};
  ASSERT_TRUE(db_.NewTask(socks));
  ASSERT_TRUE(db_.StoreClientsToJsonFile());

  const std::string files = slurp(dir_ / "d.d") + slurp(dir_ / "t.d");
  for (const char* plain : {"proxy-pass", "web-pass", "tunnel-key", "acct-pass"}) {
    EXPECT_EQ(files.find(plain), std::string::npos) << plain;
  }
  EXPECT_NE(files.find("S:yek-lennut"), std::string::npos);

  DbUtils fresh;
  fresh.SetFolder(dir_.string());
  fresh.SetRecordSecrets({seal, open});
  ASSERT_TRUE(fresh.LoadAll());
  auto lc = fresh.GetClient(c->Id).value();
  EXPECT_EQ(lc->Cnf.P, "proxy-pass");
  EXPECT_EQ(lc->WebPassword, "web-pass");
  EXPECT_EQ(fresh.GetTask(1).value()->Password, "tunnel-key");
  EXPECT_EQ(fresh.GetTask(2).value()->MultiAccount->AccountMap.at("u"), "acct-pass");
  EXPECT_EQ(fresh.GetTask(2).value()->Client, lc);
  fresh.Clear();

  // a value from before (in the clear) and one sealed under another key
  std::string t = slurp(dir_ / "t.d");
  auto swap = [&t](const std::string& from, const std::string& to) { t.replace(t.find(from), from.size(), to); };
  swap("S:yek-lennut", "bad:x");
  swap("S:ssap-tcca", "acct-pass");
  spit(dir_ / "t.d", t);
  DbUtils other;
  other.SetFolder(dir_.string());
  other.SetRecordSecrets({seal, open});
  ASSERT_TRUE(other.LoadAll());
  EXPECT_EQ(other.GetTask(1).value()->Password, "");
  EXPECT_EQ(other.GetTask(2).value()->MultiAccount->AccountMap.at("u"), "acct-pass");
  other.Clear();
}

// While stores are deferred, client changes only mark the clients file; one flush writes
// them all, a flush with nothing due writes nothing, and ending the deferral writes what
// is due. Removing records that are never stored leaves every file alone.
TEST_F(RegistryTest, ClientStoresDeferredAndUnstoredRemovalsFree) {
  auto ino = [&](const char* name) {
    struct stat st {};
    return ::stat((dir_ / name).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  db_.DeferClientStores(true);
  const auto empty = ino("d.d");
  for (int64_t id = 1; id <= 50; ++id) ASSERT_TRUE(db_.NewClient(client(id, "key" + std::to_string(id))));
  db_.StoreClientsSoon();
  EXPECT_EQ(ino("d.d"), empty);
  EXPECT_TRUE(db_.ClientsDue());
  ASSERT_TRUE(db_.FlushClients());
  const auto flushed = ino("d.d");
  EXPECT_NE(flushed, empty);
  EXPECT_NE(slurp(dir_ / "d.d").find("key50"), std::string::npos);
  ASSERT_TRUE(db_.FlushClients());
  EXPECT_EQ(ino("d.d"), flushed) << "nothing due, nothing written";

  db_.DelClient(50);
  db_.DeferClientStores(false);  // writes what is due
  EXPECT_FALSE(db_.ClientsDue());
  EXPECT_EQ(slurp(dir_ / "d.d").find("key50"), std::string::npos);

  // records that are never stored: their removal writes no file
  auto owner = *db_.GetClient(1);
  auto hidden = client(60, "hidden");
  hidden->NoStore = true;
  ASSERT_TRUE(db_.NewClient(hidden));
  auto t = tunnel(7, owner, "tcp");
  t->NoStore = true;
  ASSERT_TRUE(db_.NewTask(t));
  auto h = host(8, owner, "a.example.com", "/");
  h->NoStore = true;
  ASSERT_TRUE(db_.NewHost(h));
  const auto d = ino("d.d"), td = ino("t.d"), hd = ino("h.d");
  db_.DelClient(60);
  db_.DelTask(7);
  db_.DelHost(8);
  EXPECT_EQ(ino("d.d"), d);
  EXPECT_EQ(ino("t.d"), td);
  EXPECT_EQ(ino("h.d"), hd);
  EXPECT_FALSE(db_.GetClient(60));
  EXPECT_FALSE(db_.GetTask(7));
  EXPECT_FALSE(db_.GetHostById(8));
}

TEST_F(RegistryTest, LoadingDropsOrphansAndJunk) {
  const std::string sep = "\n*#*";
  // Of these five records, 2 and 40 survive. The others are text that does not parse, an id of the
  // wrong kind and an id of 0. Each bad record is skipped by itself and the ones after it are
  // still read.
  spit(dir_ / "d.d", R"({"Id":2,"VerifyKey":"two","RateLimit":0,"NowConn":9})" + sep +
                         "not json" + sep + R"({"Id":"bad"})" + sep + R"({"Id":0,"VerifyKey":"zero"})" + sep +
                         R"({"Id":40,"VerifyKey":"forty","RateLimit":-5})" + sep);
  // A tunnel is kept when its client's id is found among the loaded clients, so clients have to be
  // loaded before tunnels and hosts. Ids 1 and 12 pass, 2 and 3 do not.
  spit(dir_ / "t.d", R"({"Id":1,"Client":{"Id":2},"Mode":"tcp"})" + sep +
                         R"({"Id":2,"Client":{"Id":99},"Mode":"tcp"})" + sep +  // client not in the file
                         R"({"Id":3,"Mode":"tcp"})" + sep +                     // no client at all
                         R"({"Id":12,"Client":{"Id":40,"VerifyKey":"stale copy"}})" + sep);
  spit(dir_ / "h.d", R"({"Id":5,"Client":{"Id":99},"Host":"x"})" + sep + R"({"Id":6,"Client":{"Id":2},"Host":"y","Scheme":"all"})");

  DbUtils db;
  db.SetFolder(dir_.string());
  // Dropped records do not make the load fail.
  ASSERT_TRUE(db.LoadAll());
  EXPECT_EQ(db.db().Clients.Keys().size(), 2u);
  auto two = db.GetClient(2).value();
  EXPECT_EQ(two->NowConn.load(), 0);
  EXPECT_EQ(two->Rate->BucketAddSize(), 16777216);  // RateLimit 0
  EXPECT_EQ(db.GetClient(40).value()->Rate->BucketAddSize(), 16777216);  // negative reads as 0
  EXPECT_TRUE(db.GetTask(1));
  EXPECT_FALSE(db.GetTask(2));
  EXPECT_FALSE(db.GetTask(3));
  EXPECT_EQ(db.GetTask(12).value()->Client->VerifyKey, "forty");  // the registry's record, not the copy
  EXPECT_FALSE(db.GetHostById(5));
  EXPECT_TRUE(db.GetHostById(6));  // the last record may lack its separator
  EXPECT_EQ(db.GetInfoByHost("y", "http", "/any").value()->Id, 6);  // no Location reads as "/"
  EXPECT_EQ(db.GetHostById(6).value()->Location, "/");
  // The surviving ids set the counters: client 40 gives 41, tunnel 12 gives 13 and host 6 gives 7.
  EXPECT_EQ(db.GetClientId(), 41);
  EXPECT_EQ(db.GetTaskId(), 13);  // dropped records do not raise the counter
  EXPECT_EQ(db.GetHostId(), 7);

  // A file that cannot be read stops the load.
  DbUtils missing;
  missing.SetFolder((dir_ / "nowhere").string());
  EXPECT_FALSE(missing.LoadAll());
}

TEST_F(RegistryTest, SaveNeverDamagesTheExistingFile) {
  auto a = client(0, "alpha");
  ASSERT_TRUE(db_.NewClient(a));
  // NewClient has already saved by itself, so the file can be read without a store call.
  const std::string good = slurp(dir_ / "d.d");
  ASSERT_NE(good.find("alpha"), std::string::npos);

  // A leftover temporary file from an interrupted save is simply overwritten.
  spit(dir_ / "d.d.tmp", "half a record {\"Id\":");
  ASSERT_TRUE(db_.NewClient(client(0, "beta")));
  std::string two = slurp(dir_ / "d.d");
  EXPECT_NE(two.find("beta"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "d.d.tmp"));

  // The temporary file cannot be created: the save is abandoned, the file stays whole.
  fs::create_directory(dir_ / "d.d.tmp");
  auto gamma = client(0, "gamma");
  // NewClient reports success even though its save failed. A caller that must know whether the
  // data is on disk has to look at the result of StoreClientsToJsonFile.
  ASSERT_TRUE(db_.NewClient(gamma));  // the change itself still happens in memory
  EXPECT_TRUE(db_.GetClient(gamma->Id));
  EXPECT_FALSE(db_.StoreClientsToJsonFile());
  // The file still holds exactly alpha and beta, byte for byte, without gamma.
  EXPECT_EQ(slurp(dir_ / "d.d"), two);
  // With the folder gone the temporary file can be created again, which the later saves need.
  fs::remove(dir_ / "d.d.tmp");

  // The rename target cannot be replaced (it is a non-empty folder): old content stays
  // readable elsewhere and nothing is half written.
  DbUtils other;
  other.SetFolder((dir_ / "sub").string());
  fs::create_directories(dir_ / "sub" / "d.d" / "x");
  // As with gamma, the client is accepted in memory while its save cannot complete.
  ASSERT_TRUE(other.NewClient(client(0, "delta")));
  EXPECT_FALSE(other.StoreClientsToJsonFile());
  EXPECT_TRUE(fs::is_directory(dir_ / "sub" / "d.d"));

  // Once saving works again, the file holds every record.
  ASSERT_TRUE(db_.StoreClientsToJsonFile());
  DbUtils fresh;
  fresh.SetFolder(dir_.string());
  ASSERT_TRUE(fresh.LoadClientFromJsonFile());
  // alpha, beta and gamma: the client whose save had failed stayed in memory and is written by the
  // next save that works.
  EXPECT_EQ(fresh.db().Clients.Len(), 3u);

  // A record whose JSON cannot be made (text that is not UTF-8) is left out, not the file.
  ASSERT_TRUE(db_.NewClient(client(0, "broken", "\xff\xfe")));
  DbUtils again;
  again.SetFolder(dir_.string());
  ASSERT_TRUE(again.LoadClientFromJsonFile());
  // Four clients are in memory, but the one with the bad remark is skipped in writing, so three
  // come back.
  EXPECT_EQ(again.db().Clients.Len(), 3u);
}

TEST_F(RegistryTest, ConcurrentUseKeepsKeysUniqueAndCountsExact) {
  constexpr int kThreads = 8;
  auto shared = client(0, "shared-owner");
  ASSERT_TRUE(db_.NewClient(shared));
  auto t = tunnel(1, shared, "tcp");
  t->Target.SetTargetStr("a:1\nb:2");
  ASSERT_TRUE(db_.NewTask(t));

  std::atomic<int> accepted{0};
  std::atomic<int> picked_a{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (db_.NewClient(client(0, "contested"))) accepted.fetch_add(1);
      for (int k = 0; k < 1000; ++k) {
        shared->Flow.Add(1, 2);
        if (*t->Target.GetRandomTarget() == "a:1") picked_a.fetch_add(1);
        if (shared->TryTakeConn()) shared->ReleaseConn();
      }
      (void)db_.GetInfoByHost("x.test", "http", "/");
      (void)db_.GetClientList(0, 10, "", "", "", 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 1);  // one key, one client
  auto f = shared->Flow.Get();
  EXPECT_EQ(f.InletFlow, kThreads * 1000);
  EXPECT_EQ(f.ExportFlow, kThreads * 2000);
  EXPECT_EQ(picked_a.load(), kThreads * 500);  // the round robin alternates exactly
  EXPECT_EQ(shared->NowConn.load(), 0);
}
