# Draws the launcher's icon with ImageMagick: a kestrel hovering over a moor against the setting
# sun, on a rounded square. One 63 × 63 image, 32 bits a pixel (its corners are transparent).
# cmake -DCONVERT=<convert> -DOUTPUT=<file.ico> -P make_icon.cmake

execute_process(
  COMMAND ${CONVERT} -size 63x63 "gradient:#1f3a5f-#e07a4f"
    # the sun, half set
    -fill "#f6c453" -draw "circle 31,38 31,25"
    # the moor
    -fill "#2c3b2a" -draw "polygon 0,49 10,44 22,47 34,42 46,46 56,43 63,45 63,63 0,63"
    # the kestrel, wings spread, and its head
    -fill "#1b1511"
    -draw "polygon 29,18 18,14 4,12 11,18 21,21 28,24 27,35 31,37 35,35 34,24 41,21 51,18 58,12 44,14 33,18"
    -draw "circle 31,17 31,14"
    # rounded corners
    "(" -size 63x63 xc:none -fill white -draw "roundrectangle 0,0 62,62 13,13" ")"
    -compose DstIn -composite
    ICO:${OUTPUT}
  RESULT_VARIABLE status
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Drawing the icon failed: ${errors}")
endif()
