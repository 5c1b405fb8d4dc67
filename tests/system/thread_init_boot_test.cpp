// The per-thread set-up seen from whole boots of every preset: under no
// policy, the preset's own (zero) settings, every feature on, and a mix, each
// processor ends with the registers its machine and the settings call for,
// and the processors agree on everything but the BSP flag.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "sim/machine/machine_json.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/whole_boot.h"

using testing_support::BootOnce;
using testing_support::WrittenMsr;

namespace {

using Expected = testing_support::ExpectedMsr;
using testing_support::kNotWritten;

// The policies each preset boots under.
enum Policy { kNoPolicy, kPresetSettings, kEveryFeatureOn, kMixed, kPolicyCount };
const char* const kPolicyNames[kPolicyCount] = {"no policy", "the preset's settings", "every feature on", "mixed"};

// Setup bytes 0x2D execute-disable, 0x36 virtualization, 0x38-0x3B the four
// prefetchers, 0x3D thermal monitor, 0xBB direct cache access.
void ApplyPolicy(sim::MachineDescription& machine, Policy policy) {
  using testing_support::PatchSetup;
  switch (policy) {
    case kNoPolicy:
      machine.setup = {};  // absent: the policy does not load, the entry's copy reads zeros
      break;
    case kPresetSettings:
      break;
    case kEveryFeatureOn:
      PatchSetup(machine, 0x2D, {1});
      PatchSetup(machine, 0x36, {1});
      PatchSetup(machine, 0x38, {1, 1, 1, 1});
      PatchSetup(machine, 0x3D, {1});
      PatchSetup(machine, 0xBB, {1});
      break;
    case kMixed:  // execute-disable and virtualization off, thermal monitor on
      PatchSetup(machine, 0x2D, {0});
      PatchSetup(machine, 0x36, {0});
      PatchSetup(machine, 0x38, {0, 1, 0, 1});
      PatchSetup(machine, 0x3D, {1});
      PatchSetup(machine, 0xBB, {1});
      break;
    default:
      break;
  }
}

struct PresetCase {
  const char* preset;
  // Per policy, in the order of Policy.
  std::array<uint64_t, kPolicyCount> miscEnable;  // 0x1A0
  std::array<Expected, kPolicyCount> featureControl;  // 0x3A
  std::array<uint64_t, kPolicyCount> prefetchers;  // 0x1A4
  // Independent of the policy.
  uint32_t banks;             // 0x179 bits 7:0
  Expected aesOnFirstThread;  // 0x13C on the first thread of each core; the others never write it
  uint64_t powerControl;      // 0x1FC
  Expected msr2E2;
  Expected mcgStatus;         // 0x178
  bool machineCheckInCr4;     // CR4 bit 6: an S3 resume with resume data
  bool s3Idt;                 // the S3 exception table in every IDTR
};

// The 206-family presets start 0x1A0 at 0x850089 (fast strings, thermal
// control, enhanced performance states) with execute-disable present; the
// QEMU presets at 0x1 without enhanced performance-state control. Their
// model-specific registers drop writes (0x13C, 0x1A4, 0x1FC stay 0).
constexpr std::array<uint64_t, kPolicyCount> kMisc206{0x400850081, 0x400850081, 0x850089, 0x400850089};
constexpr std::array<uint64_t, kPolicyCount> kMiscQemu{0x400000001, 0x400000001, 0x9, 0x400000009};
constexpr std::array<Expected, kPolicyCount> kLockWithVmx{0x5, 0x1, 0x5, 0x1};
constexpr std::array<Expected, kPolicyCount> kNoFeatureControl{kNotWritten, kNotWritten, kNotWritten, kNotWritten};
constexpr std::array<uint64_t, kPolicyCount> kPrefetch{0x0, 0x3, 0x0, 0x1};
constexpr std::array<uint64_t, kPolicyCount> kPrefetch206C0{0x0, 0x47, 0x0, 0x5};
constexpr std::array<uint64_t, kPolicyCount> kPrefetchDropped{0x0, 0x0, 0x0, 0x0};
// MSR 0x1FC from its reset value 0x4005F: the power set-up raises bits 18
// and 24 on 0x206A0 from stepping 3 on and on 0x206D0.
constexpr uint64_t kPowerControlRaised = 0x104005F;

const PresetCase kPresets[] = {
    {"sig-106a5-1p4c2t", kMisc206, kLockWithVmx, kPrefetch, 9, kNotWritten, 0x4005F, 0x2, kNotWritten, false, false},
    {"sig-206a7-1p4c2t", kMisc206, kLockWithVmx, kPrefetch, 9, 0x1, kPowerControlRaised, kNotWritten, kNotWritten, false,
     false},
    {"sig-206a7-1p4c2t-no-update", kMisc206, kLockWithVmx, kPrefetch, 9, 0x1, kPowerControlRaised, kNotWritten,
     kNotWritten, false, false},
    {"sig-206c2-2p6c2t", kMisc206, kLockWithVmx, kPrefetch206C0, 9, 0x1, 0x4005F, 0x2, kNotWritten, false, false},
    {"sig-206d7-2p8c2t", kMisc206, kLockWithVmx, kPrefetch, 20, 0x1, kPowerControlRaised, kNotWritten, kNotWritten, false,
     false},
    {"sig-206e6-2p8c2t", kMisc206, kLockWithVmx, kPrefetch, 22, kNotWritten, 0x4005F, kNotWritten, 0x0, false, false},
    {"sig-206f2-2p10c2t", kMisc206, kLockWithVmx, kPrefetch, 22, 0x1, 0x4005F, kNotWritten, 0x0, false, false},
    {"sig-306a9-1p4c2t", kMisc206, kLockWithVmx, kPrefetch, 9, 0x1, 0x4005F, kNotWritten, kNotWritten, false, false},
    {"sig-206a1-2p2c2t", kMiscQemu, kNoFeatureControl, kPrefetchDropped, 9, 0x0, 0x0, kNotWritten, kNotWritten, false,
     false},
    {"sig-206a1-1p2c1t", kMiscQemu, kNoFeatureControl, kPrefetchDropped, 9, 0x0, 0x0, kNotWritten, kNotWritten, true,
     true},
};

// The preset's name, for GoogleTest's messages.
void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.preset; }

void ExpectMsr(const sim::ProcessorRecord& p, uint32_t msr, Expected expected) {
  const Expected actual = WrittenMsr(p, msr);
  if (expected) {
    EXPECT_EQ(actual, expected) << "MSR 0x" << std::hex << msr;
  } else {
    EXPECT_EQ(actual, kNotWritten) << "MSR 0x" << std::hex << msr << " written with 0x" << actual.value_or(0);
  }
}

class ThreadInitOnEveryPreset : public testing::TestWithParam<PresetCase> {};

TEST_P(ThreadInitOnEveryPreset, EveryProcessorEndsWithTheRegistersItsMachineAndPolicyCallFor) {
  const PresetCase& c = GetParam();
  for (int policy = 0; policy < kPolicyCount; ++policy) {
    SCOPED_TRACE(kPolicyNames[policy]);
    sim::MachineDescription machine = sim::LoadPreset(c.preset);
    ApplyPolicy(machine, static_cast<Policy>(policy));
    const testing_support::OneBoot run = BootOnce(machine);
    const sim::BootRecord& boot = run.boot();
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    ASSERT_EQ(boot.processors.size(), machine.processors.size());

    for (const sim::ProcessorRecord& p : boot.processors) {
      SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
      EXPECT_EQ(p.bsp, p.moduleNumber == 0u);  // the BSP flag with processor 0 alone
      ExpectMsr(p, 0x1F6, kNotWritten);         // no preset is stepping 0 of 0x206D0
      ExpectMsr(p, 0x3E, kNotWritten);          // no preset has MSR 0xCE bit 16
      const bool firstThread = testing_support::ThreadOf(machine, p.apicId) == 0;
      ExpectMsr(p, 0x13C, firstThread ? c.aesOnFirstThread : kNotWritten);
      ExpectMsr(p, 0x1FC, c.powerControl);
      ExpectMsr(p, 0x1A0, c.miscEnable[policy]);
      ExpectMsr(p, 0x3A, c.featureControl[policy]);
      ExpectMsr(p, 0x2E, 0x0);  // bit 10 cleared from a reset value of 0
      // No preset reports direct cache access (MSR 0x1F9 bit 0 is clear),
      // whatever the setting says.
      ExpectMsr(p, 0x1F8, kNotWritten);
      ExpectMsr(p, 0x2E2, c.msr2E2);
      ExpectMsr(p, 0x1A4, c.prefetchers[policy]);

      // Machine check: every preset has more than 8 banks and corrected-error
      // interrupts, no global control register (0x179 bit 8 clear).
      for (uint32_t bank = 0; bank < 32; ++bank) {
        SCOPED_TRACE("bank " + std::to_string(bank));
        ExpectMsr(p, 0x400 + 4 * bank, bank < c.banks ? Expected{~uint64_t{0}} : kNotWritten);
        ExpectMsr(p, 0x401 + 4 * bank, bank < c.banks ? Expected{0} : kNotWritten);
        ExpectMsr(p, 0x402 + 4 * bank, kNotWritten);
        ExpectMsr(p, 0x403 + 4 * bank, kNotWritten);
        ExpectMsr(p, 0x280 + bank, bank == 8 ? Expected{0} : kNotWritten);
      }
      ExpectMsr(p, 0x17B, kNotWritten);
      ExpectMsr(p, 0x178, c.mcgStatus);

      EXPECT_EQ((p.cr4 & 0x40) != 0, c.machineCheckInCr4);
      const uint16_t idtLimit = static_cast<uint16_t>(p.idtr[0] | p.idtr[1] << 8);
      if (c.s3Idt) {
        EXPECT_EQ(idtLimit, 0x97);
        EXPECT_EQ(p.idtr, boot.processors[0].idtr);  // one table for all
      } else {
        EXPECT_NE(idtLimit, 0x97);
      }
    }

    // The processors agree on every register they wrote, the MTRRs with the
    // flash window removed among them; the APIC base differs only by the BSP
    // flag that one of them holds, which the report does not count.
    EXPECT_EQ(testing_support::ReportedDisagreements(run), (std::map<uint32_t, std::set<uint64_t>>{}));
    for (const sim::ProcessorRecord& p : boot.processors) {
      if (!p.msrsWritten.count(0x1B)) continue;
      const uint64_t apicBase = p.msrsWritten.at(0x1B);
      EXPECT_EQ(apicBase, p.bsp ? 0xFEE00900u : 0xFEE00800u) << std::hex << apicBase;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadInit, ThreadInitOnEveryPreset, testing::ValuesIn(kPresets),
                         [](const testing::TestParamInfo<PresetCase>& info) {
                           return testing_support::TestNameOf(info.param.preset);
                         });

TEST(ThreadInit, EveryPresetHasItsRowOfExpectedRegisters) {
  for (const std::string& name : testing_support::PresetNames()) {
    bool found = false;
    for (const PresetCase& c : kPresets) found = found || name == c.preset;
    EXPECT_TRUE(found) << name << " has no row in kPresets";
  }
}

}  // namespace
