// The multiprocessor control block and the per-processor table. The AP-side
// code of both flavours addresses these at offsets generated from these
// layouts, and every offset is pinned.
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

// The contract of every word the processors share. Each line: who writes
// it and with which operation; who waits on it and for what. "store" and
// "load" are the seam's release stores and acquire loads; "locked" are its
// locked exchange, increment and decrement (full barriers). Nothing here is
// written with a plain racing store once another processor may look at it.
struct MP_SERVICES_CONTEXT {
  // CPU_DATA_ENTRY array, 0 until numbering. BSP: store, once, before it
  // hands out the first slot. APs: load after they have their number.
  UINT32 CpuData;
  // Where a parking AP jumps; 0: it halts. Never set by this module.
  UINT32 ParkVector;
  // Numbering: the APIC_ID_SLOT offered to the next AP. BSP: store, then
  // waits for 0; APs: locked exchange with 0 until non-zero. Re-wake: the
  // number of the processor woken, stored by the BSP before the INIT.
  UINT32 SlotMailbox;
  // Low half of the AP stack pages' address. BSP only.
  UINT32 ApStackBase;
  // Start-up: the stack top offered to the next AP. BSP: store, then waits
  // for 0; APs: locked exchange into their stack pointer until non-zero.
  UINT32 StackHandout;
  // Start-up broadcasts: the procedure (0: none) and its argument. BSP:
  // store Argument, then Procedure; APs: load and wait for non-zero, then
  // for 0 again.
  UINT32 StartupProcedure;
  UINT32 StartupArgument;
  // APs still to acknowledge the current start-up step. BSP: store while no
  // AP counts it, then waits for 0; APs: locked decrement.
  UINT32 PendingCount;
  // Number of the current BSP. BSP: store at numbering; the former BSP of a
  // switch: locked exchange with its number. Read by the BSP.
  UINT32 BspIndex;
  // Processors including the BSP. BSP: store before any dispatch.
  UINT32 CpuCount;
  // Procedure runs handed out and not yet finished. BSP: store while it is
  // 0 and no AP counts it, or locked increment; APs: locked decrement after
  // they stored 0 to their entry's Procedure. BSP waits for 0.
  UINT32 BusyCount;
  // APs that have entered the parked state. APs: locked increment when they
  // park (then ParkCounted), locked decrement when a re-wake brings them back
  // (only if they had counted themselves). Read by the BSP after a waited park.
  UINT32 ParkedCount;
  // Some AP has an x2APIC ID of 255 or more. APs: store 1. Read by the BSP
  // once every AP has acknowledged start-up.
  UINT8 NeedsX2Apic;
  // The BSP was in x2APIC mode at numbering. BSP only; each AP reads its own
  // ID in its own mode.
  UINT8 X2ApicMode;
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

// One per processor. Procedure is the hand-over word: the BSP stores
// Argument, then Procedure (only while Procedure is 0); the AP loads it,
// runs it, stores 0, then decrements BusyCount (locked). Parked: stored 1 by
// the BSP; the AP loads it before it looks at Procedure; stored 0 by the AP
// when a re-wake brings it back. ApicId, Bist: stored by the AP before its
// locked decrement of PendingCount, read by the BSP after the wait for 0.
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
