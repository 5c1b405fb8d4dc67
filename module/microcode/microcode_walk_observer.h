// What the walk over a firmware volume tells an observer on its way: every
// file header and update header it reads, the update it returns, or where
// and why it stops. The walk works the same with or without an observer;
// tools use one to show a volume as the module sees it.
#pragma once

#include "platform/types.h"

enum MICROCODE_WALK_EVENT_KIND : UINT32 {
  MicrocodeWalkFileHeader = 1,  // a file header read at Offset
  MicrocodeWalkMicrocodeFile,   // the file at Offset is the one searched
  MicrocodeWalkUpdateHeader,    // an update header at Offset is tested
  MicrocodeWalkFound,           // the update at Offset is returned; Detail: 0 by its header, N by extended entry N - 1
  MicrocodeWalkStopped,         // the walk ends with no result; Detail is a MICROCODE_WALK_STOP
};

// Why a walk ended with no result, and the offset each reports.
enum MICROCODE_WALK_STOP : UINT32 {
  MicrocodeStopVolumeTooShort = 1,       // fewer readable bytes than the volume header read (offset 0)
  MicrocodeStopSignature,                // no "_FVH" (offset 0x28)
  MicrocodeStopFvLength,                 // FvLength shorter than the header read, or past the readable bytes (0x20)
  MicrocodeStopFileListEnd,              // the next file header would run past the volume (its offset)
  MicrocodeStopFreeSpace,                // a name starting with 0xFFFFFFFF: no file after it (its offset)
  MicrocodeStopFileSizeZero,             // a file of size 0 (its offset)
  MicrocodeStopUpdatePastFile,           // an update header would run past the microcode file (its offset)
  MicrocodeStopHeaderVersion,            // an update header whose HeaderVersion is not 1 (its offset)
  MicrocodeStopExtendedTablePastFile,    // the extended table would run past the file (the table's offset)
  MicrocodeStopExtendedCount,            // 20 extended signatures or more (the table's offset)
  MicrocodeStopExtendedEntriesPastFile,  // the table's entries would run past the file (the table's offset)
  MicrocodeStopStepZero,                 // an update whose size would not advance the walk (its offset)
  MicrocodeStopEndOfFile,                // the next update would start at or past the file's end (that offset)
};

struct MICROCODE_WALK_EVENT {
  UINT32 Kind;    // a MICROCODE_WALK_EVENT_KIND
  UINT32 Detail;  // see the kinds
  UINT64 Offset;  // from the volume's base
};
static_assert(sizeof(MICROCODE_WALK_EVENT) == 16);
static_assert(offsetof(MICROCODE_WALK_EVENT, Kind) == 0);
static_assert(offsetof(MICROCODE_WALK_EVENT, Detail) == 4);
static_assert(offsetof(MICROCODE_WALK_EVENT, Offset) == 8);

struct MICROCODE_WALK_OBSERVER {
  void (*Notify)(void* Context, const MICROCODE_WALK_EVENT* Event);
  void* Context;
};
