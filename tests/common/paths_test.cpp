/*
 * Checks that executableDir finds the folder of the running common_test binary, and that
 * fileBesideExecutable joins a file name onto that folder.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace velmoriad {
namespace {

TEST(Paths, FilesLieBesideTheRunningExecutable) {
  auto dir = executableDir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(std::filesystem::exists(*dir / "common_test"));
  EXPECT_EQ(fileBesideExecutable("x.token"), *dir / "x.token");
}

}  // namespace
}  // namespace velmoriad
