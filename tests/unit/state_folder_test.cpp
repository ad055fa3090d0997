// Where the accepted timestamps of signed lists are kept: the user's own state folder, or the
// tests' folder when KESTREL_STATE_DIR names one.

#include <gtest/gtest.h>

#include "launcher/accepted_lists.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

// Sets a variable for the test's lifetime, then puts back what was there.
class ChangedVariable {
 public:
  ChangedVariable(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(platform::environmentVariable(name_)) {
    platform::setEnvironmentVariable(name_, value);
  }
  ~ChangedVariable() { platform::setEnvironmentVariable(name_, saved_); }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace

#ifdef _WIN32
TEST(StateFolder, IsTheUsersLocalApplicationData) {
  auto folder = platform::userStateFolder("Kestrelmoor");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->ends_with("\\AppData\\Local\\Kestrelmoor")) << *folder;
  EXPECT_EQ(folder->find(':'), 1u) << *folder;  // a drive's absolute path
}
#else
TEST(StateFolder, FollowsTheXDGBaseDirectories) {
  {
    ChangedVariable state("XDG_STATE_HOME", "/var/lib/someone/state");
    EXPECT_EQ(platform::userStateFolder("Kestrelmoor"), "/var/lib/someone/state/kestrelmoor");
  }
  ChangedVariable home("HOME", "/home/player");
  for (std::optional<std::string> unusable :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/state")}) {
    ChangedVariable state("XDG_STATE_HOME", unusable);
    EXPECT_EQ(platform::userStateFolder("Kestrelmoor"), "/home/player/.local/state/kestrelmoor");
  }
}
#endif

TEST(StateFolder, TheTestsNameTheirOwn) {
  {
    ChangedVariable tests("KESTREL_STATE_DIR", std::nullopt);
    auto file = launcher::acceptedListsFile();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, *platform::userStateFolder("Kestrelmoor") + "/accepted-lists.json");
  }
  ChangedVariable tests("KESTREL_STATE_DIR", "elsewhere");
  EXPECT_EQ(launcher::acceptedListsFile(), "elsewhere/accepted-lists.json");
}
