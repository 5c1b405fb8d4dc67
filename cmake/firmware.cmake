# The deliverable: the module alone, freestanding IA32, linked to run in place
# at a fixed flash address, as an ELF32 and a PE32 image.
set(PROCINIT_IMAGE_BASE "0xFFE00000" CACHE STRING "Flash address of the module image (PE32 image base)")

set(FIRMWARE_FLAGS -march=i686 -fno-pic -fno-pie -mgeneral-regs-only -nostdlib -fno-stack-protector -Os
  -ffunction-sections -fdata-sections)

add_executable(procinit.elf ${MODULE_SHARED_SOURCES} ${MODULE_IA32_SOURCES})
add_dependencies(procinit.elf procinit_ap_layout_offsets)
target_include_directories(procinit.elf PRIVATE ${MODULE_DIR} ${AP_LAYOUT_DIR})
target_compile_options(procinit.elf PRIVATE ${MODULE_COMPILE_OPTIONS} ${MODULE_FIRMWARE_OPTIONS} ${FIRMWARE_FLAGS})
target_link_options(procinit.elf PRIVATE -nostdlib -static -no-pie -Wl,--no-undefined
  -Wl,-T,${CMAKE_SOURCE_DIR}/firmware/procinit.ld -Wl,--defsym=IMAGE_BASE=${PROCINIT_IMAGE_BASE}
  -Wl,--gc-sections -Wl,--build-id=none -Wl,-e,_ModuleEntryPoint -Wl,-Map,${CMAKE_BINARY_DIR}/procinit.map)
set_target_properties(procinit.elf PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/firmware/procinit.ld)

find_program(OBJCOPY objcopy REQUIRED)
add_custom_command(TARGET procinit.elf POST_BUILD
  COMMAND ${OBJCOPY} -O pei-i386 --image-base ${PROCINIT_IMAGE_BASE} --subsystem efi-app
          --section-alignment 0x1000 --file-alignment 0x1000
          $<TARGET_FILE:procinit.elf> ${CMAKE_BINARY_DIR}/procinit.efi
  COMMAND ${CMAKE_SOURCE_DIR}/firmware/check-image.sh $<TARGET_FILE:procinit.elf> ${CMAKE_BINARY_DIR}/procinit.efi
  COMMENT "PE32 image and its size"
  VERBATIM)
include(cmake/qemu_rom.cmake)
