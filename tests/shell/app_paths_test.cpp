#include <gtest/gtest.h>

#include <filesystem>

#include "main/app_paths_init.h"

namespace korvane {
namespace {

TEST(ApplicationHome, UnderHomeOrTmp) {
  EXPECT_EQ(application_home_for(std::string("/home/ann")), "/home/ann/Library/Application Support/Korvane");
  // Unset and empty alike: never the service's own directory at the root.
  EXPECT_EQ(application_home_for(std::nullopt), "/tmp/Library/Application Support/Korvane");
  EXPECT_EQ(application_home_for(std::string()), "/tmp/Library/Application Support/Korvane");
}

TEST(OwnExecutablePath, IsTheRunningBinary) {
  const auto path = own_executable_path(nullptr);
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
}

}  // namespace
}  // namespace korvane
