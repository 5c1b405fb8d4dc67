// The registers the per-thread set-up writes only on some parts, seen from
// whole boots of a four-processor machine (one package, two cores of two
// threads): those that depend on the signature or the stepping, on the
// platform information, on the AES configuration lock and on direct cache
// access.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/mp_fixture.h"
#include "tests/support/whole_boot.h"

using testing_support::BootOnce;
using testing_support::Machine;
using testing_support::WrittenMsr;

namespace {

using Expected = testing_support::ExpectedMsr;
using testing_support::kNotWritten;

struct RegisterCase {
  const char* name;
  std::string fields;       // machine fields besides the topology
  uint32_t msr;
  Expected onFirstThreads;  // the first thread of each core (APIC IDs 0 and 2)
  Expected onSecondThreads; // APIC IDs 1 and 3
};

void BootAndExpect(const RegisterCase& c) {
  SCOPED_TRACE(c.name);
  const testing_support::OneBoot run =
      BootOnce(Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2}, )" + c.fields));
  const sim::BootRecord& boot = run.boot();
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  ASSERT_EQ(boot.processors.size(), 4u);
  for (const sim::ProcessorRecord& p : boot.processors)
    EXPECT_EQ(WrittenMsr(p, c.msr), (p.apicId & 1) == 0 ? c.onFirstThreads : c.onSecondThreads)
        << "APIC ID " << p.apicId << ", MSR 0x" << std::hex << c.msr;
}

TEST(ThreadInitRegisters, SignatureAndSteppingRegisters) {
  const RegisterCase cases[] = {
      // MSR 0x1F6 on stepping 0 of family 0x206D0 only.
      {"0x1F6 on 0x206D0 stepping 0", R"("signature": "0x206d0")", 0x1F6, 0xE0000001, 0xE0000001},
      {"0x1F6 on 0x206D0 stepping 7", R"("signature": "0x206d7")", 0x1F6, kNotWritten, kNotWritten},
      // MSR 0x2E bit 10 cleared from signature 0x106A2 on.
      {"0x2E on 0x106A1", R"("signature": "0x106a1", "msrs": {"0x2e": "0x401"})", 0x2E, kNotWritten, kNotWritten},
      {"0x2E on 0x106A2", R"("signature": "0x106a2", "msrs": {"0x2e": "0x401"})", 0x2E, 0x1, 0x1},
      {"0x2E on 0x206A7", R"("signature": "0x206a7", "msrs": {"0x2e": "0x401"})", 0x2E, 0x1, 0x1},
      // MSR 0x2E2 = 2 outside 0x206E0, 0x206F0 and the power-limit families.
      {"0x2E2 on 0x106A5", R"("signature": "0x106a5", "msrs": {"0x2e2": "0x5"})", 0x2E2, 0x2, 0x2},
      {"0x2E2 on 0x206C2", R"("signature": "0x206c2", "msrs": {"0x2e2": "0x5"})", 0x2E2, 0x2, 0x2},
      {"0x2E2 on 0x206D0 stepping 0", R"("signature": "0x206d0", "msrs": {"0x2e2": "0x5"})", 0x2E2, kNotWritten,
       kNotWritten},
      {"0x2E2 on 0x206A7", R"("signature": "0x206a7", "msrs": {"0x2e2": "0x5"})", 0x2E2, kNotWritten, kNotWritten},
      {"0x2E2 on 0x306A9", R"("signature": "0x306a9", "msrs": {"0x2e2": "0x5"})", 0x2E2, kNotWritten, kNotWritten},
      {"0x2E2 on 0x206E6", R"("signature": "0x206e6", "msrs": {"0x2e2": "0x5"})", 0x2E2, kNotWritten, kNotWritten},
      {"0x2E2 on 0x206F2", R"("signature": "0x206f2", "msrs": {"0x2e2": "0x5"})", 0x2E2, kNotWritten, kNotWritten},
  };
  for (const RegisterCase& c : cases) BootAndExpect(c);
}

// The family's reset value of MSR 0x1FC already has bit 0; from other values
// the set-up sets bit 0 alone.
TEST(ThreadInitRegisters, EveryPartSetsPowerControlBit0) {
  const RegisterCase cases[] = {
      // On 0x206A7 the power set-up raises bits 18 and 24 as well.
      {"from 0", R"("msrs": {"0x1fc": "0x0"})", 0x1FC, 0x1040001, 0x1040001},
      {"from bit 1", R"("msrs": {"0x1fc": "0x2"})", 0x1FC, 0x1040003, 0x1040003},
      {"on the oldest family", R"("signature": "0x106a5", "msrs": {"0x1fc": "0x40000"})", 0x1FC, 0x40001, 0x40001},
  };
  for (const RegisterCase& c : cases) BootAndExpect(c);
}

TEST(ThreadInitRegisters, PlatformInformationBit16SetsMsr3EBit0) {
  // Family 0x206A0's platform information (ratios 0x22 and 16, programmable
  // ratio and power limits) with and without bit 16.
  const RegisterCase cases[] = {
      {"bit 16 set", R"("msrs": {"0xce": "0x100030012200", "0x3e": "0x2"})", 0x3E, 0x3, 0x3},
      {"bit 16 clear", R"("msrs": {"0xce": "0x100030002200", "0x3e": "0x2"})", 0x3E, kNotWritten, kNotWritten},
  };
  for (const RegisterCase& c : cases) BootAndExpect(c);
}

TEST(ThreadInitRegisters, TheFirstThreadOfEachCoreLocksTheAesConfiguration) {
  const RegisterCase cases[] = {
      {"unlocked", R"("msrs": {"0x13c": "0x2"})", 0x13C, 0x3, kNotWritten},
      {"locked already", R"("msrs": {"0x13c": "0x3"})", 0x13C, kNotWritten, kNotWritten},
      {"no AES instructions", R"("msrs": {"0x13c": "0x2"}, "cpuid": [{"leaf": 1, "ecx": "0x1dbae3ff"}])", 0x13C,
       kNotWritten, kNotWritten},
  };
  for (const RegisterCase& c : cases) BootAndExpect(c);
}

// Direct cache access (MSR 0x1F8 bit 0) where the entry's copy of Setup has
// byte 0xBB nonzero and every processor reports the capability: CPUID 1 ECX
// bit 18 and MSR 0x1F9 bit 0. Family 0x206C0 has the CPUID bit.
TEST(ThreadInitRegisters, DirectCacheAccessWhereTheSettingAndEveryProcessorHaveIt) {
  const std::string part = R"("signature": "0x206c2", )";
  const std::string capable = part + R"("msrs": {"0x1f9": "0x1", "0x1f8": "0x4"}, )";
  const RegisterCase cases[] = {
      {"wanted and capable", capable + R"("variables": {"Setup": {"patches": {"0xbb": "01"}}})", 0x1F8, 0x5, 0x5},
      {"any nonzero byte", capable + R"("variables": {"Setup": {"patches": {"0xbb": "80"}}})", 0x1F8, 0x5, 0x5},
      {"not wanted", capable + R"("variables": {"Setup": {"patches": {"0xbb": "00"}}})", 0x1F8, kNotWritten,
       kNotWritten},
      {"no Setup", capable + R"("variables": {"Setup": null})", 0x1F8, kNotWritten, kNotWritten},
      // The setting is read from the entry's copy, which does not need the
      // policy: without the other variable the policy is gone, the copy not.
      {"no policy, the setting in Setup",
       capable + R"("variables": {"Setup": {"patches": {"0xbb": "01"}}, "VARSTORE_OCMR_SETTINGS_NAME": null})", 0x1F8,
       0x5, 0x5},
      {"capability register clear",
       part + R"("msrs": {"0x1f8": "0x4"}, "variables": {"Setup": {"patches": {"0xbb": "01"}}})", 0x1F8, kNotWritten,
       kNotWritten},
      {"no CPUID bit on APIC ID 3",
       capable + R"("variables": {"Setup": {"patches": {"0xbb": "01"}}}, )" +
           R"("cpuid": [{"leaf": 1, "ecx": "0x029ae3ff", "apicId": 3}])",
       0x1F8, kNotWritten, kNotWritten},
  };
  for (const RegisterCase& c : cases) BootAndExpect(c);
}

}  // namespace
