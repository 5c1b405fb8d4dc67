// The multiprocessor control block and the per-processor table. The AP-side
// assembly addresses these at fixed offsets, so every offset is pinned.
#pragma once

#include "platform/types.h"

// A procedure run on one or all processors: CpuNumber first, then an opaque
// 32-bit argument (as a rule a pointer).
typedef void (*AP_PROCEDURE)(UINT32 CpuNumber, UINT32 Argument);

constexpr UINT32 kBspProcedureMarker = 0xFFFFFFFFu;  // CPU_DATA_ENTRY.Procedure of the BSP
constexpr UINT32 kApStackSize = 0x1000;
// The GDT in force on the BSP, which the APs load too, has flat 4-GB data at
// this selector and flat 4-GB 32-bit code at the next.
constexpr UINT32 kFlatDataSelector = 0x08;
constexpr UINT32 kFlatCodeSelector = 0x10;

struct MP_SERVICES_CONTEXT {
  UINT32 CpuData;           // CPU_DATA_ENTRY array, 0 until numbering
  UINT32 ParkVector;        // where a parking AP jumps; 0: it halts
  UINT32 SlotMailbox;       // APIC_ID_SLOT offered during numbering; processor number on a re-wake
  UINT32 ApStackBase;       // low half of the AP stack pages' address
  UINT32 StackHandout;      // stack top offered to the next AP at start-up
  UINT32 StartupProcedure;  // AP_PROCEDURE for the start-up loop; 0: none
  UINT32 StartupArgument;
  UINT32 PendingCount;      // APs still to acknowledge the current start-up step
  UINT32 BspIndex;
  UINT32 CpuCount;
  UINT32 BusyCount;         // procedure runs handed out and not yet finished
  UINT32 ParkedCount;
  UINT8 NeedsX2Apic;        // some AP has an x2APIC ID of 255 or more
  UINT8 X2ApicMode;         // the BSP was in x2APIC mode at numbering (each AP reads its ID in its own mode)
  UINT8 Reserved[2];
};
static_assert(offsetof(MP_SERVICES_CONTEXT, CpuData) == 0x00);
static_assert(offsetof(MP_SERVICES_CONTEXT, ParkVector) == 0x04);
static_assert(offsetof(MP_SERVICES_CONTEXT, SlotMailbox) == 0x08);
static_assert(offsetof(MP_SERVICES_CONTEXT, ApStackBase) == 0x0C);
static_assert(offsetof(MP_SERVICES_CONTEXT, StackHandout) == 0x10);
static_assert(offsetof(MP_SERVICES_CONTEXT, StartupProcedure) == 0x14);
static_assert(offsetof(MP_SERVICES_CONTEXT, StartupArgument) == 0x18);
static_assert(offsetof(MP_SERVICES_CONTEXT, PendingCount) == 0x1C);
static_assert(offsetof(MP_SERVICES_CONTEXT, BspIndex) == 0x20);
static_assert(offsetof(MP_SERVICES_CONTEXT, CpuCount) == 0x24);
static_assert(offsetof(MP_SERVICES_CONTEXT, BusyCount) == 0x28);
static_assert(offsetof(MP_SERVICES_CONTEXT, ParkedCount) == 0x2C);
static_assert(offsetof(MP_SERVICES_CONTEXT, NeedsX2Apic) == 0x30);
static_assert(offsetof(MP_SERVICES_CONTEXT, X2ApicMode) == 0x31);
constexpr UINT32 kMpContextSize = 0x34;
static_assert(sizeof(MP_SERVICES_CONTEXT) == kMpContextSize);

struct CPU_DATA_ENTRY {
  UINT32 Procedure;  // 0 idle, kBspProcedureMarker for the BSP, else the AP_PROCEDURE to run
  UINT32 Argument;   // written before Procedure
  UINT32 StackTop;   // top of the processor's 4-KB stack; 0 for the BSP
  UINT32 ApicId;     // 32-bit x2APIC ID if the processor was in x2APIC mode at numbering, else the 8-bit xAPIC ID
  UINT32 Bist;       // self-test result reported at wake-up; 0 for the BSP
  UINT8 Parked;      // 1: park requested or parked
  // 1 once the AP has counted itself in ParkedCount and is about to halt;
  // set by the AP, cleared by the AP when a re-wake brings it back. A waited
  // park waits for it, so that ParkedCount is exact when the park returns.
  UINT8 ParkCounted;
  UINT8 Reserved[2];
};
static_assert(offsetof(CPU_DATA_ENTRY, Procedure) == 0x00);
static_assert(offsetof(CPU_DATA_ENTRY, Argument) == 0x04);
static_assert(offsetof(CPU_DATA_ENTRY, StackTop) == 0x08);
static_assert(offsetof(CPU_DATA_ENTRY, ApicId) == 0x0C);
static_assert(offsetof(CPU_DATA_ENTRY, Bist) == 0x10);
static_assert(offsetof(CPU_DATA_ENTRY, Parked) == 0x14);
static_assert(offsetof(CPU_DATA_ENTRY, ParkCounted) == 0x15);
static_assert(sizeof(CPU_DATA_ENTRY) == 24);

struct APIC_ID_SLOT {
  UINT32 ApicId;
  UINT32 CpuNumber;  // 0xFFFFFFFF until assigned
};
static_assert(sizeof(APIC_ID_SLOT) == 8);

// The 32 bytes at physical 0x0, borrowed for one wake-up.
struct AP_STARTUP_MAILBOX {
  UINT8 GdtDescriptor[6];  // the BSP's GDTR as SGDT stores it
  UINT8 Unused0[2];
  UINT64 ContinueAddress;  // sign-extended; only the low half is read
  UINT32 StartedCount;     // APs that ran the stub
  UINT32 InFlightCount;    // APs still using low memory
  UINT32 Context;          // MP_SERVICES_CONTEXT address
  UINT8 Unused1[4];
};
static_assert(offsetof(AP_STARTUP_MAILBOX, GdtDescriptor) == 0x00);
static_assert(offsetof(AP_STARTUP_MAILBOX, ContinueAddress) == 0x08);
static_assert(offsetof(AP_STARTUP_MAILBOX, StartedCount) == 0x10);
static_assert(offsetof(AP_STARTUP_MAILBOX, InFlightCount) == 0x14);
static_assert(offsetof(AP_STARTUP_MAILBOX, Context) == 0x18);
static_assert(sizeof(AP_STARTUP_MAILBOX) == 0x20);

// Where the mailbox and the start-up stub live during a wake-up.
constexpr UINT32 kMailboxAddress = 0x0;
constexpr UINT32 kStartupStubAddress = 0x1000;
constexpr UINT32 kStartupStubSize = 0x32;
constexpr UINT32 kStartupStubJumpOffset = 0x2C;  // the far jump's 32-bit offset
constexpr UINT32 kStartupVector = kStartupStubAddress >> 12;

// Two records per BSP switch, on the stack of the processor giving the role up.
struct BSP_SWAP_RECORD {
  UINT32 PartnerStack;   // written by the partner; 0 until then
  UINT32 PartnerRecord;  // the partner's record, whose word 0 this side writes
  UINT32 TargetEntry;    // the target's CPU_DATA_ENTRY (its Procedure word)
};
static_assert(sizeof(BSP_SWAP_RECORD) == 12);
static_assert(offsetof(BSP_SWAP_RECORD, TargetEntry) == 8);

inline CPU_DATA_ENTRY* CpuEntry(const MP_SERVICES_CONTEXT* context, UINT32 number) {
  return U32ToPointer<CPU_DATA_ENTRY>(context->CpuData) + number;
}
