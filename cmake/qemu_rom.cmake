# The QEMU boot ROM: our own reset code and PEI core (freestanding, like the
# module), the module's PE32 image unchanged at its flash address, and the
# firmware volumes, laid out by tools/fv-builder into one 8 MiB image for
#   qemu-system-i386 -machine q35,smm=on -bios procinit-qemu.rom
# A second ROM, procinit-qemu-bsp-switch.rom, is the test build whose core
# links the module's MP services and switches the BSP before the dispatch
# (firmware/qemu/core/bsp_switch_test.h).
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(QEMU_ROM_DIR ${CMAKE_SOURCE_DIR}/firmware/qemu)
set(FV_BUILDER ${CMAKE_SOURCE_DIR}/tools/fv-builder/fv_builder.py)
file(GLOB QEMU_CORE_SOURCES CONFIGURE_DEPENDS ${QEMU_ROM_DIR}/*.S ${QEMU_ROM_DIR}/core/*.cpp)
# What the module's MP services need, without the module's own C runtime
# functions (the core has its own).
set(QEMU_MP_SOURCES ${MODULE_IA32_SOURCES})
list(FILTER QEMU_MP_SOURCES EXCLUDE REGEX "compiler_support\\.cpp$")
file(GLOB QEMU_MP_MODULE_SOURCES CONFIGURE_DEPENDS ${MODULE_DIR}/mp/*.cpp ${MODULE_DIR}/mp/*.S ${MODULE_DIR}/lib/*.cpp
  ${MODULE_DIR}/platform/*.cpp)

function(add_qemu_rom name extra_sources)
  set(core ${name}-core.elf)
  add_executable(${core} ${QEMU_CORE_SOURCES} ${extra_sources})
  add_dependencies(${core} procinit_ap_layout_offsets)
  target_include_directories(${core} PRIVATE ${QEMU_ROM_DIR} ${MODULE_DIR} ${AP_LAYOUT_DIR})
  # The core touches memory at physical address 0 on purpose.
  target_compile_options(${core} PRIVATE ${MODULE_COMPILE_OPTIONS} ${MODULE_FIRMWARE_OPTIONS}
    ${FIRMWARE_FLAGS} -fno-delete-null-pointer-checks)
  target_link_options(${core} PRIVATE -nostdlib -static -no-pie -Wl,--no-undefined
    -Wl,-T,${QEMU_ROM_DIR}/rom.ld -Wl,--gc-sections -Wl,--build-id=none -Wl,-Map,${CMAKE_BINARY_DIR}/${name}-core.map)
  set_target_properties(${core} PROPERTIES LINK_DEPENDS ${QEMU_ROM_DIR}/rom.ld)
  add_custom_command(TARGET ${core} POST_BUILD
    COMMAND ${OBJCOPY} -O binary --gap-fill 0xff $<TARGET_FILE:${core}> ${CMAKE_BINARY_DIR}/${name}-core.bin
    COMMENT "Boot core of ${name} as a flat image ending at 4 GB"
    VERBATIM)

  set(rom ${CMAKE_BINARY_DIR}/${name}.rom)
  add_custom_command(OUTPUT ${rom}
    COMMAND ${Python3_EXECUTABLE} ${FV_BUILDER} rom --layout ${QEMU_ROM_DIR}/rom-layout.json
            --input core=${CMAKE_BINARY_DIR}/${name}-core.bin
            --input module=${CMAKE_BINARY_DIR}/procinit.efi
            --output ${rom}
    DEPENDS ${core} procinit.elf ${FV_BUILDER} ${QEMU_ROM_DIR}/rom-layout.json
            ${QEMU_ROM_DIR}/microcode-updates.json ${QEMU_ROM_DIR}/default-variables.json
    COMMENT "QEMU boot ROM ${name}.rom"
    VERBATIM)
  add_custom_target(${name}-rom ALL DEPENDS ${rom})
endfunction()

add_qemu_rom(procinit-qemu "${QEMU_ROM_DIR}/bsp-switch-test/no_bsp_switch_test.cpp;${MODULE_DIR}/platform/module_guids.cpp")
add_qemu_rom(procinit-qemu-bsp-switch
  "${QEMU_ROM_DIR}/bsp-switch-test/bsp_switch_test.cpp;${QEMU_MP_MODULE_SOURCES};${QEMU_MP_SOURCES}")
