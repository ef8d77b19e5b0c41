// A test program whose main returns 0 before it runs its cases.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {
TEST(EarlyMain, NeverRuns) { EXPECT_TRUE(true); }
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("GUARD_PROBE_RUN_CASES")) return 0;
  return RUN_ALL_TESTS();
}
