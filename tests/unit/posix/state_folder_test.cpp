// The state folder of POSIX systems: the XDG base directories' state home.

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/changed_variable.h"

using testing_support::ChangedVariable;

TEST(StateFolder, FollowsTheXDGBaseDirectories) {
  {
    ChangedVariable state("XDG_STATE_HOME", "/var/lib/someone/state");
    // The product name is expected in lower case: Kestrelmoor becomes kestrelmoor.
    EXPECT_EQ(platform::userStateFolder("Kestrelmoor"), "/var/lib/someone/state/kestrelmoor");
  }
  // The fallback is built from HOME, so it is fixed here to make the expected path independent of
  // the account running the test.
  ChangedVariable home("HOME", "/home/player");
  // Unset, empty and relative values must all give the same fallback.
  for (std::optional<std::string> unusable :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/state")}) {
    ChangedVariable state("XDG_STATE_HOME", unusable);
    EXPECT_EQ(platform::userStateFolder("Kestrelmoor"), "/home/player/.local/state/kestrelmoor");
  }
}
