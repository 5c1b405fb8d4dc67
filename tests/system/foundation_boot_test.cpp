// Whole boots of the module on simulated machines, checked for what the
// machine must look like afterwards.
#include <gtest/gtest.h>

#include "tests/support/sim_fixture.h"

#include <cstring>

#include "platform/hob.h"
#include "sim/machine/machine_json.h"
#include "sim/machine/presets.h"
#include "sim/platform/boot_runner.h"
#include "sim/report/report.h"

namespace {

// Boots simulated machines described in JSON and compares what each run recorded with what is
// expected, above all the ordered list of status codes. WithJson or LoadPreset gives a machine,
// BootOnce runs it in one boot mode (0 for a normal boot, 0x11 for an S3 resume), and Codes,
// HobShapes and Called cut the record down to comparable values. The failure table takes the same
// path with services made to fail. A boot that reports an error code can still count as clean, so
// the tests check both. The last two tests run sequences directly, for CMOS across boots and for
// the JSON report.
struct Code {
  uint32_t type, value, instance;
  bool operator==(const Code&) const = default;
};

// GoogleTest prints a Code through this when a comparison fails, and finds it because it stands in
// the namespace of Code. The fields come out in hex, as the constants below are written.
std::ostream& operator<<(std::ostream& out, const Code& c) {
  return out << std::hex << "{type 0x" << c.type << ", value 0x" << c.value << ", instance 0x" << c.instance << "}";
}

// Keeps the order of the reports and drops their other fields, so comparing the result with a list
// checks order, count and content at once: an extra, missing or swapped code fails the test.
std::vector<Code> Codes(const sim::BootRecord& boot) {
  std::vector<Code> codes;
  for (const auto& c : boot.statusCodes) codes.push_back({c.type, c.value, c.instance});
  return codes;
}

constexpr Code kInitBegin{0x00000001, 0x00010000, 0};
constexpr Code kApInit{0x00000001, 0x00011007, 0};
constexpr Code kNoMicrocode{0x40000002, 0x0001100D, 0};
constexpr Code kS3DataMissing{0x80000002, 0x03038008, 0};
// From here to kHobFailed and kPrivatePpiMissing, type and value are the same and the instance
// alone, 1 to 5, tells the codes apart. A comparison that left it out would take one failure for
// another.
constexpr Code kStallMissing{0x80000002, 0x03038009, 1};
constexpr Code kVariablesMissing{0x80000002, 0x03038009, 2};
constexpr Code kPoolFailed{0x80000002, 0x03038009, 3};
constexpr Code kHobFailed{0x80000002, 0x03038009, 4};
constexpr Code kPrivatePpiMissing{0x80000002, 0x03038009, 5};  // found missing at End of PEI
constexpr Code kSmmInit{0x00000001, 0x00011008, 0};

// Returns a copy of the record, since the result that holds it ends with this function. The count
// is a non-fatal check; on an empty list at(0) then throws, which GoogleTest reports as a failure.
sim::BootRecord BootOnce(const sim::MachineDescription& machine, uint32_t bootMode) {
  sim::BootOptions options;
  options.bootModes = {bootMode};
  options.stuckAfter = std::chrono::milliseconds(20000);
  sim::SequenceResult result = sim::RunBootSequence(machine, options);
  EXPECT_EQ(result.boots.size(), 1u);
  return result.boots.at(0);
}

// The extra text is one or more whole JSON members without a leading comma. The comma is added
// here only when there is something to add, because JSON allows none before the closing brace.
sim::MachineDescription WithJson(const std::string& extra) {
  // A healthy machine: its flash holds the update for its processors.
  return sim::ParseMachineDescription(R"({"name": "t", "signature": "0x206a7", "topology": {"coresPerPackage": 2},
      "flash": {"0xff9b0000": {"microcode": [{"signature": "0x206a7", "platformFlags": "0x01", "revision": "0x29"}]}})" +
                                      (extra.empty() ? std::string() : ", " + extra) + "}");
}

// The HOBs of the list as (type, length) pairs, end HOB included.
std::vector<std::pair<uint16_t, uint16_t>> HobShapes(const sim::BootRecord& boot) {
  std::vector<std::pair<uint16_t, uint16_t>> shapes;
  size_t at = 0;
  // A generic header is 8 bytes, so fewer bytes than that at the end are not read as a header.
  while (at + 8 <= boot.hobBytes.size()) {
    EFI_HOB_GENERIC_HEADER h;
    // The header is copied out because the byte buffer promises no alignment for a HOB structure.
    std::memcpy(&h, boot.hobBytes.data() + at, sizeof(h));
    shapes.emplace_back(h.HobType, h.HobLength);
    // The end HOB is recorded before the loop stops, so a complete list has it as its last entry.
    // A length of 0 stops the walk too; without that test the position would never move on.
    if (h.HobType == 0xFFFF || h.HobLength == 0) break;
    // The length includes the header: a first HOB of 56 bytes puts the next header at offset 56.
    at += h.HobLength;
  }
  return shapes;
}

// Both strings must match exactly, GUID spelling included. One matching call is enough, and its
// place among the other calls plays no part.
bool Called(const sim::BootRecord& boot, const std::string& service, const std::string& detail) {
  for (const auto& c : boot.serviceCalls)
    if (c.service == service && c.detail == detail) return true;
  return false;
}

}  // namespace

class EveryPreset : public ::testing::TestWithParam<std::string> {};

// Runs once for each preset name, as a normal boot. The exact code list matters as much as the
// clean outcome: a service that went missing would show as an additional code even where the boot
// completes.
TEST_P(EveryPreset, BootsCleanlyWithTheFoundationSequence) {
  sim::MachineDescription machine = sim::LoadPreset(GetParam());
  sim::BootRecord boot = BootOnce(machine, 0);
  EXPECT_EQ(boot.outcome, sim::BootOutcome::Completed) << boot.diagnosis;
  EXPECT_TRUE(boot.entryReturned);
  EXPECT_EQ(boot.entryStatus, 0u);
  EXPECT_TRUE(boot.endOfPeiInstalled);
  EXPECT_TRUE(boot.msrFaults.empty()) << "first MSR fault: 0x" << std::hex
                                      << (boot.msrFaults.empty() ? 0 : boot.msrFaults[0].index);
  EXPECT_TRUE(boot.faults.empty()) << (boot.faults.empty() ? "" : boot.faults[0].detail);
  // Every preset's flash holds the update for its processors, but for the
  // variant that shows a missing one.
  if (GetParam().find("-no-update") == std::string::npos)
    EXPECT_EQ(Codes(boot), (std::vector<Code>{kInitBegin, kApInit, kSmmInit}));
  else
    EXPECT_EQ(Codes(boot), (std::vector<Code>{kInitBegin, kNoMicrocode, kApInit, kSmmInit}));
  // The module creates no HOB of its own yet: the list is as the foundation built it.
  auto shapes = HobShapes(boot);
  // Fatal, because front() and back() on an empty vector are undefined.
  ASSERT_FALSE(shapes.empty());
  EXPECT_EQ(shapes.front(), (std::pair<uint16_t, uint16_t>{1, 56}));
  EXPECT_EQ(shapes.back().first, 0xFFFF);
  EXPECT_TRUE(boot.Clean());
}

// GoogleTest accepts only letters, digits and underscores in test names, while preset names
// contain hyphens, as in "-no-update". TestNameOf therefore makes the suffix.
INSTANTIATE_TEST_SUITE_P(Presets, EveryPreset, ::testing::ValuesIn(testing_support::PresetNames()),
                         [](const auto& info) { return testing_support::TestNameOf(info.param); });

// With the variable present, an S3 resume reports the same three codes as a normal boot. The call
// record and the allocations are what show that the resume path was really taken.
TEST(S3Resume, WithTheResumeVariableReportsNoError) {
  sim::BootRecord boot = BootOnce(WithJson(R"("variables": {"CpuS3Resume": "0x00345000"})"), 0x11);
  EXPECT_TRUE(boot.Clean()) << boot.diagnosis;
  EXPECT_EQ(Codes(boot), (std::vector<Code>{kInitBegin, kApInit, kSmmInit}));
  EXPECT_TRUE(Called(boot, "GetVariable", "CpuS3Resume"));
  // The halting exception table: 19 stubs, the table block and its descriptor.
  std::vector<uint32_t> sizes;
  // The three sizes must follow one another directly in allocation order. 0x72 is 114 bytes, six
  // for each of the 19 stubs. An allocation slipped in between the three makes the search return
  // end() and fails the test.
  for (const auto& a : boot.allocations) sizes.push_back(a.size);
  const std::vector<uint32_t> idtBlocks = {0x72, 0xA0, 6};
  EXPECT_NE(std::search(sizes.begin(), sizes.end(), idtBlocks.begin(), idtBlocks.end()), sizes.end());
}

// The missing variable adds one code between kInitBegin and kApInit; the later steps still report
// and the boot stays clean.
TEST(S3Resume, WithoutTheResumeVariableReportsItAndGoesOn) {
  sim::BootRecord boot = BootOnce(WithJson(""), 0x11);
  EXPECT_TRUE(boot.Clean()) << boot.diagnosis;
  EXPECT_EQ(Codes(boot), (std::vector<Code>{kInitBegin, kS3DataMissing, kApInit, kSmmInit}));
}

// The machine does hold the variable here, so it is the boot mode, not a missing variable, that
// keeps the module from reading it. The size 0x72 stands for the stubs, so another allocation of
// exactly that size would fail this test too.
TEST(S3Resume, ANormalBootNeverAsksForTheResumeVariable) {
  sim::BootRecord boot = BootOnce(WithJson(R"("variables": {"CpuS3Resume": "0x00345000"})"), 0);
  EXPECT_FALSE(Called(boot, "GetVariable", "CpuS3Resume"));
  for (const auto& a : boot.allocations) EXPECT_NE(a.size, 0x72u) << "S3 exception stubs on a normal boot";
}

TEST(EndOfPei, TheCallbackIsRegisteredAndRunsAfterTheEntryReturns) {
  sim::BootRecord boot = BootOnce(WithJson(""), 0);
  EXPECT_TRUE(Called(boot, "NotifyPpi", "605EA650-C65C-42E1-BA80-91A52AB618C6"));
  // The callback looks for the module's private PPI when End of PEI comes.
  EXPECT_TRUE(Called(boot, "LocatePpi", "D9389382-08D8-4F7E-BFB0-1762FB5AF335"));
  EXPECT_TRUE(boot.Clean());
}

// The failures text is the JSON array that becomes the value of "serviceFailures". The codes are
// the complete expected list in order, the ordinary progress codes included.
struct FailureCase {
  const char* name;
  const char* failures;
  uint32_t bootMode;
  std::vector<Code> codes;
};

// Without this GoogleTest would show the parameter as raw bytes, since it knows no other way to
// print the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ServiceFailures : public ::testing::TestWithParam<FailureCase> {};

// A failing service may add codes but may not stop the boot or leave it unclean.
TEST_P(ServiceFailures, EndInACleanBoot) {
  const FailureCase& c = GetParam();
  sim::BootRecord boot = BootOnce(WithJson(std::string(R"("serviceFailures": )") + c.failures), c.bootMode);
  EXPECT_EQ(boot.outcome, sim::BootOutcome::Completed) << boot.diagnosis;
  EXPECT_TRUE(boot.Clean());
  EXPECT_EQ(Codes(boot), c.codes);
}

// The S3 cases show which step depends on what. Without the variable PPI the resume data cannot be
// read either, so two codes follow kInitBegin; when just the reads fail, the PPI is there and
// kS3DataMissing stands alone. With an unreadable boot mode the module goes on as on a normal
// boot: mode 0x11 without resume data then reports no kS3DataMissing. Pool exhaustion on S3 gives
// one more kPoolFailed before kApInit than on a normal boot.
INSTANTIATE_TEST_SUITE_P(
    Foundation, ServiceFailures,
    ::testing::Values(
        FailureCase{"NoVariablePpi", R"([{"service": "LocatePpi", "ppi": "variable", "status": "0x8000000e"}])", 0,
                    {kInitBegin, kVariablesMissing, kApInit, kSmmInit}},
        FailureCase{"NoVariablePpiOnS3", R"([{"service": "LocatePpi", "ppi": "variable", "status": "0x8000000e"}])",
                    0x11, {kInitBegin, kVariablesMissing, kS3DataMissing, kApInit, kSmmInit}},
        FailureCase{"NoStallPpi", R"([{"service": "LocatePpi", "ppi": "stall", "status": "0x8000000e"}])", 0,
                    {kInitBegin, kStallMissing, kApInit, kSmmInit}},
        // The "Setup" copy, the MP control block (no AP is woken), then the
        // feature words and the private PPI: each is reported and the boot
        // goes on without it. (The policy reports by its status; the SMM
        // step asks for pool only to relocate, on an S3 resume with resume
        // data.)
        FailureCase{"PoolExhausted", R"([{"service": "AllocatePool"}])", 0,
                    {kInitBegin, kPoolFailed, kPoolFailed, kApInit, kPoolFailed, kSmmInit, kPoolFailed,
                     kPrivatePpiMissing}},
        FailureCase{"PoolExhaustedOnS3", R"([{"service": "AllocatePool"}])", 0x11,
                    {kInitBegin, kS3DataMissing, kPoolFailed, kPoolFailed, kPoolFailed, kApInit, kPoolFailed, kSmmInit,
                     kPoolFailed, kPrivatePpiMissing}},
        // The power-management HOB, the CPU HOB, CPU_INFO_HOB, then
        // CPU_SMM_BASES_HOB.
        FailureCase{"NoHobCanBeCreated", R"([{"service": "CreateHob"}])", 0,
                    {kInitBegin, kHobFailed, kHobFailed, kApInit, kHobFailed, kSmmInit, kHobFailed}},
        FailureCase{"EveryVariableReadFails", R"([{"service": "GetVariable", "status": "0x80000007"}])", 0x11,
                    {kInitBegin, kS3DataMissing, kApInit, kSmmInit}},
        FailureCase{"BootModeUnreadable", R"([{"service": "GetBootMode"}])", 0x11, {kInitBegin, kApInit, kSmmInit}},
        FailureCase{"NotificationRefused", R"([{"service": "NotifyPpi"}])", 0, {kInitBegin, kApInit, kSmmInit}}),
    [](const auto& info) { return std::string(info.param.name); });

// One sequence runs a normal boot and then an S3 resume on the same machine. The byte 0x2a at CMOS
// index 0x51 comes from the description and must still be in the second record.
TEST(BootSequence, RunsEveryRequestedBootWithCmosCarriedAcross) {
  sim::MachineDescription machine = WithJson(R"("cmos": {"0x51": "0x2a"})");
  sim::BootOptions options;
  options.bootModes = {0, 0x11};
  sim::SequenceResult result = sim::RunBootSequence(machine, options);
  ASSERT_EQ(result.boots.size(), 2u);
  EXPECT_EQ(result.boots[0].bootMode, 0u);
  EXPECT_EQ(result.boots[1].bootMode, 0x11u);
  EXPECT_EQ(result.boots[1].cmos.bytes[0x51], 0x2a);
}

// Default options give one boot in mode 0. The report is not const, so a missing "boots" key reads
// as null with size 0 and stops at the fatal check before the boot is indexed.
TEST(Report, JsonCarriesWhatTheFormatPromises) {
  sim::BootOptions options;
  sim::SequenceResult result = sim::RunBootSequence(sim::LoadPreset(sim::kDefaultPreset), options);
  nlohmann::json report = sim::BuildJsonReport(result);
  ASSERT_EQ(report["boots"].size(), 1u);
  const nlohmann::json& boot = report["boots"][0];
  EXPECT_EQ(boot["bootMode"], "0x0");
  for (const char* key : {"statusCodes", "hobs", "processors", "cmos", "resets"}) EXPECT_TRUE(boot.contains(key)) << key;
  EXPECT_EQ(boot["statusCodes"][0]["type"], "0x1");
  EXPECT_EQ(boot["statusCodes"][0]["value"], "0x10000");
  EXPECT_EQ(boot["statusCodes"][0]["instance"], "0x0");
  EXPECT_TRUE(boot["statusCodes"][0]["data"].is_null());
  EXPECT_EQ(boot["hobs"][0]["type"], "0x1");
  EXPECT_EQ(boot["hobs"][0]["length"], "0x38");
  // Two hex digits stand for each byte, without separators: 0x38 is 56 bytes, hence 112
  // characters.
  EXPECT_EQ(boot["hobs"][0]["bytes"].get<std::string>().size(), 0x38u * 2);
  EXPECT_EQ(boot["hobs"][0]["decoded"]["kind"], "hand-off information table");
  const nlohmann::json& cpu0 = boot["processors"][0];
  for (const char* key : {"apicId", "number", "bsp", "msrs", "faults"}) EXPECT_TRUE(cpu0.contains(key)) << key;
  EXPECT_EQ(cpu0["apicId"], "0x0");
  EXPECT_TRUE(cpu0["bsp"].get<bool>());
  EXPECT_EQ(report["clean"], true);
}
