// Test entry for the toolkit's programs. Death tests re-run the program instead of forking it,
// which is what a process with window-system threads needs.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
