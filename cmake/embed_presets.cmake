# Builds the preset machine descriptions into the sim, so that procinit-sim
# boots them from anywhere.
file(GLOB PRESET_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/profiles/presets/*.json)
set(PRESETS_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_presets.cpp)
add_custom_command(OUTPUT ${PRESETS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUT=${PRESETS_SOURCE} "-DFILES=${PRESET_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/write_presets.cmake
  DEPENDS ${PRESET_FILES} ${CMAKE_SOURCE_DIR}/cmake/write_presets.cmake
  COMMENT "Embedding machine presets")
