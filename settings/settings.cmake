# Build-time settings: everything the launcher would otherwise configure is fixed here.
# The launch token is a secret agreed with the game client: it is validated but never printed.

set(KESTREL_PATCH_SERVER "192.0.2.10" CACHE STRING
  "Patch server: numeric IPv4 address, optionally :port. Publishers must set this.")
set(KESTREL_LAUNCH_TOKEN "KestrelmoorLaunchToken" CACHE STRING
  "Launch token handed to Kestrel.exe: exactly 22 ASCII letters and digits")
set(KESTREL_SITE_URL "https://kestrelmoor.example/" CACHE STRING
  "The project's web site: an https address ending with /")
set(KESTREL_LIST_PUBLIC_KEY "" CACHE STRING
  "minisign public key (RW...) that must have signed the file list, or several (a list, or separated by blanks) while moving to a new key; empty: lists are not signed")
set(KESTREL_LIST_MAX_AGE_DAYS 0 CACHE STRING
  "With a public key: refuse a file list signed longer ago than this many days; 0: any age")
set(KESTREL_MONITOR_CHECK "full" CACHE STRING
  "What each integrity-monitor pass digests: full (every listed file) or changed (files whose metadata changed, and a rolling share)")
set_property(CACHE KESTREL_MONITOR_CHECK PROPERTY STRINGS full changed)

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
function(kestrel_check_monitor_check value)
  if(NOT value MATCHES "^(full|changed)$")
    message(FATAL_ERROR "KESTREL_MONITOR_CHECK must be full or changed, got '${value}'")
  endif()
endfunction()
kestrel_check_monitor_check("${KESTREL_MONITOR_CHECK}")
if(NOT KESTREL_SITE_URL MATCHES "^https://[^/ \t\"\\\\]+/([^ \t\"\\\\]*/)?$")
  message(FATAL_ERROR "KESTREL_SITE_URL must be an https address ending with /, got '${KESTREL_SITE_URL}'")
endif()

# The base64 line of a minisign public key: "Ed", an 8-byte key id and a 32-byte Ed25519 key,
# 56 characters that start with RW. One or more, as a CMake list or separated by blanks; the
# generated setting separates them by one blank.
function(kestrel_check_list_signing keys max_age)
  string(REGEX REPLACE "[ \t;]+" ";" keys "${keys}")
  foreach(key IN LISTS keys)
    string(LENGTH "${key}" key_length)
    if(NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]+$" OR NOT key_length EQUAL 56)
      message(FATAL_ERROR "KESTREL_LIST_PUBLIC_KEY must be minisign public keys, each the line "
        "of 56 characters that starts with RW in a .pub file (minisign -G makes them), got "
        "'${key}'")
    endif()
  endforeach()
  list(JOIN keys " " joined)
  set(KESTREL_LIST_PUBLIC_KEY "${joined}" PARENT_SCOPE)
  set(key "${joined}")
  if(NOT max_age MATCHES "^[0-9]+$" OR max_age GREATER 36500)
    message(FATAL_ERROR "KESTREL_LIST_MAX_AGE_DAYS must be a whole number of days from 0 (off) "
      "to 36500, got '${max_age}'")
  endif()
  if(max_age GREATER 0 AND key STREQUAL "")
    message(FATAL_ERROR "KESTREL_LIST_MAX_AGE_DAYS needs KESTREL_LIST_PUBLIC_KEY: only signed "
      "lists carry the time they were signed")
  endif()
endfunction()
kestrel_check_list_signing("${KESTREL_LIST_PUBLIC_KEY}" "${KESTREL_LIST_MAX_AGE_DAYS}")

set(KESTREL_FILE_LIST_URL "http://${KESTREL_PATCH_SERVER}/patch/launcher/filelist.json")

# kestrel_add_settings(target [FILE_LIST_URL url] [LAUNCH_TOKEN token] [SITE_URL url]
#                      [MONITOR_SECONDS n] [MONITOR_CHECK full|changed] [LIST_PUBLIC_KEY key]
#                      [LIST_MAX_AGE_DAYS n] [UNSIGNED] [TEST])
# A library of build-time settings, generated from the cache variables; each value given
# replaces that of the cache. UNSIGNED: lists are taken unsigned, whatever key the cache holds
# (test builds that publish without signing). TEST: a test build's settings, in which
# KESTREL_STATE_DIR moves the state file; the product's programs never read that variable.
# The built-in list (kestrel_built_in) leaves the settings open: a program links the product's
# (kestrel_settings) unless its KESTREL_SETTINGS property names other ones, as the test builds
# of the launcher and the test programs do (kestrel_add_launcher ... SETTINGS,
# kestrel_add_gtest).
function(kestrel_add_settings target)
  set(names FILE_LIST_URL LAUNCH_TOKEN SITE_URL MONITOR_SECONDS MONITOR_CHECK LIST_PUBLIC_KEY
    LIST_MAX_AGE_DAYS)
  cmake_parse_arguments(arg "UNSIGNED;TEST" "${names}" "" ${ARGN})
  set(KESTREL_SETTINGS_TARGET ${target})
  set(KESTREL_MONITOR_SECONDS 60)
  if(arg_TEST)
    set(KESTREL_STATE_FOLDER_FROM_ENVIRONMENT true)
  else()
    set(KESTREL_STATE_FOLDER_FROM_ENVIRONMENT false)
  endif()
  foreach(name ${names})
    if(DEFINED arg_${name})
      set(KESTREL_${name} "${arg_${name}}")
    endif()
  endforeach()
  if(arg_UNSIGNED)
    set(KESTREL_LIST_PUBLIC_KEY "")
    set(KESTREL_LIST_MAX_AGE_DAYS 0)
  endif()
  kestrel_check_list_signing("${KESTREL_LIST_PUBLIC_KEY}" "${KESTREL_LIST_MAX_AGE_DAYS}")
  kestrel_check_monitor_check("${KESTREL_MONITOR_CHECK}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  configure_file(${PROJECT_SOURCE_DIR}/settings/settings.cpp.in ${dir}/settings.cpp @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/settings/launch_token.cpp.in ${dir}/launch_token.cpp @ONLY)
  add_library(${target} STATIC ${dir}/settings.cpp ${dir}/launch_token.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
