#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/health.hpp"

using namespace tuv;

TEST(Client, HealthReportsOnChangesOnly) {
  // MaxFail 3: "+" a passed probe, "-" a failed one; H/U what is reported after each
  struct Case {
    const char* probes;
    const char* reports;
  } cases[] = {
      {"+++", "H.."},            // the first result of a session is reported
      {"--+", "..H"},            // failures below MaxFail are not
      {"---", "..U"},
      {"----+-", "..U.H."},      // down once, back once; the count starts again
      {"---+---", "..UH..U"},
      {"-+-+-", ".H..."},        // failures must come in a row
  };
  for (auto& tc : cases) {
    client::TargetHealth h(3);
    std::string got;
    for (const char* p = tc.probes; *p; p++) {
      auto r = h.Observe(*p == '+');
      got += r ? (*r ? 'H' : 'U') : '.';
    }
    EXPECT_EQ(got, tc.reports) << tc.probes;
  }
  client::TargetHealth h(1);
  EXPECT_EQ(h.Observe(false), false);
  h.Forget();  // the report was not sent: the next failure reports again
  EXPECT_EQ(h.Observe(false), false);
}
