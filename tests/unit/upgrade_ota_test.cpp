// Where the entries of a release archive go: the rules that keep every write inside the
// unpack folder, as a table (the end-to-end test sends a few hostile archives whole).

#include <gtest/gtest.h>

#include "upgrade/ota.hpp"
#include "upgrade/release.hpp"

namespace tuv::upgrade {
namespace {

TEST(LinuxOTA, TopFolderIsTheFirstSegment) {
  EXPECT_EQ(TopFolder("tuvaris-linux/"), "tuvaris-linux");
  EXPECT_EQ(TopFolder("tuvaris-linux/www/index.html"), "tuvaris-linux");
  EXPECT_EQ(TopFolder("tuvaris"), "tuvaris");  // no top folder: the first entry's name
}

TEST(LinuxOTA, EntryPathStaysInside) {
  struct Case {
    std::string_view top, name;
    std::optional<std::string> want;
  } cases[] = {
      {"top", "top/tuvaris", "tuvaris"},
      {"top", "top/www/assets/app.js", "www/assets/app.js"},
      {"top", "top/./www//index.html", "www/index.html"},
      {"top", "top/www/", "www"},
      {"top", "other/tuvaris", "other/tuvaris"},  // not under the top folder: kept whole
      {"top", "topper/x", "topper/x"},            // a prefix of the name is not the folder
      {"top", "top/", std::nullopt},              // the top folder itself
      {"top", "top", std::nullopt},
      {"top", "top/top", std::nullopt},           // the rest equal to the top folder's name
      {"top", "top/.", std::nullopt},
      {"top", "top/../escaped", std::nullopt},
      {"top", "top/www/../../escaped", std::nullopt},
      {"top", "top/www/..", std::nullopt},
      {"top", "../escaped", std::nullopt},
      {"top", "/etc/passwd", std::nullopt},
      {"top", "top//etc/passwd", std::nullopt},  // what is left is absolute
      {"top", "", std::nullopt},
      {"tuvaris", "tuvaris", std::nullopt},  // an archive without top folder loses its first entry
      {"tuvaris", "www/index.html", "www/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryPath(c.top, c.name), c.want) << c.top << " " << c.name;
}

TEST(Release, VersionIsTheLastSegmentOfTheLocation) {
  EXPECT_EQ(VersionFromLocation("https://releases.example/tuvaris/releases/tag/v3.0.4"), "v3.0.4");
  EXPECT_EQ(VersionFromLocation("/tag/v3.0.4?from=latest#top"), "v3.0.4");
  EXPECT_EQ(VersionFromLocation("v3.0.4"), "v3.0.4");
}

}  // namespace
}  // namespace tuv::upgrade
