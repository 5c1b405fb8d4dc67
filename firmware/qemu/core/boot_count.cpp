#include "core/boot_count.h"

#include "core/cpu_io.h"
#include "core/report_line.h"

namespace {

constexpr UINT16 kCmosIndexPort = 0x70;
constexpr UINT16 kCmosDataPort = 0x71;
constexpr UINT8 kBootCountByte = 0x7E;
// The bytes the module's power set-up keeps across boots: the saved turbo
// ratio, the flex-ratio reset marker, the alternative turbo ratio.
constexpr UINT8 kModuleCmosBytes[] = {0x51, 0x54, 0x55};

UINT8 CmosRead(UINT8 index) {
  cpu::Out8(kCmosIndexPort, index);
  return cpu::In8(kCmosDataPort);
}

void CmosWrite(UINT8 index, UINT8 value) {
  cpu::Out8(kCmosIndexPort, index);
  cpu::Out8(kCmosDataPort, value);
}

void AddModuleCmosBytes(ReportLine& line) {
  for (UINT8 index : kModuleCmosBytes) line.Register("cmos.", index, CmosRead(index), 2);
}

}  // namespace

UINT32 CountThisBoot() {
  const UINT32 count = CmosRead(kBootCountByte) + 1u;
  CmosWrite(kBootCountByte, static_cast<UINT8>(count));
  ReportLine line("boot");
  line.Hex("count", count);
  AddModuleCmosBytes(line);
  return count;
}

void ReportModuleCmosBytes() {
  ReportLine line("cmos-after-module");
  AddModuleCmosBytes(line);
}
