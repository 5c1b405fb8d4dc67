#include "core/low_memory_guard.h"

#include "core/boot_result.h"
#include "core/core_memory.h"
#include "core/report_line.h"

namespace {

struct Region {
  UINT32 Address;
  UINT32 Length;
};
constexpr Region kRegions[] = {{0x0, 0x20}, {0x1000, 0x32}, {0x38000, 0x90}, {0x3FC00, 0x400}};
constexpr UINT32 kTotal = 0x20 + 0x32 + 0x90 + 0x400;

// What the regions held when the module was called.
UINT8 gBefore[kTotal];

// Distinct from zero and from any one repeated byte, so that a region that
// is cleared, or filled with a copy of another, does not pass as restored.
UINT8 Pattern(UINT32 address) { return static_cast<UINT8>((address * 7u) ^ (address >> 8) ^ 0xA5u); }

}  // namespace

void FillBorrowedLowMemory() {
  UINT32 saved = 0;
  for (const Region& r : kRegions) {
    volatile UINT8* p = Physical<UINT8>(r.Address);
    for (UINT32 i = 0; i < r.Length; ++i) {
      p[i] = Pattern(r.Address + i);
      gBefore[saved++] = p[i];
    }
  }
}

void ReportBorrowedLowMemory() {
  UINT32 saved = 0;
  for (const Region& r : kRegions) {
    if (!CoreEqual(gBefore + saved, const_cast<const UINT8*>(Physical<UINT8>(r.Address)), r.Length)) {
      ReportLine("check-failed").Text("what", "borrowed-low-memory-restored").Hex("value", r.Address)
          .Hex("expected", r.Address);
      RecordFailure("borrowed-low-memory-not-restored");
    }
    ReportLine("memory")
        .Hex("address", r.Address)
        .Hex("length", r.Length)
        .Bytes("before", gBefore + saved, r.Length)
        .Bytes("after", const_cast<const UINT8*>(Physical<UINT8>(r.Address)), r.Length);
    saved += r.Length;
  }
}
