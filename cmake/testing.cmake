# kestrel_add_gtest(target LABELS l1 l2 ... [SOURCES ...] [LIBS ...])
# A GoogleTest program registered with CTest. On Linux each test case is its own CTest entry;
# the Windows build registers the whole program once (it runs under Wine, where starting a
# process per case would cost more than the cases themselves).
include(GoogleTest)

function(kestrel_add_gtest target)
  cmake_parse_arguments(arg "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBS} deps::gtest deps::gmock)
  set(labels ${arg_LABELS})
  if(WIN32)
    list(APPEND labels wine)
    add_test(NAME ${target} COMMAND ${target} --gtest_color=no)
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT ${arg_TIMEOUT}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${labels}" TIMEOUT ${arg_TIMEOUT}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endif()
endfunction()
