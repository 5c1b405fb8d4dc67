# The fuzz flavour: libFuzzer targets built with clang, -m32, AddressSanitizer
# and UndefinedBehaviorSanitizer, each over the few module sources it needs.
# scripts/fuzz builds and runs them.
set(FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(FUZZ_MODULE_OPTIONS -ffreestanding -fno-delete-null-pointer-checks)

function(add_fuzz_target name source)
  add_executable(${name} ${source} ${ARGN})
  target_include_directories(${name} PRIVATE ${MODULE_DIR} ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${FUZZ_FLAGS})
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${FUZZ_MODULE_OPTIONS}")
endfunction()

add_fuzz_target(microcode-search-fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/microcode_search_fuzz.cpp
  ${MODULE_DIR}/microcode/microcode_volume_walk.cpp ${MODULE_DIR}/lib/base_memory.cpp
  ${MODULE_DIR}/platform/module_guids.cpp)
