#include <gtest/gtest.h>

#include <filesystem>

#include "main/app_paths_init.h"

namespace korvane {
namespace {

struct BundleCase {
  const char* exe;
  const char* expected;
};

TEST(BundlePath, NearestAncestorEndingInAppOrTheExecutableItself) {
  const BundleCase cases[] = {
      {"/Applications/X.app/Contents/MacOS/x", "/Applications/X.app"},
      {"/A.app/Contents/B.app/Contents/MacOS/b", "/A.app/Contents/B.app"},
      {"/usr/local/bin/korvane-ui", "/usr/local/bin/korvane-ui"},
      {"/opt/tool.app", "/opt/tool.app"},                   // the path itself counts first
      {"/opt/X.apps/bin/x", "/opt/X.apps/bin/x"},           // must end with ".app"
      {"/opt/X.app.d/bin/x", "/opt/X.app.d/bin/x"},
      {"/home/u/My Tools.app/Contents/MacOS/x", "/home/u/My Tools.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_path_for(c.exe), c.expected) << c.exe;
}

TEST(ApplicationHome, UnderHomeOrTmp) {
  EXPECT_EQ(application_home_for(std::string("/home/ann")), "/home/ann/Library/Application Support/Korvane");
  EXPECT_EQ(application_home_for(std::nullopt), "/tmp/Library/Application Support/Korvane");
}

TEST(OwnExecutablePath, IsTheRunningBinary) {
  const auto path = own_executable_path(nullptr);
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
}

}  // namespace
}  // namespace korvane
