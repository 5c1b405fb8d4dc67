// Writing the MTRRs on every processor: the plan of the entry, the final
// settings at the end of PEI, and the exit from the no-evict (cache-as-RAM)
// mode of early boot. Every per-processor procedure touches only the MSRs
// and control registers of the processor that runs it.
#pragma once

#include "mp/mp_services.h"
#include "mtrr/mtrr_table.h"
#include "platform/types.h"

struct CPU_POLICY;

constexpr UINT32 MSR_MTRR_DEFAULT_TYPE = 0x2FF;   // bit 11 MTRRs on, bit 10 fixed ranges on, 7:0 type
constexpr UINT32 MSR_NO_EVICT_MODE = 0x2E0;       // bits 1:0, cache-as-RAM of early boot
constexpr UINT64 kMtrrDefaultTypeOn = 0xC00;      // MTRRs and fixed ranges on, default uncacheable
constexpr UINT32 kCr0CacheDisable = 1u << 30;     // CD
constexpr UINT32 kCr0NotWriteThrough = 1u << 29;  // NW

// The plan on every processor, in four steps that each finish everywhere
// before the next begins: caches off, the table, the prefetchers (with
// Policy, which may be null), MTRRs and caches on. No processor writes an
// MTRR before every processor has disabled its caches, and none enables
// them again before every processor has written its table and prefetchers.
// Interrupts stay off on the BSP meanwhile.
void ProgramMtrrsOnAllCpus(MP_SERVICES_CONTEXT* Context, const MTRR_SETTINGS_TABLE* Table, const CPU_POLICY* Policy);

// The final settings, in the same frame without the prefetcher step: the
// table saved for an S3 resume at physical address SavedTable, or, when
// SavedTable is 0, the flash window removed. WaitEach runs each step on one
// processor after the other. The saved table was written by another
// firmware phase and is checked first (MtrrCopySavedTable); answers the
// number of its entries that were not written, 0 when all were.
UINT32 ApplyMtrrsOnAllCpus(MP_SERVICES_CONTEXT* Context, UINT32 SavedTable, BOOLEAN WaitEach);

// The per-processor steps (AP_PROCEDUREs).
void MtrrBeginChange(UINT32 CpuNumber, UINT32 Argument);  // CD on, NW off, WBINVD; first thread: MTRRs off
void MtrrWriteTable(UINT32 CpuNumber, UINT32 Table);      // every entry up to the terminator
void MtrrEndChange(UINT32 CpuNumber, UINT32 Argument);    // MTRRs on, then caches on; no flush
// First thread of a core only: from the highest planned pair down, clears
// the pairs based at or above 0xFF800000 and stops at the first lower one.
void MtrrClearFlashRange(UINT32 CpuNumber, UINT32 Argument);

// Ends no-evict mode where it is on, on the first thread of a core: MTRRs
// off and MSR 0x2E0 bits 1 then 0 cleared, with INVD before the register
// changes on the families that need it and after them on the others.
void ExitNoEvictMode(UINT32 CpuNumber, UINT32 Argument);

// The saved S3 table, read from physical memory, into Copy: only whole
// entries below 4 GB and outside SMRAM are read, at most the 52 entries of
// the module's own table (51 settings and the terminator); an entry whose
// MSR is not an MTRR of this processor, or whose value it would refuse, is
// left out. Answers the number of entries left out, counting a table that
// runs on past what may be read as one. Copy always ends with a terminator.
UINT32 MtrrCopySavedTable(UINT32 SavedTable, MTRR_SETTINGS_TABLE* Copy);

// Whether the processor takes Value in MTRR Index without #GP: Index is a
// variable MTRR below 0x200 + 2 * VCNT, a fixed-range MTRR (when the
// capability has them) or the default type; memory types are 0, 1 (when
// the capability has write-combining), 4, 5 or 6; no reserved bit and no
// bit at or above the physical address width is set.
BOOLEAN MtrrValueAccepted(UINT32 Index, UINT64 Value, UINT64 Capability, UINT64 AddressMask);
