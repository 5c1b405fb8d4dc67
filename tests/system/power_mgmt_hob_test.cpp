// CPU_POWER_MGMT_HOB: the limits as they stood before the module changed
// anything, byte for byte for both kinds; the fields a kind does not write
// keep what CreateHob left in them (the sim's fresh HOB memory reads 0x5A).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine_json.h"
#include "sim/report/report.h"
#include "tests/support/handoff_view.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/power_machines.h"

using testing_support::Machine;

namespace {

// 982D8C6F-F6F6-4135-A309-A4593EA56417 as it lies in memory.
const std::string kGuidBytes = "6f8c2d98f6f63541a309a4593ea56417";

std::vector<std::string> PowerHobsOf(const sim::BootRecord& boot) {
  std::vector<std::string> hobs;
  for (const auto& hob : testing_support::HobsOf(boot)) {
    const std::string hex = sim::HexBytes(hob.bytes.data(), hob.bytes.size());
    if (hob.type == 4 && hex.substr(16, 32) == kGuidBytes) hobs.push_back(hex);
  }
  return hobs;
}

sim::BootRecord OneBoot(const sim::MachineDescription& machine) {
  auto result = testing_support::BootSequence(machine);
  EXPECT_EQ(result.boots.size(), 1u);
  EXPECT_TRUE(result.boots.back().Clean()) << result.boots.back().diagnosis;
  return result.boots.back();
}

std::string Squeeze(std::string hex) {
  std::string out;
  for (char c : hex)
    if (c != ' ') out += c;
  return out;
}

// A policy that changes every limit the HOB records: none of it shows.
const char* kChangingPolicy =
    R"("variables": {"Setup": {"patches": {"0x69": "01 64 50 28272625", "0x731": "02", "0x74": "07",
                                         "0x8c6": "01 01 2301 0b 4001 9000"}}})";

}  // namespace

TEST(PowerMgmtHob, RecordsTheLimitsBeforeTheModuleChangesThem) {
  struct Case {
    const char* name;
    std::string fields;
    const char* expected;  // after the header and the GUID
  };
  const Case cases[] = {
      {"0x206A0: package limits, both planes", std::string(R"("msrs": {"0x194": "0x1e05"}, )") + kChangingPolicy,
       // kind, power unit, (current unit), time unit; limit 2 950, limit 1 760, window 0001110b,
       // flex low byte 5; turbo 38 37 36 35 0 0; plane currents 0x360 and 0
       "01 03 5a 0a b603 f802 0e 05 262524230000 6003 0000"},
      {"0x206D0: no second plane current", std::string(R"("signature": "0x206d7", )") + kChangingPolicy,
       "01 03 5a 0a 7e04 9803 0e 00 212120201f1f 6003 5a5a"},
      {"0x306A0, no policy", R"("signature": "0x306a9", "variables": {"Setup": null})",
       "01 03 5a 0a 0203 6802 0e 00 272726250000 6003 0000"},
      {"0x106A0: turbo power and current limits", std::string(R"("signature": "0x106a5", )") + kChangingPolicy,
       "00 03 03 5a 1004 1004 5a 5a 161615150000 5a5a 5a5a"},
      {"0x206F0, wider fields", R"("signature": "0x206f2", "msrs": {"0x1ac": "0xffffffffc123c456", "0x1ad": "0x0807060504030201"})",
       "00 03 03 5a 2341 5644 5a 5a 010203040506 5a5a 5a5a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hobs = PowerHobsOf(OneBoot(Machine(c.fields)));
    ASSERT_EQ(hobs.size(), 1u);
    // 0x2C bytes asked for, rounded up to 0x30 by the foundation; the four
    // bytes of the rounding stay as it left them.
    EXPECT_EQ(hobs[0].substr(0, 16), "0400300000000000");
    EXPECT_EQ(hobs[0].substr(48), Squeeze(c.expected) + "5a5a5a5a");
  }
}

TEST(PowerMgmtHob, NoneWithoutProgrammablePowerLimits) {
  EXPECT_TRUE(PowerHobsOf(OneBoot(Machine(R"("msrs": {"0xce": "0x100010002200"})"))).empty());
  EXPECT_TRUE(PowerHobsOf(OneBoot(sim::LoadPreset("sig-206a1-2p2c2t"))).empty());
}

// A CreateHob that fails is reported (instance 4: HOB creation) and the
// record skipped; the boot goes on.
TEST(PowerMgmtHob, FailedCreationIsReportedAndSkipped) {
  const auto result =
      testing_support::BootSequence(Machine(R"("serviceFailures": [{"service": "CreateHob", "status": "0x80000009"}])"));
  ASSERT_EQ(result.boots.size(), 1u);
  const sim::BootRecord& boot = result.boots[0];
  EXPECT_TRUE(boot.entryReturned);
  EXPECT_TRUE(boot.msrFaults.empty());
  EXPECT_TRUE(PowerHobsOf(boot).empty());
  bool reported = false;
  for (const auto& code : testing_support::CodesWithValue(boot, 0x03038009)) reported = reported || code.instance == 4;
  EXPECT_TRUE(reported);
}
