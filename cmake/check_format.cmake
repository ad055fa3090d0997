# cmake -DSOURCE_DIR=... -DCLANG_FORMAT=... -P check_format.cmake
# Fails when a C or C++ file that git knows differs from what clang-format makes of it
# (.clang-format at the root), naming the files.
execute_process(COMMAND git ls-files -- *.c *.cpp *.h
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE files RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_format: ${SOURCE_DIR} is not a git checkout")
endif()
string(REPLACE "\n" ";" files "${files}")
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE status ERROR_VARIABLE report OUTPUT_QUIET)
if(NOT status EQUAL 0)
  # "file:line:column: error: code should be clang-formatted": one file a line, once
  string(REGEX MATCHALL "[^\n:]+:[0-9]+:[0-9]+: error" places "${report}")
  list(TRANSFORM places REPLACE ":[0-9]+:[0-9]+: error$" "")
  list(TRANSFORM places STRIP)
  list(REMOVE_DUPLICATES places)
  list(JOIN places "\n  " listed)
  message(FATAL_ERROR "not formatted (run clang-format -i on them):\n  ${listed}")
endif()
