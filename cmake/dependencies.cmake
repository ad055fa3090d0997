# Third-party libraries, as uniformly named targets for both builds:
#   deps::curl deps::crypto deps::sodium deps::json deps::stb deps::glfw deps::opengl deps::imgui
#   deps::gtest deps::gmock deps::httplib deps::zstd
# Linux takes them from Debian's -dev packages; Windows from the cache that scripts/build-deps
# fills from Debian's source packages. Both compile Dear ImGui from its source package.

if(NOT KESTREL_DEPS_DIR)
  set(KESTREL_DEPS_DIR "$ENV{KESTREL_DEPS_DIR}")
endif()
if(NOT KESTREL_DEPS_DIR)
  set(KESTREL_DEPS_DIR /var/cache/kestrel-deps)
endif()
set(KESTREL_DEPS_DIR "${KESTREL_DEPS_DIR}" CACHE PATH "Cache of libraries built by scripts/build-deps")

function(kestrel_require_deps what)
  message(FATAL_ERROR "${what} is missing from ${KESTREL_DEPS_DIR}: run scripts/build-deps "
    "(or scripts/test, which runs it) first")
endfunction()

# Stops configure unless header defines name as the quoted version.
function(kestrel_expect_version what header name version)
  file(STRINGS ${header} line REGEX "^# *define ${name} ")
  string(REPLACE "." "\\." pattern ${version})
  if(NOT line MATCHES "\"${pattern}\"")
    message(FATAL_ERROR "${what} ${version} expected in ${header}, found: ${line}")
  endif()
endfunction()

# zstd.h spells its version as three numbers. The version is pinned on both systems: a patch
# is byte for byte what this libzstd's (and the same version's zstd tool's) encoder writes, so
# another version would publish other objects for the same pair of files.
function(kestrel_expect_zstd_version header version)
  foreach(part MAJOR MINOR RELEASE)
    file(STRINGS ${header} line REGEX "^# *define ZSTD_VERSION_${part} ")
    string(REGEX REPLACE "^# *define ZSTD_VERSION_${part} +([0-9]+).*$" "\\1" number "${line}")
    list(APPEND found ${number})
  endforeach()
  list(JOIN found . found)
  if(NOT found STREQUAL version)
    message(FATAL_ERROR "libzstd ${version} expected in ${header}, found: ${found}")
  endif()
endfunction()

set(IMGUI_DIR ${KESTREL_DEPS_DIR}/imgui)
if(NOT EXISTS ${IMGUI_DIR}/imgui.h)
  kestrel_require_deps("Dear ImGui's source")
endif()
kestrel_expect_version("Dear ImGui" ${IMGUI_DIR}/imgui.h IMGUI_VERSION 1.86)

if(WIN32)
  set(mingw_prefix ${KESTREL_DEPS_DIR}/mingw64)
  if(NOT EXISTS ${mingw_prefix}/lib/libcurl.a OR NOT EXISTS ${mingw_prefix}/lib/libglfw3.a
     OR NOT EXISTS ${mingw_prefix}/lib/libgtest.a OR NOT EXISTS ${mingw_prefix}/src/httplib.cc
     OR NOT EXISTS ${mingw_prefix}/lib/libsodium.a
     OR NOT EXISTS ${mingw_prefix}/lib/libcrypto.a OR NOT EXISTS ${mingw_prefix}/lib/libzstd.a)
    kestrel_require_deps("The Windows libraries")
  endif()
  list(PREPEND CMAKE_PREFIX_PATH ${mingw_prefix})

  find_package(CURL 7.88.1 EXACT CONFIG REQUIRED)
  add_library(deps::curl ALIAS CURL::libcurl)

  # OpenSSL's libcrypto, static: the same SHA-256 code as the Linux build. What it needs of the
  # system: crypt32 and ws2_32 (as OpenSSL's own mingw configuration links), bcrypt for its
  # random source, advapi32 and user32.
  kestrel_expect_version(OpenSSL ${mingw_prefix}/include/openssl/opensslv.h
    OPENSSL_FULL_VERSION_STR 3.0.20)
  add_library(deps::crypto STATIC IMPORTED)
  set_target_properties(deps::crypto PROPERTIES IMPORTED_LOCATION ${mingw_prefix}/lib/libcrypto.a)
  target_include_directories(deps::crypto SYSTEM INTERFACE ${mingw_prefix}/include)
  target_link_libraries(deps::crypto INTERFACE ws2_32 gdi32 crypt32 bcrypt advapi32 user32)

  # Static: its headers must not declare the functions as a DLL's. Its random source is
  # RtlGenRandom from advapi32.
  kestrel_expect_version(libsodium ${mingw_prefix}/include/sodium/version.h
    SODIUM_VERSION_STRING 1.0.18)
  add_library(deps::sodium STATIC IMPORTED)
  set_target_properties(deps::sodium PROPERTIES IMPORTED_LOCATION ${mingw_prefix}/lib/libsodium.a)
  target_include_directories(deps::sodium SYSTEM INTERFACE ${mingw_prefix}/include)
  target_compile_definitions(deps::sodium INTERFACE SODIUM_STATIC)
  target_link_libraries(deps::sodium INTERFACE advapi32)

  # Static, with its own worker threads (Windows threads inside libzstd): the publisher's
  # patches are what the zstd tool writes, and that tool compresses on a worker by default.
  kestrel_expect_zstd_version(${mingw_prefix}/include/zstd.h 1.5.4)
  add_library(deps::zstd STATIC IMPORTED)
  set_target_properties(deps::zstd PROPERTIES IMPORTED_LOCATION ${mingw_prefix}/lib/libzstd.a)
  target_include_directories(deps::zstd SYSTEM INTERFACE ${mingw_prefix}/include)

  add_library(deps::json INTERFACE IMPORTED)
  target_include_directories(deps::json SYSTEM INTERFACE ${mingw_prefix}/include)
  add_library(deps::stb INTERFACE IMPORTED)
  target_include_directories(deps::stb SYSTEM INTERFACE ${mingw_prefix}/include/stb)

  find_package(glfw3 3.3.8 EXACT CONFIG REQUIRED)
  add_library(deps::glfw ALIAS glfw)
  add_library(deps::opengl INTERFACE IMPORTED)
  target_link_libraries(deps::opengl INTERFACE opengl32)

  find_package(GTest 1.12.1 CONFIG REQUIRED)
  # cpp-httplib as Debian's library is made: its header declares, httplib.cc defines, compiled
  # once here rather than in every test source that serves HTTP. Its servers listen with the
  # backlog of tests/engine/patch_server.h, which Windows takes only when listen() is first
  # called.
  add_library(kestrel_httplib STATIC ${mingw_prefix}/src/httplib.cc)
  target_include_directories(kestrel_httplib SYSTEM PUBLIC ${mingw_prefix}/include)
  target_compile_definitions(kestrel_httplib PRIVATE CPPHTTPLIB_LISTEN_BACKLOG=64)
  target_compile_options(kestrel_httplib PRIVATE -w)
  target_link_libraries(kestrel_httplib PUBLIC ws2_32 crypt32)
  add_library(deps::httplib ALIAS kestrel_httplib)
else()
  find_package(CURL REQUIRED)
  add_library(deps::curl ALIAS CURL::libcurl)
  find_package(OpenSSL REQUIRED)
  add_library(deps::crypto ALIAS OpenSSL::Crypto)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_library(deps::sodium ALIAS PkgConfig::SODIUM)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  find_path(ZSTD_HEADER zstd.h HINTS ${ZSTD_INCLUDE_DIRS} REQUIRED)
  kestrel_expect_zstd_version(${ZSTD_HEADER}/zstd.h 1.5.4)
  add_library(deps::zstd ALIAS PkgConfig::ZSTD)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(deps::json ALIAS nlohmann_json::nlohmann_json)
  add_library(deps::stb INTERFACE IMPORTED)
  target_include_directories(deps::stb SYSTEM INTERFACE /usr/include/stb)
  find_package(glfw3 3.3 REQUIRED)
  add_library(deps::glfw ALIAS glfw)
  set(OpenGL_GL_PREFERENCE GLVND)
  find_package(OpenGL REQUIRED)
  add_library(deps::opengl ALIAS OpenGL::GL)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(deps::httplib ALIAS PkgConfig::HTTPLIB)
endif()
add_library(deps::gtest ALIAS GTest::gtest)
add_library(deps::gmock ALIAS GTest::gmock)
add_library(deps::gtest_main ALIAS GTest::gtest_main)

# Dear ImGui with the GLFW platform backend and the OpenGL 2 renderer (plain 2.1 contexts
# lack the vertex-array objects that this version's OpenGL 3 renderer needs).
add_library(kestrel_imgui STATIC
  ${IMGUI_DIR}/imgui.cpp
  ${IMGUI_DIR}/imgui_draw.cpp
  ${IMGUI_DIR}/imgui_tables.cpp
  ${IMGUI_DIR}/imgui_widgets.cpp
  ${IMGUI_DIR}/backends/imgui_impl_glfw.cpp
  ${IMGUI_DIR}/backends/imgui_impl_opengl2.cpp)
target_include_directories(kestrel_imgui SYSTEM PUBLIC ${IMGUI_DIR} ${IMGUI_DIR}/backends)
target_compile_definitions(kestrel_imgui PUBLIC IMGUI_DISABLE_OBSOLETE_FUNCTIONS IMGUI_DISABLE_DEMO_WINDOWS)
target_compile_options(kestrel_imgui PRIVATE -w)
target_link_libraries(kestrel_imgui PUBLIC deps::glfw deps::opengl)
add_library(deps::imgui ALIAS kestrel_imgui)
