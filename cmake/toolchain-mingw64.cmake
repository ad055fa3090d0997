# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

set(KESTREL_DEPS_DIR "$ENV{KESTREL_DEPS_DIR}")
if(NOT KESTREL_DEPS_DIR)
  set(KESTREL_DEPS_DIR /var/cache/kestrel-deps)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${KESTREL_DEPS_DIR}/mingw64)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Static zlib for curl: the product is one self-contained executable, and a player's machine
# has no zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
