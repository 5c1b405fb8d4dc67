// Nothing of its own: the assembler is sim/flash/microcode_volume_builder.cpp.
#include "tests/support/microcode_volume.h"
