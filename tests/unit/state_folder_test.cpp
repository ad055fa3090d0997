// Where the accepted timestamps of signed lists are kept: the user's own state folder, or the
// tests' folder when KESTREL_STATE_DIR names one. Each system's own place: posix/, win32/.

#include <gtest/gtest.h>

#include "engine/accepted_lists.h"
#include "platform/files.h"
#include "tests/support/changed_variable.h"

using testing_support::ChangedVariable;

TEST(StateFolder, TheTestsNameTheirOwn) {
  {
    ChangedVariable tests("KESTREL_STATE_DIR", std::nullopt);
    auto file = engine::acceptedListsFile();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, *platform::userStateFolder("Kestrelmoor") + "/accepted-lists.json");
  }
  ChangedVariable tests("KESTREL_STATE_DIR", "elsewhere");
  EXPECT_EQ(engine::acceptedListsFile(), "elsewhere/accepted-lists.json");
}
