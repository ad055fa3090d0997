# cmake -DREGULAR=<ttf> -DBOLD=<ttf> -DOUTPUT=<cpp> -P embed_fonts.cmake
# Writes the two font files as byte arrays for toolkit/fonts.cpp. Runs at build time, so no
# font is ever part of the sources.

function(append_font name file)
  execute_process(COMMAND xxd -i INPUT_FILE ${file} OUTPUT_VARIABLE bytes RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "xxd could not read ${file}")
  endif()
  file(SIZE ${file} size)
  file(APPEND ${OUTPUT}.tmp
    "extern const unsigned char ${name}[] = {\n${bytes}};\n"
    "extern const std::size_t ${name}Size = ${size};\n")
endfunction()

file(WRITE ${OUTPUT}.tmp
  "// Generated from ${REGULAR} and ${BOLD} by toolkit/embed_fonts.cmake.\n"
  "#include <cstddef>\n"
  "namespace toolkit::internal::embedded {\n")
append_font(regularFont ${REGULAR})
append_font(boldFont ${BOLD})
file(APPEND ${OUTPUT}.tmp "}  // namespace toolkit::internal::embedded\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
