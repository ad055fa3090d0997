// Test entry for the toolkit's programs. Death tests re-run the program instead of forking it,
// which is what a process with window-system threads needs.
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// Mesa's software rasterizer (the display of the test machines) runs threads of its own that
// synchronise outside ThreadSanitizer's sight; its reports say nothing about our code.
extern "C" const char* __tsan_default_suppressions() {
  return "race:swrast_dri.so\n"
         "race:libgallium\n";
}
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
