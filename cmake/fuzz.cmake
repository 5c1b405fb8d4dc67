# The fuzz flavour: libFuzzer targets built with clang, -m32, AddressSanitizer
# and UndefinedBehaviorSanitizer, each over the few module sources it needs.
# tests/fuzz/support stands in for the machine and the PEI Foundation (the
# fuzz flavour of the seam), so no target needs the simulated platform.
# scripts/fuzz builds and runs them.
set(FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(FUZZ_MODULE_OPTIONS -ffreestanding -fno-delete-null-pointer-checks)
set(FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
set(FUZZ_SEAM ${FUZZ_DIR}/support/fuzz_machine.cpp)
set(FUZZ_PEI ${FUZZ_DIR}/support/fuzz_pei.cpp ${FUZZ_DIR}/support/fuzz_variables.cpp)

# add_fuzz_target(NAME SOURCE [MODULE module sources...] [SUPPORT other sources...])
# Module sources are compiled as the module is (freestanding); the target's
# own source and its support are ordinary hosted C++.
function(add_fuzz_target name source)
  cmake_parse_arguments(FUZZ "" "" "MODULE;SUPPORT" ${ARGN})
  add_executable(${name} ${source} ${FUZZ_MODULE} ${FUZZ_SUPPORT})
  target_include_directories(${name} PRIVATE ${MODULE_DIR} ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${FUZZ_FLAGS})
  if(FUZZ_MODULE)
    set_source_files_properties(${FUZZ_MODULE} TARGET_DIRECTORY ${name} PROPERTIES COMPILE_OPTIONS "${FUZZ_MODULE_OPTIONS}")
  endif()
endfunction()

add_fuzz_target(microcode-search-fuzz ${FUZZ_DIR}/microcode_search_fuzz.cpp
  MODULE ${MODULE_DIR}/microcode/microcode_volume_walk.cpp ${MODULE_DIR}/lib/base_memory.cpp
         ${MODULE_DIR}/platform/module_guids.cpp)

add_fuzz_target(cpu-policy-fuzz ${FUZZ_DIR}/cpu_policy_fuzz.cpp
  MODULE ${MODULE_DIR}/policy/load_cpu_policy.cpp ${MODULE_DIR}/policy/direct_settings.cpp
         ${MODULE_DIR}/policy/derived_settings.cpp ${MODULE_DIR}/lib/base_memory.cpp
         ${MODULE_DIR}/platform/module_guids.cpp ${MODULE_DIR}/entry/setup_copy.cpp
         ${MODULE_DIR}/lib/service_requests.cpp ${MODULE_DIR}/lib/status_codes.cpp
  SUPPORT ${FUZZ_SEAM} ${FUZZ_PEI})

add_fuzz_target(saved-mtrr-table-fuzz ${FUZZ_DIR}/saved_mtrr_table_fuzz.cpp
  MODULE ${MODULE_DIR}/entry/s3_resume_variable.cpp ${MODULE_DIR}/entry/final_mtrrs.cpp
         ${MODULE_DIR}/mtrr/saved_mtrr_table.cpp ${MODULE_DIR}/mtrr/mtrr_on_all_cpus.cpp
         ${MODULE_DIR}/mtrr/mtrr_change.cpp ${MODULE_DIR}/mtrr/build_mtrr_settings.cpp
         ${MODULE_DIR}/mtrr/mtrr_initial_settings.cpp ${MODULE_DIR}/mtrr/mtrr_plan.cpp
         ${MODULE_DIR}/mtrr/mtrr_flash_range.cpp
         ${MODULE_DIR}/mp/mp_dispatch.cpp ${MODULE_DIR}/features/program_prefetchers.cpp
         ${MODULE_DIR}/policy/direct_settings.cpp ${MODULE_DIR}/policy/derived_settings.cpp
         ${MODULE_DIR}/smm/smram_base.cpp ${MODULE_DIR}/lib/status_codes.cpp
         ${MODULE_DIR}/lib/processor_identity.cpp ${MODULE_DIR}/lib/register_access.cpp
         ${MODULE_DIR}/lib/base_memory.cpp ${MODULE_DIR}/platform/module_guids.cpp
  SUPPORT ${FUZZ_SEAM} ${FUZZ_PEI})

add_fuzz_target(hob-walk-fuzz ${FUZZ_DIR}/hob_walk_fuzz.cpp
  MODULE ${MODULE_DIR}/lib/hob_list.cpp
  SUPPORT ${FUZZ_SEAM} ${FUZZ_DIR}/support/fuzz_hob_list.cpp)

add_fuzz_target(bist-cpu-hob-fuzz ${FUZZ_DIR}/bist_cpu_hob_fuzz.cpp
  MODULE ${MODULE_DIR}/handoff/bist_results.cpp ${MODULE_DIR}/handoff/update_cpu_hob.cpp
         ${MODULE_DIR}/lib/hob_list.cpp ${MODULE_DIR}/lib/status_codes.cpp
         ${MODULE_DIR}/lib/processor_identity.cpp ${MODULE_DIR}/mp/mp_dispatch.cpp
         ${MODULE_DIR}/lib/register_access.cpp ${MODULE_DIR}/lib/base_memory.cpp
         ${MODULE_DIR}/platform/module_guids.cpp
  SUPPORT ${FUZZ_SEAM} ${FUZZ_PEI} ${FUZZ_DIR}/support/fuzz_hob_list.cpp)

# The machine description reader of procinit-sim: sim sources, hosted.
find_package(nlohmann_json 3 REQUIRED)
include(cmake/embed_presets.cmake)
add_fuzz_target(machine-json-fuzz ${FUZZ_DIR}/machine_json_fuzz.cpp
  SUPPORT ${CMAKE_SOURCE_DIR}/sim/machine/machine_json.cpp ${CMAKE_SOURCE_DIR}/sim/machine/strict_json.cpp
          ${CMAKE_SOURCE_DIR}/sim/machine/family_model.cpp ${CMAKE_SOURCE_DIR}/sim/machine/machine_check_layout.cpp
          ${CMAKE_SOURCE_DIR}/sim/cpu/cpuid_model.cpp ${CMAKE_SOURCE_DIR}/sim/flash/microcode_volume_builder.cpp
          ${CMAKE_SOURCE_DIR}/sim/pei/pei_foundation.cpp ${MODULE_DIR}/platform/module_guids.cpp
          ${PRESETS_SOURCE})
target_link_libraries(machine-json-fuzz PRIVATE nlohmann_json::nlohmann_json)
