// Fuzz target of the MTRR table saved for an S3 resume: the CpuS3Resume
// variable and the table it points to, through the End-of-PEI MTRR step
// (ReadCpuS3ResumeVariable, ApplyFinalMtrrs: the copy of the saved table,
// then MtrrWriteTable on the processor).
//
// Physical memory holds only the fuzzed table, at the fuzzed address, in a
// heap block of exactly its size; everything else is absent (mapping it
// answers null), and a mapping that reaches into SMRAM or past 4 GB stops
// the run. Every MSR write is checked: only the processor's MTRRs (the
// variable pairs MTRRCAP counts, the fixed ranges when it has them, the
// default type), only with values the processor takes, and between the
// change's begin and end only entries of the saved table, in its order.
//
// Input: variable form (1 byte: bits 1:0 0 the 4-byte variable, 1 a variable
// of bits 5:2 % 9 bytes, 2 no variable, 3 no variable PPI), the variable's
// bytes (4, of which the first that many are stored), MTRRCAP (2 bytes:
// bits 7:0 % 17 pairs, bit 8 fixed ranges, bit 10 write-combining), the
// physical address width (1 byte, 32 + value % 21), the SMRAM base register
// (4 bytes), pairs based in the flash window (2 bytes, one bit a pair), then
// the table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "entry/entry_steps.h"
#include "entry/final_mtrrs.h"
#include "lib/msr_index.h"
#include "mtrr/mtrr_programming.h"
#include "platform/module_guids.h"
#include "smm/smram_base.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/fuzz/support/fuzz_machine.h"
#include "tests/fuzz/support/fuzz_pei.h"
#include "tests/fuzz/support/fuzz_variables.h"

namespace {

struct Setting {
  uint32_t index;
  uint64_t value;
};

struct State {
  uint64_t tableAddress;
  bool haveTable;   // the S3 value names a table
  uint8_t* table;   // heap block of tableSize bytes
  size_t tableSize;
  uint64_t smramBase;
  uint64_t capability;
  uint64_t addressMask;
  std::vector<Setting> saved;  // the table's entries up to its terminator
  std::vector<Setting> written;  // every MSR write, in order
};
State state;

void* MapTable(uint32_t address, uint32_t length) {
  const uint64_t at = address, end = at + length;
  if (end > 0x100000000ull) fuzz::Fail("mapping past 4 GB", address);
  if (at < state.smramBase + kSmramSize && end > state.smramBase) fuzz::Fail("mapping of SMRAM", address);
  if (!state.haveTable) fuzz::Fail("physical memory mapped without a saved table", address);
  if (length == 0 || at < state.tableAddress || end > state.tableAddress + state.tableSize) return nullptr;
  return state.table + (at - state.tableAddress);
}

bool TypeTaken(uint64_t type) {
  return type == 0 || type == 4 || type == 5 || type == 6 || (type == 1 && (state.capability & 0x400) != 0);
}

// Whether a write of Value to MSR Index is one the module may make and the
// processor takes.
bool MtrrWriteAllowed(uint32_t index, uint64_t value) {
  const uint32_t pairs = static_cast<uint32_t>(state.capability & 0xFF);
  if (index == MSR_MTRR_DEFAULT_TYPE) return (value & ~0xCFFull) == 0 && TypeTaken(value & 0xFF);
  const bool fixed = index == 0x250 || index == 0x258 || index == 0x259 || (index >= 0x268 && index <= 0x26F);
  if (fixed) {
    if ((state.capability & 0x100) == 0) return false;
    for (int byte = 0; byte < 8; ++byte)
      if (!TypeTaken(value >> (8 * byte) & 0xFF)) return false;
    return true;
  }
  if (index < 0x200 || index >= 0x200 + 2 * pairs || index > 0x21F) return false;
  if ((value & ~state.addressMask) != 0) return false;
  if ((index & 1) == 0) return (value & 0xF00) == 0 && TypeTaken(value & 0xFF);
  return (value & 0x7FF) == 0;
}

void OnMsrWrite(uint32_t index, uint64_t value) {
  if (!MtrrWriteAllowed(index, value)) fuzz::Fail("a write to an MSR the module must not write, or of a value it refuses", index);
  state.written.push_back({index, value});
}

// The change as a whole: MTRRs off, then only entries of the saved table in
// its order (or, without one, the flash window's pairs cleared), then MTRRs
// on. The saved table may itself hold the default type, so the frame is
// told apart only once everything is written.
void CheckWrites() {
  const std::vector<Setting>& w = state.written;
  if (w.size() < 2 || w.front().index != MSR_MTRR_DEFAULT_TYPE || w.front().value != 0)
    fuzz::Fail("the MTRR change did not begin with the MTRRs off");
  if (w.back().index != MSR_MTRR_DEFAULT_TYPE || w.back().value != kMtrrDefaultTypeOn)
    fuzz::Fail("the MTRR change did not end with the MTRRs on");
  size_t cursor = 0;
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    if (!state.haveTable) {
      if (w[i].value != 0) fuzz::Fail("a flash-window pair written with a value", w[i].index);
      continue;
    }
    while (cursor < state.saved.size() && (state.saved[cursor].index != w[i].index || state.saved[cursor].value != w[i].value))
      ++cursor;
    if (cursor == state.saved.size()) fuzz::Fail("an MTRR write that is not the saved table's, in its order", w[i].index);
    ++cursor;
  }
}

// The S3 value the module reads: what the variable service gives into a
// zeroed word, 0 when it fails.
uint32_t StoreS3Variable(uint8_t form, const uint8_t value[4]) {
  const unsigned kind = form & 3;
  if (kind >= 2) {
    if (kind == 2) fuzz::ThePei().ppis.push_back({&gPeiReadOnlyVariablePpiGuid, fuzz::VariablePpi()});
    return 0;
  }
  fuzz::ThePei().ppis.push_back({&gPeiReadOnlyVariablePpiGuid, fuzz::VariablePpi()});
  const size_t length = kind == 0 ? 4 : ((form >> 2) & 0xF) % 9;
  uint8_t bytes[8] = {0};
  std::memcpy(bytes, value, 4);
  fuzz::StoreVariable(kCpuS3ResumeVariableName, &gCpuS3ResumeVariableGuid, bytes, length);
  if (length > 4) return 0;
  uint32_t word = 0;
  std::memcpy(&word, bytes, length);
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t form = in.U8();
  uint8_t value[4];
  for (uint8_t& b : value) b = in.U8();
  const uint16_t capability = in.U16();
  const uint32_t width = 32 + in.U8() % 21;
  const uint32_t smramRegister = in.U32();
  const uint16_t flashPairs = in.U16();
  size_t tableSize = in.Left();
  const uint8_t* tableBytes = in.Bytes(tableSize);

  fuzz::ResetMachine();
  const EFI_PEI_SERVICES** services = fuzz::ResetPei();
  fuzz::ResetVariables();
  fuzz::Pei& pei = fuzz::ThePei();
  pei.bootMode = BOOT_ON_S3_RESUME;
  const uint32_t s3Value = StoreS3Variable(form, value);
  const EFI_PEI_READ_ONLY_VARIABLE_PPI* ppi = pei.ppis.empty() ? nullptr : fuzz::VariablePpi();

  state = State{};
  state.capability = (capability & 0x500) | ((capability & 0xFF) % 17);
  state.addressMask = (1ull << width) - 1;
  fuzz::SetMsr(MSR_MTRR_CAP, state.capability);
  fuzz::SetLeaf(0x80000000, 0x80000008, 0, 0, 0);
  fuzz::SetLeaf(0x80000008, width, 0, 0, 0);
  fuzz::SetMmio(kSmramBaseRegister, smramRegister);
  state.smramBase = (smramRegister & 0xFC000000u) + 0x03000000u;
  for (uint32_t pair = 0; pair < (state.capability & 0xFF); ++pair) {
    fuzz::SetMsr(0x200 + 2 * pair, (flashPairs >> pair & 1) != 0 ? 0xFFF00005u : 0x6u);
    fuzz::SetMsr(0x201 + 2 * pair, 0);
  }
  fuzz::Machine& machine = fuzz::TheMachine();
  machine.onMsrWrite = OnMsrWrite;
  machine.mapPhysical = MapTable;
  machine.interrupts = true;

  std::vector<uint8_t> block(tableBytes, tableBytes + tableSize);
  if (s3Value != 0) {
    state.haveTable = true;
    state.tableAddress = s3Value;
    state.table = block.data();
    state.tableSize = block.size();
    for (size_t at = 0; at + 16 <= tableSize; at += 16) {
      Setting s;
      std::memcpy(&s.index, tableBytes + at, 4);
      std::memcpy(&s.value, tableBytes + at + 8, 8);
      if (s.index == 0) break;
      state.saved.push_back(s);
    }
  }

  const UINT32 read = ReadCpuS3ResumeVariable(services, ppi);
  if (read != s3Value) fuzz::Fail("the S3 value read is not the variable's", read);
  ApplyFinalMtrrs(services, nullptr, read, kFalse);

  CheckWrites();
  if ((machine.cr0 & (kCr0CacheDisable | kCr0NotWriteThrough)) != 0) fuzz::Fail("caches left off", machine.cr0);
  if (!machine.interrupts) fuzz::Fail("interrupts left off");
  fuzz::ReleasePei();
  return 0;
}
