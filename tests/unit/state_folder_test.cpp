// Where the product keeps the accepted timestamps of signed lists: the user's own state folder,
// whatever the tests' variable says (the engine reads no variable: test builds give the pass a
// file of their own). Each system's own place: posix/, win32/.

#include <gtest/gtest.h>

#include "engine/accepted_lists.h"
#include "platform/files.h"
#include "tests/support/changed_variable.h"

using testing_support::ChangedVariable;

TEST(StateFolder, IsTheUsersWhateverTheEnvironmentSays) {
  const std::optional<std::string> variables[] = {std::nullopt, "elsewhere"};
  for (const auto& variable : variables) {
    SCOPED_TRACE(variable.value_or("(unset)"));
    ChangedVariable tests("KESTREL_STATE_DIR", variable);
    auto file = engine::acceptedListsFile();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, *platform::userStateFolder("Kestrelmoor") + "/accepted-lists.json");
  }
}
