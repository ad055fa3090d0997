// POSIX outputs that are no plain file: a FIFO, a symbolic link, a device.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/temp_folder.h"

using testing_support::TempGameFolder;
using testing_support::writeFile;

TEST(ReplaceableByRename, NeitherAFIFONorALinkNorADevice) {
  TempGameFolder folder;
  writeFile("plain.json", "{}");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  std::filesystem::create_symlink("plain.json", "link.json");
  EXPECT_FALSE(platform::replaceableByRename("fifo"));
  EXPECT_FALSE(platform::replaceableByRename("link.json"));
  // Only looked at: nothing here writes to it.
  EXPECT_FALSE(platform::replaceableByRename("/dev/zero"));
}
