# The module's shared sources: everything above the seam.
set(MODULE_DIR ${CMAKE_SOURCE_DIR}/module)
file(GLOB_RECURSE MODULE_SHARED_SOURCES CONFIGURE_DEPENDS
  ${MODULE_DIR}/entry/*.cpp ${MODULE_DIR}/mp/*.cpp ${MODULE_DIR}/mtrr/*.cpp ${MODULE_DIR}/microcode/*.cpp
  ${MODULE_DIR}/smm/*.cpp ${MODULE_DIR}/handoff/*.cpp ${MODULE_DIR}/features/*.cpp ${MODULE_DIR}/policy/*.cpp ${MODULE_DIR}/lib/*.cpp
  ${MODULE_DIR}/platform/*.cpp ${MODULE_DIR}/mp/*.S)
file(GLOB_RECURSE MODULE_IA32_SOURCES CONFIGURE_DEPENDS ${MODULE_DIR}/arch/ia32/*.cpp ${MODULE_DIR}/arch/ia32/*.S)
file(GLOB_RECURSE MODULE_SIM_SOURCES CONFIGURE_DEPENDS ${MODULE_DIR}/arch/sim/*.cpp)

# The module sees only its own headers and the compiler's freestanding ones.
# Physical address 0 is real memory to the module (the AP mailbox lives
# there), so the compiler must not treat an access to it as impossible.
set(MODULE_COMPILE_OPTIONS -ffreestanding -fno-threadsafe-statics -fno-tree-loop-distribute-patterns
  -fno-delete-null-pointer-checks)
# The firmware image has no runtime at all. The sim flavour keeps unwind
# tables so that the simulated platform can abandon what a processor runs
# (INIT, a reset, a stuck boot) by unwinding through module frames.
set(MODULE_FIRMWARE_OPTIONS -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables)

# The offsets the stackless AP code of both flavours uses, generated from the
# C++ layouts: compile ap_layout_offsets.cxx to assembly text and collect its
# markers into a header.
set(AP_LAYOUT_DIR ${CMAKE_BINARY_DIR}/generated/ap_layout)
set(AP_LAYOUT_HEADER ${AP_LAYOUT_DIR}/ap_layout_offsets.h)
add_custom_command(OUTPUT ${AP_LAYOUT_HEADER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${AP_LAYOUT_DIR}
  COMMAND ${CMAKE_CXX_COMPILER} -m32 -std=c++20 -ffreestanding -S -x c++ -I${MODULE_DIR}
          ${MODULE_DIR}/mp/ap_layout_offsets.cxx -o ${AP_LAYOUT_DIR}/ap_layout_offsets.s
  COMMAND ${CMAKE_COMMAND} -DINPUT=${AP_LAYOUT_DIR}/ap_layout_offsets.s -DOUTPUT=${AP_LAYOUT_HEADER}
          -P ${CMAKE_SOURCE_DIR}/cmake/ap_layout_offsets.cmake
  DEPENDS ${MODULE_DIR}/mp/ap_layout_offsets.cxx ${MODULE_DIR}/mp/mp_context.h ${MODULE_DIR}/platform/types.h
          ${CMAKE_SOURCE_DIR}/cmake/ap_layout_offsets.cmake
  COMMENT "AP layout offsets from the C++ layouts"
  VERBATIM)
# One target owns the header; every target that compiles the stackless AP
# code depends on it, so that parallel builds never generate it twice at once.
add_custom_target(procinit_ap_layout_offsets DEPENDS ${AP_LAYOUT_HEADER})
