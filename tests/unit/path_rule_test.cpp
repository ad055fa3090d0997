/*
 * Pins down which path strings count as staying inside the game folder, with slash and backslash
 * both separating parts.
 */
#include <gtest/gtest.h>

#include "engine/path_rule.h"

TEST(IsInsideGameFolder, AcceptsPathsThatStayInside) {
  // a/b/../../c climbs back exactly to the folder and passes; a/../../x goes one level further and
  // is refused below.
  for (const char* path : {"Kestrel.exe", "data/a.pak", "data\\a.pak", "./a", "a/../b",
                           "a/b/../../c", "a/./b", "data//x", "...name", "a..b/c", "a/.../b", ""}) {
    EXPECT_TRUE(engine::isInsideGameFolder(path)) << path;
  }
}

TEST(IsInsideGameFolder, RefusesPathsThatLeave) {
  // A trailing space decides here: "... /x" is refused although "a/.../b" passes.
  for (const char* path :
       {"/etc/passwd", "\\Windows\\win.ini", "\\\\server\\share\\x", "//server/x",
        "C:\\Windows\\x.dll", "C:x.dll", "c:/x", "../x", "..\\x", "a/../../x", "a\\..\\..\\x",
        "a/..\\../x", "..", "../", ".. /x", "... /x", "./../x", "a/.. ./../x", "x:y"}) {
    EXPECT_FALSE(engine::isInsideGameFolder(path)) << path;
  }
}
