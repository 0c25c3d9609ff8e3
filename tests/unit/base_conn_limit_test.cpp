#include <gtest/gtest.h>

#include <vector>

#include "base/conn_limit.hpp"

using namespace tuv;

TEST(ConnGate, CountsPerAddressAndGivesBackOnRelease) {
  auto budget = std::make_shared<ConnBudget>();
  ConnGate gate("test", 2, budget);
  ConnGate::Refusal why = ConnGate::Refusal::None;
  std::vector<ConnTicket> held;
  held.push_back(gate.Admit("10.0.0.1"));
  held.push_back(gate.Admit("10.0.0.1"));
  ASSERT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(gate.Admit("10.0.0.1", &why));
  EXPECT_EQ(why, ConnGate::Refusal::PerAddress);
  EXPECT_EQ(gate.Count("10.0.0.1"), 2);  // a refusal leaves the count as it was
  EXPECT_TRUE(gate.Admit("10.0.0.2"));   // another address has its own count
  EXPECT_EQ(budget->InUse(), 2);          // ...and that ticket is gone again

  // a moved ticket releases once; the address's slot comes back
  ConnTicket moved = std::move(held[0]);
  held.clear();
  EXPECT_EQ(gate.Count("10.0.0.1"), 1);
  moved = gate.Admit("10.0.0.3");  // assigning releases the ticket it held
  EXPECT_EQ(gate.Count("10.0.0.1"), 0);
  EXPECT_EQ(gate.Count("10.0.0.3"), 1);
  EXPECT_EQ(budget->InUse(), 1);
}

TEST(ConnGate, TotalIsSharedByGatesAndOutlivesThem) {
  auto shared = std::make_shared<ConnBudget>();
  ConnBudget& budget = *shared;
  budget.SetLimit(3);
  ConnTicket survivor;
  {
    ConnGate web("web", 0, shared), bridge("bridge", 0, shared);
    ConnTicket a = web.Admit("10.0.0.1"), b = bridge.Admit("10.0.0.1"), c = web.Admit("10.0.0.2");
    ASSERT_TRUE(a && b && c);
    ConnGate::Refusal why = ConnGate::Refusal::None;
    EXPECT_FALSE(bridge.Admit("10.0.0.9", &why));
    EXPECT_EQ(why, ConnGate::Refusal::Total);
    EXPECT_EQ(budget.InUse(), 3);
    survivor = std::move(b);
  }
  // the gate is gone, its connection is not: the ticket still gives its share back
  EXPECT_EQ(budget.InUse(), 1);
  survivor = ConnTicket();
  EXPECT_EQ(budget.InUse(), 0);
}

TEST(LogThrottle, LetsOneLineThroughPerIntervalAndCountsTheRest) {
  LogThrottle t(std::chrono::hours(1));
  int64_t held = -1;
  EXPECT_TRUE(t.Allow(held));
  EXPECT_EQ(held, 0);
  EXPECT_FALSE(t.Allow(held));
  EXPECT_FALSE(t.Allow(held));
  LogThrottle every(std::chrono::nanoseconds(0));
  EXPECT_TRUE(every.Allow(held));
  EXPECT_TRUE(every.Allow(held));
}

TEST(ConnGate, RefusalsAreCountedByCap) {
  metrics::Counter per_address, total;
  auto budget = std::make_shared<ConnBudget>();
  budget->SetLimit(2);
  ConnGate gate("test", 1, budget, {&per_address, &total});
  ConnTicket a = gate.Admit("10.0.0.1"), b = gate.Admit("10.0.0.2");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.Admit("10.0.0.1"));  // its own cap first
  EXPECT_FALSE(gate.Admit("10.0.0.3"));  // then the shared one
  EXPECT_FALSE(gate.Admit("10.0.0.3"));
  EXPECT_EQ(per_address.Value(), 1u);
  EXPECT_EQ(total.Value(), 2u);
}
