# kestrel_add_gtest(target LABELS l1 l2 ... [SOURCES ...] [LIBS ...] [SETTINGS settings])
# A GoogleTest program registered with CTest. On Linux each test case is its own CTest entry;
# the Windows build registers the whole program once (it runs under Wine, where starting a
# process per case would cost more than the cases themselves). A program that links the
# built-in list (kestrel_built_in) takes the tests' settings (kestrel_test_settings: the
# product's values, with a state folder that each test may move), or the kestrel_add_settings
# library that SETTINGS names; one that links the engine alone links no settings.
include(GoogleTest)

# Test names carry the build tree's prefix ("asan.", "tsan.", "wine."), so that one CTest run
# over every tree (scripts/test) tells them apart.
set(KESTREL_TEST_PREFIX "" CACHE STRING "Prefix for this tree's test names")
# When set, only these test programs are registered (the ThreadSanitizer tree runs the
# threading tests alone).
set(KESTREL_TEST_PROGRAMS "" CACHE STRING "Test programs to register; empty: all")

# Every program that this tree's tests run: the registered test programs, and what the script
# tests start (each adds its programs). The sanitizer trees build this alone (their build
# presets); the product's launcher and the programs for looking at windows are built, and
# checked, in the plain trees.
add_custom_target(kestrel_tests)

function(kestrel_add_gtest target)
  cmake_parse_arguments(arg "" "TIMEOUT;SETTINGS" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  if(NOT arg_SETTINGS)
    set(arg_SETTINGS kestrel_test_settings)
  endif()
  add_executable(${target} ${arg_SOURCES})
  set_target_properties(${target} PROPERTIES KESTREL_SETTINGS ${arg_SETTINGS})
  if(KESTREL_TEST_PROGRAMS AND NOT target IN_LIST KESTREL_TEST_PROGRAMS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  add_dependencies(kestrel_tests ${target})
  target_link_libraries(${target} PRIVATE ${arg_LIBS} deps::gtest deps::gmock)
  set(labels ${arg_LABELS})
  if(WIN32)
    # GCC 12 at -O3 warns falsely (-Wrestrict) on "text" + std::string wherever it inlines the
    # insert, which depends on everything else in the source; tests build that way all over.
    target_compile_options(${target} PRIVATE -Wno-restrict)
    list(APPEND labels wine)
    add_test(NAME ${KESTREL_TEST_PREFIX}${target} COMMAND ${target} --gtest_color=no)
    set_tests_properties(${KESTREL_TEST_PREFIX}${target} PROPERTIES LABELS "${labels}" TIMEOUT ${arg_TIMEOUT}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${KESTREL_TEST_PREFIX}"
      PROPERTIES LABELS "${labels}" TIMEOUT ${arg_TIMEOUT}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endif()
endfunction()
