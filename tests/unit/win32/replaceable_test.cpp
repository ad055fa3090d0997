// Windows outputs that are no plain file: the NUL device.

#include <gtest/gtest.h>

#include "platform/files.h"

TEST(ReplaceableByRename, NotTheNulDevice) {
  EXPECT_FALSE(platform::replaceableByRename("NUL"));
}
