# Builds the preset machine descriptions into the sim, so that procinit-sim
# boots them from anywhere.
file(GLOB PRESET_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/profiles/presets/*.json)
set(PRESETS_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_presets.cpp)
# The list goes to the script with "|" between the files: a ";" in a custom
# command's argument would split it into several arguments.
string(REPLACE ";" "|" PRESET_FILES_ARGUMENT "${PRESET_FILES}")
add_custom_command(OUTPUT ${PRESETS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUT=${PRESETS_SOURCE} "-DFILES=${PRESET_FILES_ARGUMENT}" -P ${CMAKE_SOURCE_DIR}/cmake/write_presets.cmake
  DEPENDS ${PRESET_FILES} ${CMAKE_SOURCE_DIR}/cmake/write_presets.cmake
  COMMENT "Embedding machine presets"
  VERBATIM)
