// What a POSIX release folder may hold besides files and folders: links, a FIFO.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_folder.h"

using testing_support::TempGameFolder;
using testing_support::writeFile;

// Links are followed: a linked file is listed under the link's name, a linked folder's files
// under its own; a FIFO is no regular file; a link that leads nowhere fails the listing rather
// than leave a file out unnoticed.
TEST(ListRegularFiles, FollowsLinksAndLeavesOutWhatIsNoFile) {
  TempGameFolder folder;
  writeFile("elsewhere/shared.pak", "shared");
  writeFile("release/own.pak", "own");
  std::filesystem::create_symlink("../elsewhere/shared.pak", "release/linked.pak");
  std::filesystem::create_directory_symlink("../elsewhere", "release/linked");
  ASSERT_EQ(::mkfifo("release/fifo", 0600), 0);
  auto files = platform::listRegularFiles("release");
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(*files, (std::vector<std::string>{"linked.pak", "linked/shared.pak", "own.pak"}));

  std::filesystem::create_symlink("nowhere.pak", "release/dangling.pak");
  auto broken = platform::listRegularFiles("release");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("dangling.pak"), std::string::npos)
      << broken.error().message;
}

// A link to a folder that holds it would be listed without end: the system's limit on the links
// in one path ends the listing with an error.
TEST(ListRegularFiles, ALinkBackUpTheTreeEndsInAnError) {
  TempGameFolder folder;
  writeFile("release/own.pak", "own");
  std::filesystem::create_directory_symlink("..", "release/up");
  EXPECT_FALSE(platform::listRegularFiles("release"));
}
