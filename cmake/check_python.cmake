# cmake -DSOURCE_DIR=... -DPYTHON=... -P check_python.cmake
# Fails when a Python file that git knows (the harness, the fixture makers) has a finding of
# pyflakes (names never used or never defined, syntax errors) or of pycodestyle at the width the
# C++ is formatted to (ColumnLimit in .clang-format), naming each finding.
execute_process(COMMAND git ls-files -- *.py
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE files RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_python: ${SOURCE_DIR} is not a git checkout")
endif()
string(STRIP "${files}" files)
string(REPLACE "\n" ";" files "${files}")
set(findings "")
foreach(checker "pyflakes" "pycodestyle;--max-line-length=100")
  execute_process(COMMAND ${PYTHON} -B -m ${checker} ${files}
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(APPEND findings "${out}${err}")
  endif()
endforeach()
if(NOT findings STREQUAL "")
  message(FATAL_ERROR "Python findings (pyflakes, pycodestyle):\n${findings}")
endif()
