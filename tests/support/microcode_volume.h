// The volume assembler moved to the simulated platform
// (sim/flash/microcode_volume_builder.h), which the machine reader shares;
// these names stay for code written against the test helper.
#pragma once

#include "sim/flash/microcode_volume_builder.h"

namespace testing_support {

using sim::BuildVolume;
using sim::ExtendedSignature;
using sim::MicrocodeFile;
using sim::MicrocodeUpdate;
using sim::OtherFile;
using sim::Put32;
using sim::VolumeFile;
using sim::VolumeImage;

}  // namespace testing_support
