# Build-time settings: everything the launcher would otherwise configure is fixed here.
# The launch token is a secret agreed with the game client: it is validated but never printed.

set(KESTREL_PATCH_SERVER "192.0.2.10" CACHE STRING
  "Patch server: numeric IPv4 address, optionally :port. Publishers must set this.")
set(KESTREL_LAUNCH_TOKEN "KestrelmoorLaunchToken" CACHE STRING
  "Launch token handed to Kestrel.exe: exactly 22 ASCII letters and digits")
set(KESTREL_SITE_URL "https://kestrelmoor.example/" CACHE STRING
  "The project's web site: an https address ending with /")

function(kestrel_check_patch_server value)
  if(NOT value MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)(:([0-9]+))?$")
    message(FATAL_ERROR "KESTREL_PATCH_SERVER must be a numeric IPv4 address with an optional :port, got '${value}'")
  endif()
  foreach(octet ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
    if(octet GREATER 255 OR (octet MATCHES "^0[0-9]"))
      message(FATAL_ERROR "KESTREL_PATCH_SERVER: '${value}' is not a valid IPv4 address")
    endif()
  endforeach()
  if(CMAKE_MATCH_6 AND (CMAKE_MATCH_6 LESS 1 OR CMAKE_MATCH_6 GREATER 65535))
    message(FATAL_ERROR "KESTREL_PATCH_SERVER: port out of range in '${value}'")
  endif()
endfunction()

kestrel_check_patch_server("${KESTREL_PATCH_SERVER}")
string(LENGTH "${KESTREL_LAUNCH_TOKEN}" token_length)
if(NOT KESTREL_LAUNCH_TOKEN MATCHES "^[A-Za-z0-9]+$" OR NOT token_length EQUAL 22)
  message(FATAL_ERROR "KESTREL_LAUNCH_TOKEN must be exactly 22 ASCII letters and digits (value not shown)")
endif()
if(NOT KESTREL_SITE_URL MATCHES "^https://[^/ \t\"\\\\]+/([^ \t\"\\\\]*/)?$")
  message(FATAL_ERROR "KESTREL_SITE_URL must be an https address ending with /, got '${KESTREL_SITE_URL}'")
endif()

set(KESTREL_FILE_LIST_URL "http://${KESTREL_PATCH_SERVER}/patch/launcher/filelist.json")

# kestrel_add_settings(target [FILE_LIST_URL url] [LAUNCH_TOKEN token] [SITE_URL url]
#                      [MONITOR_SECONDS n])
# A library of build-time settings, generated from the cache variables; each value given
# replaces that of the cache. The launcher's libraries leave the settings open: a program links
# the product's (kestrel_settings) unless its KESTREL_SETTINGS property names other ones, as the
# test builds of the launcher do (kestrel_add_launcher ... SETTINGS).
function(kestrel_add_settings target)
  cmake_parse_arguments(arg "" "FILE_LIST_URL;LAUNCH_TOKEN;SITE_URL;MONITOR_SECONDS" "" ${ARGN})
  set(KESTREL_SETTINGS_TARGET ${target})
  set(KESTREL_MONITOR_SECONDS 60)
  foreach(name FILE_LIST_URL LAUNCH_TOKEN SITE_URL MONITOR_SECONDS)
    if(DEFINED arg_${name})
      set(KESTREL_${name} "${arg_${name}}")
    endif()
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  configure_file(${PROJECT_SOURCE_DIR}/launcher/settings.cpp.in ${dir}/settings.cpp @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/launcher/launch_token.cpp.in ${dir}/launch_token.cpp @ONLY)
  add_library(${target} STATIC ${dir}/settings.cpp ${dir}/launch_token.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
