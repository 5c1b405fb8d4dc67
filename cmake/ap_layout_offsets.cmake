# Turns the assembly text of module/mp/ap_layout_offsets.cxx into a header of
# #defines: run as cmake -DINPUT=... -DOUTPUT=... -P ap_layout_offsets.cmake
file(STRINGS ${INPUT} lines REGEX "->[A-Z_0-9]+ ")
set(text "/* Generated from the C++ layouts of module/mp/mp_context.h; do not edit. */\n#pragma once\n")
foreach(line IN LISTS lines)
  string(REGEX MATCH "->([A-Z_0-9]+) ([0-9-]+)" _ "${line}")
  string(APPEND text "#define ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
