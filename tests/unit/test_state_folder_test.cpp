// The tests' settings give the built-in list the state file in the folder that KESTREL_STATE_DIR
// names, so that each test keeps its accepted lists apart; unset or empty, the user's.

#include <gtest/gtest.h>

#include "platform/files.h"
#include "settings/built_in.h"
#include "settings/settings.h"
#include "tests/support/changed_variable.h"

using testing_support::ChangedVariable;

TEST(TestStateFolder, TheTestsNameTheirOwn) {
  EXPECT_TRUE(settings::stateFolderFromEnvironment);
  const std::string users = *platform::userStateFolder("Kestrelmoor") + "/accepted-lists.json";
  struct Case {
    std::optional<std::string> variable;
    std::string file;
  };
  for (const Case& c : {Case{std::nullopt, users}, Case{"", users},
                        Case{"elsewhere", "elsewhere/accepted-lists.json"}}) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    ChangedVariable tests("KESTREL_STATE_DIR", c.variable);
    EXPECT_EQ(settings::builtInFileList().acceptedLists, c.file);
    EXPECT_EQ(settings::acceptedListsFile(), c.file);
  }
}
