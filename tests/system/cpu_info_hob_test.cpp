// CPU_INFO_HOB as whole boots leave it: the fixed part, one record per
// processor in processor-number order, each filled by its processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/common/hex.h"
#include "sim/report/report.h"
#include "tests/support/handoff_view.h"
#include "tests/support/mp_fixture.h"

using testing_support::CpuInfoHeader;
using testing_support::CpuInfoHobOf;
using testing_support::CpuInfoRecord;
using testing_support::HobView;
using testing_support::Machine;
using testing_support::Value;

namespace {

// The last boot of the sequence: a new flex ratio resets the platform once
// first.
sim::BootRecord Boot(const sim::MachineDescription& machine) {
  sim::BootOptions options;
  sim::SequenceResult result = sim::RunBootSequence(machine, options);
  EXPECT_LE(result.boots.size(), 2u);
  for (size_t i = 0; i + 1 < result.boots.size(); ++i) EXPECT_EQ(result.boots[i].outcome, sim::BootOutcome::Reset);
  return result.boots.back();
}

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

// One processor of the family 0x206A0 at stepping 7: every byte is what the
// processor answers. Leaf 1: ECX 0x1FBAE3FF, EDX 0xBFEBFBFF; leaf 0x80000001:
// ECX 1, EDX 0x28100800; SMRR present, no direct cache access (ECX bit 18
// clear); MSR 0xCE: ratios 0x22 down to 0x10, with turbo 20 ratios, so steps of 2.
TEST(CpuInfoHob, OneProcessorByteForByte) {
  const sim::BootRecord boot = Boot(Machine(""));
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  const auto hob = CpuInfoHobOf(boot);
  ASSERT_TRUE(hob.has_value());
  const std::vector<uint8_t> expected = Bytes(
      "0400 7000 00000000"                          // GUID extension, 0x6C bytes rounded up to 8
      "b57c542e f840 3e4f 8af4 1952aad55a0c"        // the GUID
      "01 00 01"                                    // one processor, BSP 0, the fixed 1
      "02000000 0000007f 00000000 00008000"         // SMRAM: kind 2, at 0x7F000000, high 0, 8 MB
      "4000"                                        // the fixed 0x40
      "ffe3ba1f fffbebbf 00000000 00000000 01000000 00081028 01000000 00000000"  // common words
      "01 00 a7060200"                              // present; signature
      "fffbebbf ffe3ba1f"                           // leaf 1 EDX, then ECX
      "07000000 00000000 0000"                      // stepping, BIST, APIC ID
      "15 01 22 10 00 00 02"                        // version, P-state control, ratios, step
      "5a5a5a5a");                                  // the rounding, as the foundation left it
  EXPECT_EQ(sim::HexBytes(hob->bytes.data(), hob->bytes.size()), sim::HexBytes(expected.data(), expected.size()));
}

// The length, the count and every record on machines of 2, 16 and 32
// processors and on one in x2APIC mode, the records in processor-number order
// (ascending APIC ID), whatever order the platform brought them up in.
TEST(CpuInfoHob, EveryProcessorFillsItsOwnRecordInNumberOrder) {
  struct Case {
    const char* name;
    std::string fields;
    std::vector<uint32_t> apicIds;  // in processor-number order
    uint32_t signature;
  };
  const Case cases[] = {
      {"two threads of one core", R"("topology": {"threadsPerCore": 2})", {0, 1}, 0x206A7},
      {"16 processors brought up out of order",
       R"("signature": "0x306a9", "topology": {"apicIds": [5, 0, 7, 2, 1, 3, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15],
           "threadsPerCore": 2, "coresPerPackage": 8, "bspApicId": 0})",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0x306A9},
      {"32 processors in two packages", R"("signature": "0x206d7", "topology": {"packages": 2, "coresPerPackage": 8, "threadsPerCore": 2})",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
       0x206D7},
      {"x2APIC IDs above 255",
       R"("x2apicAtReset": true, "topology": {"apicIds": ["0x1ff", "0x100", 3, "0x10101", 0], "threadsPerCore": 1,
           "coresPerPackage": 255, "bspApicId": 0})",
       {0, 3, 0x100, 0x1FF, 0x10101}, 0x206A7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::BootRecord boot = Boot(Machine(c.fields));
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    const auto hob = CpuInfoHobOf(boot);
    ASSERT_TRUE(hob.has_value());
    const uint32_t n = static_cast<uint32_t>(c.apicIds.size());
    // The module asks for (n - 1) * 31 + 0x6C bytes; the foundation rounds
    // every HOB up to a multiple of 8.
    EXPECT_EQ(hob->bytes.size(), ((n - 1) * 31 + 0x6C + 7) & ~7u);
    const std::string asked = "type 4 length " + std::to_string((n - 1) * 31 + 0x6C);
    EXPECT_TRUE(std::any_of(boot.serviceCalls.begin(), boot.serviceCalls.end(),
                            [&](const sim::ServiceCallRecord& call) { return call.service == "CreateHob" && call.detail == asked; }))
        << asked;
    const CPU_INFO_HOB header = CpuInfoHeader(*hob);
    EXPECT_EQ(Value(header.Header.HobLength), hob->bytes.size());
    EXPECT_EQ(Value(header.CpuCount), n);
    EXPECT_EQ(Value(header.BspIndex), 0);
    EXPECT_EQ(Value(header.Fixed1A), 1);
    EXPECT_EQ(Value(header.Fixed2B), 0x40);
    for (uint32_t i = 0; i < n; ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const CPU_INFO_RECORD r = CpuInfoRecord(*hob, i);
      EXPECT_EQ(Value(r.Present), 1);
      EXPECT_EQ(Value(r.Reserved01), 0);
      EXPECT_EQ(Value(r.ApicId), c.apicIds[i] & 0xFFFF);
      EXPECT_EQ(Value(r.Signature), c.signature);
      EXPECT_EQ(Value(r.Stepping), c.signature & 0xF);
      EXPECT_EQ(Value(r.Bist), 0u);
      EXPECT_EQ(Value(r.ApicVersion), 0x15);
      EXPECT_EQ(Value(r.Reserved1C), 0);
      EXPECT_EQ(Value(r.Reserved1D), 0);
    }
  }
}

// The ratios each processor records: MSR 0xCE's maximum non-turbo and minimum
// ratios, the policy's flex ratio in place of the maximum, and the step.
TEST(CpuInfoHob, RatiosAndTheirStep) {
  struct Case {
    const char* name;
    uint32_t maxRatio, minRatio;
    bool turbo;
    uint8_t flexRatio;  // Setup byte 0x40
    uint8_t recordedMax;
    uint8_t step;
  };
  const Case cases[] = {
      {"flex 0x10 over 0x24, minimum 0x0C, turbo: 6 ratios", 0x24, 0x0C, true, 0x10, 0x10, 1},
      {"0x24 down to 0x0C with turbo: 26 ratios", 0x24, 0x0C, true, 0, 0x24, 2},
      {"0x1B down to 0x0C without turbo: 16 ratios", 0x1B, 0x0C, false, 0, 0x1B, 1},
      {"0x1B down to 0x0C with turbo: 17 ratios", 0x1B, 0x0C, true, 0, 0x1B, 2},
      {"a flex ratio above the maximum is no flex ratio", 0x1B, 0x0C, false, 0x30, 0x1B, 1},
      {"a minimum above the maximum counts as many ratios", 0x08, 0x0C, false, 0, 0x08, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t platformInfo = uint64_t{c.minRatio} << 40 | uint64_t{c.maxRatio} << 8 | 1u << 28;
    const std::string fields = R"("topology": {"coresPerPackage": 2}, "msrs": {"0xce": ")" + sim::Hex(platformInfo) +
                               R"("}, "cpuid": [{"leaf": 6, "eax": ")" + (c.turbo ? "0x77" : "0x75") +
                               R"("}], "variables": {"Setup": {"patches": {"0x40": ")" + sim::HexBytes(&c.flexRatio, 1) + R"("}}})";
    const sim::BootRecord boot = Boot(Machine(fields));
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    const auto hob = CpuInfoHobOf(boot);
    ASSERT_TRUE(hob.has_value());
    for (uint32_t i = 0; i < 2; ++i) {
      const CPU_INFO_RECORD r = CpuInfoRecord(*hob, i);
      EXPECT_EQ(Value(r.MaxNonTurboRatio), c.recordedMax) << "record " << i;
      EXPECT_EQ(Value(r.MinRatio), c.minRatio) << "record " << i;
      EXPECT_EQ(Value(r.RatioStep), c.step) << "record " << i;
    }
  }
}

// 255 processors, as many as the 8-bit count holds: every record is there.
TEST(CpuInfoHob, HoldsTheMostProcessorsItsCountCanName) {
  const sim::BootRecord boot =
      Boot(Machine(R"("topology": {"coresPerPackage": 255, "threadsPerCore": 1})"));
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  const auto hob = CpuInfoHobOf(boot);
  ASSERT_TRUE(hob.has_value());
  EXPECT_EQ(hob->bytes.size(), (254u * 31 + 0x6C + 7) & ~7u);
  EXPECT_EQ(Value(CpuInfoHeader(*hob).CpuCount), 255);
  uint32_t previous = 0;
  for (uint32_t i = 0; i < 255; ++i) {
    const CPU_INFO_RECORD r = CpuInfoRecord(*hob, i);
    EXPECT_EQ(Value(r.Present), 1) << "record " << i;
    if (i > 0) {
      EXPECT_GT(Value(r.ApicId), previous) << "record " << i;
    }
    previous = r.ApicId;
  }
}
