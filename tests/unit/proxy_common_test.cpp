// The port proxies' utility library and port ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/common.hpp"

using namespace tuv;
using namespace tuv::proxy;

TEST(ProxyUtil, GetPortsAndIsPublicIP) {
  EXPECT_EQ(GetPorts("80,8000-8002,x,0,70000"), (std::vector<int>{80, 8000, 8001, 8002}));
  EXPECT_EQ(GetPorts("9-3,5-5"), (std::vector<int>{5}));
  EXPECT_TRUE(GetPorts("").empty());

  struct Case {
    const char* ip;
    bool public_ip;
  } cases[] = {
      {"172.31.0.1", false}, {"172.32.0.1", true},  {"10.1.2.3", false},     {"192.168.9.9", false},
      {"127.0.0.1", false},  {"169.254.1.1", false}, {"224.0.0.5", false},    {"8.8.8.8", true},
      {"::1", false},        {"2001:db8::1", false}, {"::ffff:8.8.4.4", true}, {"not an ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublicIP(c.ip), c.public_ip) << c.ip;

  EXPECT_EQ(BytesToNum(std::string_view("\x01\x02", 2)), 12);
  EXPECT_EQ(GetIntNoErrByStr(" 42 "), 42);
  EXPECT_EQ(GetIntNoErrByStr("4x"), 0);
  std::string buf;
  BinaryWrite(buf, {"a", "bc"});
  EXPECT_EQ(buf, std::string("\x09\x00\x00\x00" "a*#*bc*#*", 13));
}

