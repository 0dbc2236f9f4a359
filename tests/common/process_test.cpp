/*
 * Checks runProcess, which starts the argv directly and collects stdout and stderr into one output
 * string. A non-zero exit or a failed start is reported as error text; on a non-zero exit the
 * output gathered so far is kept.
 */
#include "common/process.h"

#include <gtest/gtest.h>

namespace velmoriad {
namespace {

TEST(RunProcess, CollectsBothStreamsAndReportsTheExitStatus) {
  auto ok = runProcess({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.output, "out\nerr\n");

  // The output is still returned when the exit status is non-zero.
  auto failed = runProcess({"sh", "-c", "echo nope; exit 3"});
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(*failed.error, "exit status 3");
  EXPECT_EQ(failed.output, "nope\n");
}

TEST(RunProcess, PassesArgumentsWithoutAShell) {
  // A shell would expand these; as argv they arrive untouched.
  auto r = runProcess({"printf", "%s|", "$(id)", "a b", ";echo x"});
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.output, "$(id)|a b|;echo x|");
}

TEST(RunProcess, StartFailureIsAnError) {
  auto r = runProcess({"/nonexistent/program"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->find("/nonexistent/program"), std::string::npos);
  // An empty argv is also an error.
  EXPECT_FALSE(runProcess({}).error == std::nullopt);
}

}  // namespace
}  // namespace velmoriad
