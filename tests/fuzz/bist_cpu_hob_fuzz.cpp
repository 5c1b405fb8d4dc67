// Fuzz target of the platform's self-test records and of a CPU HOB another
// module left in the list: CollectBistResults and ReportBistFailures over a
// CPU_BIST_PPI of arbitrary pairs, and UpdateCpuHob over a HOB list whose
// HOBs between the hand-off table and the end HOB are arbitrary bytes.
//
// The PPI, the CPU_INFO_HOB, the processors' data entries and the HOB list
// are heap blocks of exactly their size (AddressSanitizer stops a use past
// one). Checked: every record's BIST is what the PPI says for its processor
// (the last pair for its APIC ID; 4 passes on the family 0x106A0), one
// self-test code per failing record, and the update changes nothing in the
// list but the two widths of one CPU HOB (or creates a HOB of its own).
//
// Input: flags (1 byte: bit 0 no BIST PPI, bit 1 the PPI located but null,
// bit 2 the family 0x106A0, bit 3 HOB creation fails, bit 4 no HOB list, bit
// 5 no CPU_INFO_HOB, bit 6 no MP context), processors (1 byte, % 9), records
// of the CPU_INFO_HOB (1 byte, % 9), the physical address width (1 byte),
// the PPI's count (4 bytes), each processor's APIC ID (4 bytes each), the
// pairs (8 bytes each, up to the count or 1024, zeros once the input ends),
// then the HOBs of the list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "handoff/bist_results.h"
#include "handoff/cpu_hob.h"
#include "lib/status_codes.h"
#include "mp/mp_services.h"
#include "platform/cpu_bist.h"
#include "platform/module_guids.h"
#include "tests/fuzz/support/fuzz_hob_list.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/fuzz/support/fuzz_machine.h"
#include "tests/fuzz/support/fuzz_pei.h"

namespace {

template <typename T>
struct Block {
  explicit Block(size_t size) : bytes(static_cast<uint8_t*>(std::calloc(1, size != 0 ? size : 1))) {
    if (bytes == nullptr) std::abort();
  }
  ~Block() { std::free(bytes); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  T* get() const { return reinterpret_cast<T*>(bytes); }
  uint8_t* bytes;
};

constexpr uint32_t kStartBist = 0x5B000000;  // what the wake-up recorded, per record plus its number

// The BISTs the records must hold afterwards, worked out on their own.
std::vector<uint32_t> ExpectedBists(const std::vector<uint32_t>& apicIds, bool context, uint32_t records,
                                    const CPU_BIST_PAIR* pairs, uint32_t pairCount, bool family106A0) {
  std::vector<uint32_t> bist(records);
  for (uint32_t i = 0; i < records; ++i) bist[i] = kStartBist + i;
  for (uint32_t p = 0; p < pairCount && context; ++p) {
    for (uint32_t cpu = 0; cpu < apicIds.size(); ++cpu) {
      if (apicIds[cpu] != pairs[p].ApicId) continue;
      if (cpu < records) bist[cpu] = pairs[p].Bist;
      break;  // the first processor with that ID
    }
  }
  const uint32_t cpus = context ? static_cast<uint32_t>(apicIds.size()) : 1;
  for (uint32_t i = 0; family106A0 && i < cpus && i < records; ++i)
    if (bist[i] == 4) bist[i] = 0;
  return bist;
}

void CheckCpuHobUpdate(const fuzz::HobList& list, const std::vector<uint8_t>& before, uint32_t width) {
  size_t changed = 0, first = 0;
  for (size_t i = 0; i < list.Size(); ++i)
    if (list.Start()[i] != before[i]) {
      if (changed++ == 0) first = i;
    }
  const fuzz::Pei& pei = fuzz::ThePei();
  if (changed == 0) return;
  if (!pei.createdHobs.empty()) fuzz::Fail("a HOB created and the list changed too");
  // The bytes changed are the widths of one CPU HOB, offsets 8 and 9 of it:
  // the first changed is the memory width, or the I/O width alone.
  if (first < 8 || changed > 2) fuzz::Fail("the list changed outside a CPU HOB's widths", static_cast<uint32_t>(first));
  const bool memoryChanged = list.Start()[first - 8] == EFI_HOB_TYPE_CPU && list.Start()[first - 7] == 0;
  const size_t hob = memoryChanged || first < 9 ? first - 8 : first - 9;
  for (size_t i = 0; i < list.Size(); ++i)
    if (list.Start()[i] != before[i] && i != hob + 8 && i != hob + 9)
      fuzz::Fail("the list changed outside a CPU HOB's widths", static_cast<uint32_t>(i));
  EFI_HOB_GENERIC_HEADER header;
  std::memcpy(&header, list.Start() + hob, sizeof(header));
  if (header.HobType != EFI_HOB_TYPE_CPU || header.HobLength < sizeof(EFI_HOB_CPU) ||
      list.Start() + hob + header.HobLength > list.EndHob())
    fuzz::Fail("bytes changed in what is not a whole CPU HOB", static_cast<uint32_t>(hob));
  const uint8_t memory = list.Start()[hob + 8], io = list.Start()[hob + 9];
  if (io != 16 || memory > before[hob + 8] || (memory != before[hob + 8] && memory != width))
    fuzz::Fail("a CPU HOB's widths are wrong", memory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const uint32_t cpuCount = in.U8() % 9;
  const uint32_t records = in.U8() % 9;
  const uint32_t width = 32 + in.U8() % 21;
  const uint32_t count = in.U32();
  const bool context = (flags & 0x40) == 0 && cpuCount != 0;
  std::vector<uint32_t> apicIds;
  for (uint32_t i = 0; i < cpuCount && context; ++i) apicIds.push_back(in.U32());
  const uint32_t pairCount = count < kMaxBistPairs ? count : kMaxBistPairs;
  Block<CPU_BIST_PPI> ppi(sizeof(CPU_BIST_PPI) + pairCount * sizeof(CPU_BIST_PAIR));
  ppi.get()->Count = count;
  auto* pairs = reinterpret_cast<CPU_BIST_PAIR*>(ppi.get() + 1);
  for (uint32_t i = 0; i < pairCount && in.Left() != 0; ++i) pairs[i] = {in.U32(), in.U32()};
  size_t hobBytes = in.Left();
  const fuzz::HobList list(in.Bytes(hobBytes), hobBytes);
  const std::vector<uint8_t> listBefore(list.Start(), list.Start() + list.Size());

  fuzz::ResetMachine();
  fuzz::SetLeaf(1, (flags & 4) != 0 ? 0x106A5 : 0x206A7, 0, 0, 0);
  fuzz::SetLeaf(0x80000000, 0x80000008, 0, 0, 0);
  fuzz::SetLeaf(0x80000008, width, 0, 0, 0);
  const EFI_PEI_SERVICES** services = fuzz::ResetPei();
  fuzz::Pei& pei = fuzz::ThePei();
  if ((flags & 1) == 0) pei.ppis.push_back({&gCpuBistPpiGuid, (flags & 2) != 0 ? nullptr : ppi.get()});
  pei.failCreateHob = (flags & 8) != 0;
  if ((flags & 0x10) == 0) pei.hobList = list.Start();

  Block<CPU_DATA_ENTRY> entries(cpuCount * sizeof(CPU_DATA_ENTRY));
  MP_SERVICES_CONTEXT mp{};
  mp.CpuData = PointerToU32(entries.get());
  mp.CpuCount = cpuCount;
  for (uint32_t i = 0; i < apicIds.size(); ++i) entries.get()[i].ApicId = apicIds[i];
  Block<CPU_INFO_HOB> infoHob(sizeof(CPU_INFO_HOB) + records * sizeof(CPU_INFO_RECORD));
  infoHob.get()->CpuCount = static_cast<UINT8>(records);
  for (uint32_t i = 0; i < records; ++i) CpuInfoRecordOf(infoHob.get(), i)->Bist = kStartBist + i;
  CPU_INFO_HOB* hob = (flags & 0x20) != 0 ? nullptr : infoHob.get();
  MP_SERVICES_CONTEXT* mpContext = context ? &mp : nullptr;

  CollectBistResults(services, mpContext, hob);
  ReportBistFailures(services, hob, MpGetCpuCount(mpContext));
  UpdateCpuHob(services);

  if (hob != nullptr) {
    const bool pairsRead = (flags & 3) == 0 && count != 0;
    const std::vector<uint32_t> expected =
        ExpectedBists(apicIds, context, records, pairs, pairsRead ? pairCount : 0, (flags & 4) != 0);
    uint32_t failing = 0;
    for (uint32_t i = 0; i < records; ++i) {
      if (CpuInfoRecordOf(hob, i)->Bist != expected[i]) fuzz::Fail("a record's BIST is wrong", i);
      if (i < MpGetCpuCount(mpContext) && expected[i] != 0) ++failing;
    }
    uint32_t reported = 0;
    for (const fuzz::ReportedCode& code : pei.codes) reported += code.value == kCodeBistFailure.Value;
    if (reported != failing) fuzz::Fail("self-test codes reported for other than the failing records", reported);
  }
  CheckCpuHobUpdate(list, listBefore, width);
  for (void* created : pei.createdHobs) {
    const auto* cpuHob = static_cast<const EFI_HOB_CPU*>(created);
    if (cpuHob->SizeOfMemorySpace != width || cpuHob->SizeOfIoSpace != 16) fuzz::Fail("a created CPU HOB's widths are wrong");
  }
  fuzz::ReleasePei();
  return 0;
}
