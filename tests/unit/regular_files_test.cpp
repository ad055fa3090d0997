// The files that kestrel-publish lists from a release folder: every regular file below it, by
// path. Links and files of other kinds: posix/regular_files_test.cpp.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_folder.h"

using testing_support::TempGameFolder;
using testing_support::writeFile;

TEST(ListRegularFiles, EveryFileBelowTheFolderSortedByItsBytes) {
  TempGameFolder folder;
  writeFile("release/b.pak", "b");
  writeFile("release/Z.pak", "Z");  // capitals sort first; no name differs by case alone
  writeFile("release/data/a.pak", "a");
  writeFile("release/data/deeper/z.pak", "z");
  writeFile("release/data-old.pak", "-");  // '-' sorts before '/'
  std::filesystem::create_directories("release/empty");
  auto files = platform::listRegularFiles("release");
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(*files, (std::vector<std::string>{"Z.pak", "b.pak", "data-old.pak", "data/a.pak",
                                              "data/deeper/z.pak"}));
}

TEST(ListRegularFiles, AFolderThatIsNotThereIsAnError) {
  TempGameFolder folder;
  EXPECT_FALSE(platform::listRegularFiles("release"));
}
