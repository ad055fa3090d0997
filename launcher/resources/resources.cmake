# The Windows executable's resources: the icon group "NEW_ICON" with one 63 × 63 image of 32 bits
# a pixel, drawn at build time (make_icon.cmake), and the manifest (execution level asInvoker,
# Windows Vista to 10). No version-information block.

find_program(KESTREL_CONVERT convert)
if(NOT KESTREL_CONVERT)
  message(FATAL_ERROR "ImageMagick's convert draws the launcher's icon: install imagemagick "
    "(scripts/install-deps)")
endif()

set(icon ${PROJECT_BINARY_DIR}/launcher/resources/kestrelmoor.ico)
add_custom_command(OUTPUT ${icon}
  COMMAND ${CMAKE_COMMAND} -DCONVERT=${KESTREL_CONVERT} -DOUTPUT=${icon}
    -P ${CMAKE_CURRENT_LIST_DIR}/make_icon.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_icon.cmake
  COMMENT "Drawing the launcher's icon"
  VERBATIM)
add_custom_target(kestrel_launcher_icon DEPENDS ${icon})

# Compiles the resource script into target; callable from any folder of the build.
function(kestrel_add_launcher_resources target)
  set(ICON ${PROJECT_BINARY_DIR}/launcher/resources/kestrelmoor.ico)
  set(MANIFEST ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher.manifest)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
  set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS "${ICON};${MANIFEST}")
  add_dependencies(${target} kestrel_launcher_icon)
endfunction()
