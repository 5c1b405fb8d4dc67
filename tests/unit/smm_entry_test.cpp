// SMM entry on the simulated processors: an SMI a processor sends itself
// through its interrupt command register enters SMM at SMBASE + 0x8000 at
// the next instruction boundary, the exact relocation stub runs there, and
// RSM takes the SMBASE the stub left in the save-state map. A handler the
// processor cannot run stops the boot with a diagnosis of that processor.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/access.h"
#include "sim/platform/module_image.h"
#include "sim/platform/platform.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/smm_relocation_stub.h"

using testing_support::OneProcessorMachine;
using testing_support::RelocationStubPatch;

namespace {

constexpr uint32_t S = 0x7F000000;  // the SMRAM base of the default SMRAM base register
constexpr uint32_t kReserved = S + 0x400000;

struct Outcome {
  bool returned = false;
  std::string diagnosis;
  std::vector<sim::PlatformFault> faults;
  std::vector<sim::MsrFault> msrFaults;
};

// Runs `body` on the boot processor of a fresh platform for `machine`.
Outcome RunBody(const sim::MachineDescription& machine, const std::function<void(sim::Platform&)>& body) {
  sim::ReloadModuleImage();
  sim::CmosRam cmos;
  sim::Platform platform(machine, 0, cmos);
  Outcome out;
  out.returned = platform.RunOnBootProcessor([&] { body(platform); }, std::chrono::milliseconds(10000));
  out.diagnosis = platform.Diagnosis();
  out.faults = platform.Faults();
  out.msrFaults = platform.Msrs().Faults();
  return out;
}

void Lay(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::memcpy(MapPhysical(address, static_cast<uint32_t>(bytes.size())), bytes.data(), bytes.size());
}
uint32_t Word(uint32_t address) {
  uint32_t v;
  std::memcpy(&v, MapPhysical(address, 4), 4);
  return v;
}
void Fill(uint32_t address, uint32_t length, uint8_t value) { std::memset(MapPhysical(address, length), value, length); }

// The module's way: its own APIC ID as destination, then 0x4200 (SMI, level
// asserted, physical, no shorthand) into the low word.
void SmiToSelf() {
  if (ReadMsr64(0x1B) & 0x400) {
    WriteMsr64(0x830, ReadMsr64(0x802) << 32 | 0x4200);
    return;
  }
  MmioWrite32(0xFEE00310, MmioRead32(0xFEE00020) & 0xFF000000u);
  MmioWrite32(0xFEE00300, 0x4200);
}

TEST(SmmRelocationStub, IsTheTableByteForByte) {
  const std::vector<uint8_t> image = testing_support::RelocationStubImage();
  ASSERT_EQ(image.size(), 0x90u);
  const struct {
    uint32_t offset;
    std::vector<uint8_t> bytes;
  } anchors[] = {{0x09, {0x66, 0x2E, 0x89, 0x07}}, {0x13, {0x67, 0x66, 0x89, 0x98}}, {0x2B, {0x0B, 0xDB, 0x75, 0x32}},
                 {0x45, {0x66, 0x67, 0xAB}},       {0x61, {0xEB, 0x24}},             {0x75, {0x0F, 0x30}},
                 {0x87, {0xB0, 0x01, 0x2E, 0xA2, 0x8F, 0x80}}, {0x8D, {0x0F, 0xAA, 0x00}}};
  for (const auto& a : anchors)
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + a.offset, image.begin() + a.offset + a.bytes.size()), a.bytes)
        << "at " << a.offset;
}

// The exact stub, relocating the processor from the default SMBASE to the
// BSP's planned S - 0x8000: the first relocation (counter 0) clears the two
// parts of the reserved region, a later one does not; SMRR is written, in
// SMM, only when the stub is patched for it.
TEST(SmmEntry, TheRelocationStubMovesTheSmbase) {
  struct Case {
    uint16_t counter;
    bool smrr;
  };
  for (const Case c : {Case{0, true}, Case{0, false}, Case{1, true}, Case{7, false}}) {
    SCOPED_TRACE("counter " + std::to_string(c.counter) + (c.smrr ? ", SMRR" : ", no SMRR"));
    RelocationStubPatch patch;
    patch.newSmbase = S - 0x8000;
    patch.reservedRegionBase = kReserved;
    patch.counter = c.counter;
    patch.smrr = c.smrr;
    patch.smramBase = S;
    const Outcome out = RunBody(OneProcessorMachine(), [&](sim::Platform& platform) {
      sim::SimProcessor& cpu = sim::Platform::Current();
      ASSERT_EQ(cpu.smbase, 0x30000u);
      Lay(testing_support::kStubAddress, testing_support::PatchedRelocationStub(patch));
      // Marks just inside and just outside both parts of the reserved region.
      for (uint32_t at : {kReserved + 0xFFFFC, kReserved + 0x100000, kReserved + 0x107FFC, kReserved + 0x108000,
                          kReserved + 0x1FFFFC, kReserved + 0x200000, kReserved + 0x3FFFFC})
        Fill(at, 4, 0xCC);
      const uint32_t cr0 = cpu.cr0;
      SmiToSelf();
      // The SMI was taken right after the write that sent it.
      EXPECT_EQ(Word(testing_support::kDoneFlag) & 0xFF, 1u);
      EXPECT_EQ(cpu.smbase, S - 0x8000);
      EXPECT_FALSE(cpu.inSmm);
      EXPECT_EQ(cpu.cr0, cr0);
      EXPECT_EQ(Word(S - 0x8000 + 0x8004), 1u);
      EXPECT_EQ(Word(0x30000 + 0xFEF8), S - 0x8000);
      EXPECT_EQ(Word(0x30000 + 0xFEEC), kReserved);
      EXPECT_EQ(Word(0x30000 + 0xFEFC), sim::SmmEntry::kRevisionId);
      const uint32_t cleared = c.counter == 0 ? 0 : 0xCCCCCCCC;
      EXPECT_EQ(Word(kReserved + 0x100000), cleared);
      EXPECT_EQ(Word(kReserved + 0x107FFC), cleared);
      EXPECT_EQ(Word(kReserved + 0x200000), cleared);
      EXPECT_EQ(Word(kReserved + 0x3FFFFC), cleared);
      EXPECT_EQ(Word(kReserved + 0xFFFFC), 0xCCCCCCCCu);
      EXPECT_EQ(Word(kReserved + 0x108000), 0xCCCCCCCCu);
      EXPECT_EQ(Word(kReserved + 0x1FFFFC), 0xCCCCCCCCu);
      EXPECT_EQ(platform.Msrs().Peek(0, 0x1F2).value_or(~0ull), c.smrr ? uint64_t{S | 6} : 0);
      EXPECT_EQ(platform.Msrs().Peek(0, 0x1F3).value_or(~0ull), c.smrr ? 0xFF800800ull : 0);
      size_t smrrWrites = 0;
      for (const sim::MsrWriteRecord& w : platform.MsrWrites(0))
        if (w.index == 0x1F2 || w.index == 0x1F3) {
          ++smrrWrites;
          EXPECT_FALSE(w.refused);
        }
      EXPECT_EQ(smrrWrites, c.smrr ? 2u : 0u);
      const auto entries = platform.Smm().Entries(0);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].smbase, 0x30000u);
      EXPECT_EQ(entries[0].smbaseAfter, S - 0x8000);
      EXPECT_TRUE(entries[0].resumed);

      // The next SMI enters at the new SMBASE + 0x8000 = S.
      Lay(S, testing_support::DoneFlagHandler());
      SmiToSelf();
      EXPECT_EQ(Word(S + 0x8C) >> 24, 1u);  // CS:0x808F with CS based at S - 0x8000
      const auto again = platform.Smm().Entries(0);
      ASSERT_EQ(again.size(), 2u);
      EXPECT_EQ(again[1].smbase, S - 0x8000);
      EXPECT_EQ(again[1].smbaseAfter, S - 0x8000);
    });
    EXPECT_TRUE(out.returned) << out.diagnosis;
    EXPECT_TRUE(out.faults.empty());
    EXPECT_TRUE(out.msrFaults.empty());
  }
}

// The same SMI through the x2APIC interrupt command register.
TEST(SmmEntry, AnSmiThroughTheX2ApicCommandRegisterIsTaken) {
  const Outcome out = RunBody(OneProcessorMachine("0x206a7", R"("x2apicAtReset": true)"), [&](sim::Platform& platform) {
    Lay(testing_support::kStubAddress, testing_support::DoneFlagHandler());
    SmiToSelf();
    EXPECT_EQ(Word(testing_support::kDoneFlag - 3) >> 24, 1u);
    EXPECT_EQ(platform.Smm().Entries(0).size(), 1u);
  });
  EXPECT_TRUE(out.returned) << out.diagnosis;
  EXPECT_TRUE(out.faults.empty());
}

// A handler the processor cannot run or that never resumes: the processor
// shuts down, the boot stops, and the diagnosis says which and why.
TEST(SmmEntry, AHandlerItCannotFinishStopsTheBootWithADiagnosis) {
  struct Case {
    const char* what;
    std::vector<uint8_t> handler;
    const char* says;
  };
  const Case cases[] = {
      {"an unknown instruction", {0x90, 0x0F, 0x0B}, "instruction 0f 0xb is not known"},
      {"a handler that loops for ever", {0xEB, 0xFE}, "without RSM"},
      {"SMRR written with reserved bits", {0x66, 0xB9, 0xF3, 0x01, 0, 0, 0x66, 0xB8, 1, 0, 0, 0, 0x0F, 0x30, 0x0F, 0xAA},
       "WRMSR of MSR 0x1f3"},
      {"RSM into a CR0 with paging but no protection",
       {0x66, 0xB8, 0, 0, 0, 0x80, 0x66, 0x2E, 0xA3, 0xFC, 0xFF, 0x0F, 0xAA}, "cannot run with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool after = false;
    const Outcome out = RunBody(OneProcessorMachine(), [&](sim::Platform&) {
      Lay(testing_support::kStubAddress, c.handler);
      SmiToSelf();
      after = true;
    });
    EXPECT_FALSE(out.returned);
    EXPECT_FALSE(after);
    EXPECT_NE(out.diagnosis.find("APIC ID 0x0 in SMM (SMBASE 0x30000)"), std::string::npos) << out.diagnosis;
    EXPECT_NE(out.diagnosis.find(c.says), std::string::npos) << out.diagnosis;
    ASSERT_FALSE(out.faults.empty());
    EXPECT_EQ(out.faults.back().kind, "smm");
  }
}

}  // namespace
