# The deliverable: the module alone, freestanding IA32, linked to run in place
# at a fixed flash address, as an ELF32 and a PE32 image.
set(PROCINIT_IMAGE_BASE "0xFFE00000" CACHE STRING "Flash address of the module image (PE32 image base)")

set(FIRMWARE_FLAGS -march=i686 -fno-pic -fno-pie -mgeneral-regs-only -nostdlib -fno-stack-protector -Os
  -ffunction-sections -fdata-sections)

# The image alone is optimised as one whole at link time (the seam's
# one-instruction primitives are inlined where they are used) and keeps the
# stack 4-byte aligned, all an IA32 PEI module may assume of its callers'
# stacks and all it needs without SSE. The link keeps its relocations
# (--emit-relocs) for the PE32's base relocations.
set(IMAGE_FLAGS -flto -mpreferred-stack-boundary=2)
# Where the check links the image a second time, to find every byte that
# depends on the base.
set(PROCINIT_OTHER_IMAGE_BASE "0x00400000")

find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_program(OBJCOPY objcopy REQUIRED)
set(IMAGE_TOOLS ${CMAKE_SOURCE_DIR}/firmware/image)

add_library(procinit_image_objects OBJECT ${MODULE_SHARED_SOURCES} ${MODULE_IA32_SOURCES})
add_dependencies(procinit_image_objects procinit_ap_layout_offsets)
target_include_directories(procinit_image_objects PRIVATE ${MODULE_DIR} ${AP_LAYOUT_DIR})
target_compile_options(procinit_image_objects PRIVATE ${MODULE_COMPILE_OPTIONS} ${MODULE_FIRMWARE_OPTIONS}
  ${FIRMWARE_FLAGS} ${IMAGE_FLAGS})

# One link of the module's objects at BASE: the ELF, and its PE32 beside it.
function(add_module_image elf base pe32)
  add_executable(${elf} $<TARGET_OBJECTS:procinit_image_objects>)
  set_target_properties(${elf} PROPERTIES LINKER_LANGUAGE CXX)
  target_link_options(${elf} PRIVATE ${FIRMWARE_FLAGS} ${IMAGE_FLAGS} -nostdlib -static -no-pie
    -Wl,--no-undefined -Wl,-T,${CMAKE_SOURCE_DIR}/firmware/procinit.ld -Wl,--defsym=IMAGE_BASE=${base}
    -Wl,--gc-sections -Wl,--emit-relocs -Wl,--build-id=none -Wl,-e,_ModuleEntryPoint
    -Wl,-Map,${CMAKE_BINARY_DIR}/${elf}.map)
  set_target_properties(${elf} PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/firmware/procinit.ld)
  add_custom_command(TARGET ${elf} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOLS}/make_pe32.py --objcopy ${OBJCOPY} --image-base ${base}
            $<TARGET_FILE:${elf}> ${pe32}
    COMMENT "PE32 image of ${elf}"
    VERBATIM)
endfunction()

add_module_image(procinit-other-base.elf ${PROCINIT_OTHER_IMAGE_BASE} ${CMAKE_BINARY_DIR}/procinit-other-base.efi)
add_module_image(procinit.elf ${PROCINIT_IMAGE_BASE} ${CMAKE_BINARY_DIR}/procinit.efi)
# The image is checked as it is made: the build fails on a header a volume
# tool would refuse, an incomplete relocation list, or an image over budget.
add_dependencies(procinit.elf procinit-other-base.elf)
add_custom_command(TARGET procinit.elf POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOLS}/check_image.py $<TARGET_FILE:procinit.elf> ${CMAKE_BINARY_DIR}/procinit.efi
          --other-base ${CMAKE_BINARY_DIR}/procinit-other-base.efi
  COMMENT "Checks of the PE32 image and its size"
  VERBATIM)
include(cmake/qemu_rom.cmake)
