// The product's programs keep the accepted timestamps of signed lists where the system keeps the
// user's state, whatever KESTREL_STATE_DIR says: this program links the product's settings, as
// the launcher and the tools do, where every other test program links the tests' own.

#include <gtest/gtest.h>

#include "engine/accepted_lists.h"
#include "platform/files.h"
#include "settings/built_in.h"
#include "settings/settings.h"
#include "tests/support/changed_variable.h"

using testing_support::ChangedVariable;

TEST(ProductStateFolder, IsTheUsersWhateverTheTestsVariableSays) {
  EXPECT_FALSE(settings::stateFolderFromEnvironment);
  ChangedVariable tests("KESTREL_STATE_DIR", "elsewhere");
  auto file = settings::builtInFileList().acceptedLists;
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, *platform::userStateFolder("Kestrelmoor") + "/accepted-lists.json");
}
