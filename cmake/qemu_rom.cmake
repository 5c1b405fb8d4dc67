# The QEMU boot ROM: our own reset code and PEI core (freestanding, like the
# module), the module's PE32 image unchanged at its flash address, and the
# firmware volumes, laid out by tools/fv-builder into one 8 MiB image for
#   qemu-system-i386 -machine q35,smm=on -bios procinit-qemu.rom
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(QEMU_ROM_DIR ${CMAKE_SOURCE_DIR}/firmware/qemu)
file(GLOB QEMU_CORE_SOURCES CONFIGURE_DEPENDS ${QEMU_ROM_DIR}/*.S ${QEMU_ROM_DIR}/core/*.cpp)

add_executable(procinit-qemu-core.elf ${QEMU_CORE_SOURCES} ${MODULE_DIR}/platform/module_guids.cpp)
target_include_directories(procinit-qemu-core.elf PRIVATE ${QEMU_ROM_DIR} ${MODULE_DIR})
# The core touches memory at physical address 0 on purpose.
target_compile_options(procinit-qemu-core.elf PRIVATE ${MODULE_COMPILE_OPTIONS} ${MODULE_FIRMWARE_OPTIONS}
  ${FIRMWARE_FLAGS} -fno-delete-null-pointer-checks)
target_link_options(procinit-qemu-core.elf PRIVATE -nostdlib -static -no-pie -Wl,--no-undefined
  -Wl,-T,${QEMU_ROM_DIR}/rom.ld -Wl,--gc-sections -Wl,--build-id=none -Wl,-Map,${CMAKE_BINARY_DIR}/procinit-qemu-core.map)
set_target_properties(procinit-qemu-core.elf PROPERTIES LINK_DEPENDS ${QEMU_ROM_DIR}/rom.ld)
add_custom_command(TARGET procinit-qemu-core.elf POST_BUILD
  COMMAND ${OBJCOPY} -O binary --gap-fill 0xff $<TARGET_FILE:procinit-qemu-core.elf> ${CMAKE_BINARY_DIR}/procinit-qemu-core.bin
  COMMENT "Boot core as a flat image ending at 4 GB"
  VERBATIM)

set(QEMU_ROM ${CMAKE_BINARY_DIR}/procinit-qemu.rom)
set(FV_BUILDER ${CMAKE_SOURCE_DIR}/tools/fv-builder/fv_builder.py)
add_custom_command(OUTPUT ${QEMU_ROM}
  COMMAND ${Python3_EXECUTABLE} ${FV_BUILDER} rom --layout ${QEMU_ROM_DIR}/rom-layout.json
          --input core=${CMAKE_BINARY_DIR}/procinit-qemu-core.bin
          --input module=${CMAKE_BINARY_DIR}/procinit.efi
          --output ${QEMU_ROM}
  DEPENDS procinit-qemu-core.elf procinit.elf ${FV_BUILDER} ${QEMU_ROM_DIR}/rom-layout.json
          ${QEMU_ROM_DIR}/microcode-updates.json ${QEMU_ROM_DIR}/default-variables.json
  COMMENT "QEMU boot ROM procinit-qemu.rom"
  VERBATIM)
add_custom_target(procinit-qemu-rom ALL DEPENDS ${QEMU_ROM})
