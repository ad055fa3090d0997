// Which outputs may be replaced by renaming a new file over them: only a missing one or a plain
// file. What else each system has (a FIFO, a device) is in posix/ and win32/.

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/temp_folder.h"

using testing_support::TempGameFolder;
using testing_support::writeFile;

TEST(ReplaceableByRename, OnlyWhatIsMissingOrAPlainFile) {
  TempGameFolder folder;
  writeFile("plain.json", "{}");
  std::filesystem::create_directories("folder");
  struct Case {
    const char* path;
    bool replaceable;
  } cases[] = {
      {"plain.json", true},
      {"missing.json", true},
      {"missing-folder/missing.json", true},
      {"folder", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::replaceableByRename(c.path), c.replaceable) << c.path;
  }
}
