# The module's shared sources: everything above the seam.
set(MODULE_DIR ${CMAKE_SOURCE_DIR}/module)
file(GLOB_RECURSE MODULE_SHARED_SOURCES CONFIGURE_DEPENDS
  ${MODULE_DIR}/entry/*.cpp ${MODULE_DIR}/mp/*.cpp ${MODULE_DIR}/mtrr/*.cpp ${MODULE_DIR}/microcode/*.cpp
  ${MODULE_DIR}/smm/*.cpp ${MODULE_DIR}/features/*.cpp ${MODULE_DIR}/policy/*.cpp ${MODULE_DIR}/lib/*.cpp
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
