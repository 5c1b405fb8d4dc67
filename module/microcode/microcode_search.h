// Finding the microcode update for the calling processor in the flash part:
// the first update, in the first microcode file of a volume, whose signature
// and platform bit match, the volumes tried one after the other.
#pragma once

#include "microcode/microcode_update.h"
#include "microcode/microcode_walk_observer.h"
#include "platform/types.h"

// The firmware volumes searched, in this order.
constexpr UINT32 kMicrocodeVolumeBases[] = {0xFF9B0000, 0xFFFC0000};

// The matching update for the calling processor (its CPUID 1 EAX and the
// platform ID of MSR 0x17), from the first volume that has one; null when
// none has.
MICROCODE_UPDATE_HEADER* FindMicrocodeUpdate();

// The matching update in the volume at VolumeBase, or null. The volume is
// read through MapPhysical, and only as far as its FvLength says; a volume
// whose length would run past 4 GB yields nothing.
MICROCODE_UPDATE_HEADER* FindMicrocodeInVolume(UINT32 VolumeBase);

// The walk over one volume whose first Length bytes are readable at Volume:
// the first update in the volume's first microcode file that serves
// Signature (full, stepping included) and PlatformId (0 to 7), or null. No
// byte outside the volume (FvLength, and at most Length) is read: a file
// header, an update header or an extended signature table that would run
// past the volume's end, or past the end of the microcode file, ends the walk
// with no result, as do a damaged file list, an update header of another
// version, an extended table of 20 signatures or more, and an update whose
// size would not advance the walk. A PlatformId above 31 has no platform bit
// and matches no update: the walk then visits every update it reaches.
// Observer, when given, is told every step (microcode_walk_observer.h).
// The header returned lies where the volume's HeaderLength and sizes put it,
// not necessarily 4-byte aligned: its fields are read as bytes.
MICROCODE_UPDATE_HEADER* SearchMicrocodeVolume(UINT8* Volume, UINT32 Length, UINT32 Signature, UINT32 PlatformId,
                                               const MICROCODE_WALK_OBSERVER* Observer = nullptr);
