// The state folder of Windows: the user's local application data.

#include <gtest/gtest.h>

#include "platform/files.h"

TEST(StateFolder, IsTheUsersLocalApplicationData) {
  auto folder = platform::userStateFolder("Kestrelmoor");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->ends_with("\\AppData\\Local\\Kestrelmoor")) << *folder;
  EXPECT_EQ(folder->find(':'), 1u) << *folder;  // a drive's absolute path
}
