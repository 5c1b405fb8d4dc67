// The microcode update format: a 48-byte header, the update data, and an
// optional table of further processor signatures the update serves.
#pragma once

#include "platform/types.h"

struct MICROCODE_UPDATE_HEADER {
  UINT32 HeaderVersion;  // 1; anything else ends a walk over the updates
  INT32 UpdateRevision;  // signed: a negative revision is always loaded
  UINT32 Date;
  UINT32 ProcessorSignature;  // the full CPUID 1 EAX, stepping included
  UINT32 Checksum;
  UINT32 LoaderRevision;
  UINT32 ProcessorFlags;  // the platform bits (1 << platform ID) the update serves
  UINT32 DataSize;        // 0: the update is 2048 bytes in all
  UINT32 TotalSize;       // header, data and extended table
  UINT8 Reserved[12];
  // DataSize bytes of update data follow: what MSR 0x79 is given
};
static_assert(sizeof(MICROCODE_UPDATE_HEADER) == 48);
static_assert(offsetof(MICROCODE_UPDATE_HEADER, HeaderVersion) == 0x00);
static_assert(offsetof(MICROCODE_UPDATE_HEADER, UpdateRevision) == 0x04);
static_assert(offsetof(MICROCODE_UPDATE_HEADER, Date) == 0x08);
static_assert(offsetof(MICROCODE_UPDATE_HEADER, ProcessorSignature) == 0x0C);
static_assert(offsetof(MICROCODE_UPDATE_HEADER, Checksum) == 0x10);
static_assert(offsetof(MICROCODE_UPDATE_HEADER, LoaderRevision) == 0x14);
static_assert(offsetof(MICROCODE_UPDATE_HEADER, ProcessorFlags) == 0x18);
static_assert(offsetof(MICROCODE_UPDATE_HEADER, DataSize) == 0x1C);
static_assert(offsetof(MICROCODE_UPDATE_HEADER, TotalSize) == 0x20);
static_assert(offsetof(MICROCODE_UPDATE_HEADER, Reserved) == 0x24);

constexpr UINT32 kMicrocodeHeaderVersion = 1;
constexpr UINT32 kMicrocodeDefaultTotalSize = 0x800;  // the size of an update whose DataSize is 0
constexpr UINT32 kMicrocodeUpdateAlignment = 16;      // each update starts 16-byte aligned in the file

struct MICROCODE_EXTENDED_SIGNATURE {
  UINT32 ProcessorSignature;
  UINT32 ProcessorFlags;
  UINT32 Checksum;
};
static_assert(sizeof(MICROCODE_EXTENDED_SIGNATURE) == 12);
static_assert(offsetof(MICROCODE_EXTENDED_SIGNATURE, ProcessorSignature) == 0x00);
static_assert(offsetof(MICROCODE_EXTENDED_SIGNATURE, ProcessorFlags) == 0x04);
static_assert(offsetof(MICROCODE_EXTENDED_SIGNATURE, Checksum) == 0x08);

// Present when TotalSize exceeds DataSize + 48, at header + 48 + DataSize.
struct MICROCODE_EXTENDED_TABLE {
  UINT32 ExtendedSignatureCount;
  UINT32 ExtendedChecksum;
  UINT8 Reserved[12];
  // ExtendedSignatureCount MICROCODE_EXTENDED_SIGNATURE entries follow
};
static_assert(sizeof(MICROCODE_EXTENDED_TABLE) == 20);
static_assert(offsetof(MICROCODE_EXTENDED_TABLE, ExtendedSignatureCount) == 0x00);
static_assert(offsetof(MICROCODE_EXTENDED_TABLE, ExtendedChecksum) == 0x04);
static_assert(offsetof(MICROCODE_EXTENDED_TABLE, Reserved) == 0x08);

// A table listing this many signatures or more is taken as damaged: the
// search in its volume ends with no result.
constexpr UINT32 kMicrocodeExtendedSignatureLimit = 20;
