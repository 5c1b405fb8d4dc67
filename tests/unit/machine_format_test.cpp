// Machine descriptions: the presets, the JSON reader's answers to good and bad
// input, and what the sim derives from a topology.
#include <gtest/gtest.h>

#include "tests/support/sim_fixture.h"

#include <array>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/cpu/cpuid_model.h"
#include "sim/machine/family_model.h"
#include "sim/machine/machine_json.h"
#include "sim/machine/presets.h"

namespace {

using sim::MachineDescription;
using sim::MachineFormatError;
using sim::ParseMachineDescription;

// A one-package machine of the default family with the given extra fields.
std::string Machine(const std::string& extra) {
  // The extra text must be bare members, with no outer braces or leading comma: an empty one gives
  // {"signature": "0x206a7"}. It must not hold a "signature" of its own unless the test wants the
  // repeated key refused.
  return R"({"signature": "0x206a7")" + (extra.empty() ? std::string() : ", " + extra) + "}";
}

// Turns the parser's answer into a string to compare. Only MachineFormatError is caught, so an
// exception of another type escapes and fails the calling test.
std::string FieldOfError(const std::string& json) {
  try {
    ParseMachineDescription(json);
  } catch (const MachineFormatError& e) {
    return e.what();
  }
  // Matches none of the expected messages, so a description that was wrongly let through fails
  // with this text in the output.
  return "(accepted)";
}

}  // namespace

// ---------------------------------------------------------------------------
// Presets

class EveryPresetDescription : public ::testing::TestWithParam<std::string> {};

// Reads the expected signature and topology out of the preset's name and holds the parsed machine
// against them, so a preset whose name and content drift apart fails here.
TEST_P(EveryPresetDescription, ParsesAndIsTheMachineItsNameSays) {
  const sim::MachineDescription m = sim::LoadPreset(GetParam());
  // sig-<signature>-<packages>p<cores>c<threads>t, and for a variant of
  // such a machine a suffix saying what sets it apart (-no-update)
  std::smatch parts;
  // A named copy is needed because the smatch keeps iterators into the string it matched; they
  // have to stay valid until the last use of parts.
  const std::string name = GetParam();
  // ASSERT, because the conversions below need the four captured groups. The signature must be
  // exactly five lower-case hex digits.
  ASSERT_TRUE(std::regex_match(name, parts, std::regex("sig-([0-9a-f]{5})-([0-9]+)p([0-9]+)c([0-9]+)t(-[a-z0-9-]+)?")))
      << name;
  // Base 16 is given because the name carries the digits without a 0x prefix; the counts below are
  // decimal.
  const uint32_t signature = static_cast<uint32_t>(std::stoul(parts[1], nullptr, 16));
  const uint32_t packages = static_cast<uint32_t>(std::stoul(parts[2]));
  const uint32_t cores = static_cast<uint32_t>(std::stoul(parts[3]));
  const uint32_t threads = static_cast<uint32_t>(std::stoul(parts[4]));

  EXPECT_EQ(m.name, name);
  EXPECT_FALSE(m.description.empty());
  EXPECT_EQ(m.description.find('\n'), std::string::npos);
  // The family is the signature with its low four bits, the stepping, cleared: 0x206a7 belongs to
  // 0x206a0.
  EXPECT_EQ(m.family, signature & ~0xFu);
  EXPECT_EQ(m.packages, packages);
  // Widening the first factor makes the whole product size_t, the type of size(). This also
  // requires a preset to list every processor its name counts, with no gaps.
  ASSERT_EQ(m.processors.size(), size_t{packages} * cores * threads);
  EXPECT_LT(m.bspIndex, m.processors.size());

  // Sets drop duplicates, so comparing their sizes with the processor count afterwards proves that
  // the values are unique.
  std::set<uint32_t> apicIds, initialApicIds;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> places;
  for (const auto& p : m.processors) {
    EXPECT_EQ(p.signature, signature) << "APIC ID " << p.apicId;
    // Three bits' worth of values, 0 to 7; the parser refuses 8, as a malformed case below shows.
    EXPECT_LE(p.platformId, 7u);
    apicIds.insert(p.apicId);
    // CPUID leaf 1 reports only the low eight bits of the ID. IDs 0 and 256 differ in full but
    // would collide here.
    initialApicIds.insert(p.apicId & 0xFF);
    places.insert({p.package, p.core, p.thread});
    // With the package bound below and unique places, this keeps threads and packages within what
    // the name says. The core number has no bound here, since core numbers may have gaps.
    EXPECT_LT(p.thread, threads);
    EXPECT_LT(p.package, packages);
  }
  EXPECT_EQ(apicIds.size(), m.processors.size()) << "APIC IDs repeat";
  EXPECT_EQ(initialApicIds.size(), m.processors.size()) << "8-bit initial APIC IDs repeat";
  EXPECT_EQ(places.size(), m.processors.size()) << "two processors share a (package, core, thread)";
  EXPECT_GE(m.physicalAddressBits, 36u);
  EXPECT_LE(m.physicalAddressBits, 46u);
}

// Preset names contain hyphens, which GoogleTest does not accept in test names, so TestNameOf
// converts them.
INSTANTIATE_TEST_SUITE_P(Presets, EveryPresetDescription, ::testing::ValuesIn(testing_support::PresetNames()),
                         [](const auto& info) { return testing_support::TestNameOf(info.param); });

// Walks the embedded presets once, collecting their families and looking for the default's name.
TEST(Presets, EveryKnownFamilyHasOneAndTheDefaultExists) {
  std::set<uint32_t> families;
  bool defaultFound = false;
  for (const auto& p : sim::EmbeddedPresets()) {
    families.insert(sim::ParseMachineDescription(p.json).family);
    // The name is made a std::string so that the comparison is by content; the || keeps an earlier
    // hit when later presets do not match.
    defaultFound = defaultFound || std::string(p.name) == sim::kDefaultPreset;
  }
  const auto& known = sim::KnownFamilies();
  // Equality works both ways: a known family without a preset fails, and so does a preset of a
  // family that is not known.
  EXPECT_EQ(families, std::set<uint32_t>(known.begin(), known.end()));
  EXPECT_TRUE(defaultFound);
  // The name has the right form but no preset bears it, so the load must throw and not fall back
  // to the default.
  EXPECT_THROW(sim::LoadPreset("sig-12345-1p1c1t"), MachineFormatError);
}

// ---------------------------------------------------------------------------
// Malformed descriptions: each is refused, and the message starts with the
// field that is wrong.

struct BadCase {
  const char* name;
  // The complete description, not just the wrong part: most rows build it with Machine, and rows
  // about the signature or the whole text write it out.
  std::string json;
  std::string field;  // the message starts with "<field>: "
};

// Prints the case's short name in failures; the JSON can be very long, as in the row with 100000
// nested brackets.
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class MalformedDescription : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedDescription, IsRefusedNamingTheField) {
  const BadCase& c = GetParam();
  const std::string message = FieldOfError(c.json);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // ": " ends the field name, so a case expecting "topology" is not satisfied by a message about
  // "topology.packages".
  EXPECT_EQ(message.rfind(c.field + ": ", 0), 0u) << "message: " << message;
}

// Builds "0, 1, 2" for a count of 3, with a comma before every number but the first. A count of
// 256 lists IDs 0 to 255, one processor more than the parser takes.
std::string ManyApicIds(unsigned count) {
  std::string list;
  for (unsigned i = 0; i < count; ++i) list += (i ? ", " : "") + std::to_string(i);
  return list;
}

// Fields are given as a path from the top: array elements by index from 0, keyed entries by the
// key as the description spells it, so MSR 0x1a0 written as "416" is reported as msrs[416]. Limits
// are hit closely: 2 packages of 64 cores and 2 threads make 256 processors, a two-byte patch at 3
// ends past a size of 4, and 0x21 asks for 33 machine-check banks where 32 are modelled. With a
// count of 8, banks 0 to 7 exist, so 0x420, the first register of bank 8, is refused.
INSTANTIATE_TEST_SUITE_P(
    Parser, MalformedDescription,
    ::testing::Values(
        // Not JSON, missing or unknown fields.
        BadCase{"NotJson", R"({"signature": "0x206a7",})", "not valid JSON"},
        BadCase{"NoSignature", R"({"name": "x"})", "signature"},
        BadCase{"UnknownTopLevelField", Machine(R"("sigature": 1)"), "machine"},
        BadCase{"UnknownTopologyField", Machine(R"("topology": {"cores": 4})"), "topology"},
        BadCase{"UnknownMsrField", Machine(R"("msrs": {"0x1a0": {"scop": "core"}})"), "msrs[0x1a0]"},
        BadCase{"UnknownVariable", Machine(R"("variables": {"setup": null})"), "variables"},
        BadCase{"CpuidWithoutLeaf", Machine(R"("cpuid": [{"eax": 1}])"), "cpuid[0]"},
        BadCase{"CpuidForAbsentProcessor", Machine(R"("cpuid": [{"leaf": 6, "ecx": 0}, {"leaf": 6, "ecx": 0, "apicId": 1}])"),
                "cpuid[1].apicId"},
        BadCase{"FailureWithoutService", Machine(R"("serviceFailures": [{"after": 1}])"), "serviceFailures[0]"},
        // Wrong types.
        BadCase{"SignatureBoolean", R"({"signature": true})", "signature"},
        BadCase{"NameNumber", Machine(R"("name": 5)"), "name"},
        BadCase{"PackagesWord", Machine(R"("topology": {"packages": "two"})"), "topology.packages"},
        BadCase{"FractionalAddressBits", Machine(R"("physicalAddressBits": 36.5)"), "physicalAddressBits"},
        BadCase{"TopologyArray", Machine(R"("topology": [1, 2])"), "topology"},
        BadCase{"ReadOnlyString", Machine(R"("msrs": {"0x1a0": {"readOnly": "yes"}})"), "msrs[0x1a0].readOnly"},
        BadCase{"ScopeUnknown", Machine(R"("msrs": {"0x1a0": {"scope": "socket"}})"), "msrs[0x1a0].scope"},
        BadCase{"AnswersStartupNumber",
                Machine(R"("topology": {"coresPerPackage": 2}, "processorOverrides": [{"apicId": 1, "answersStartup": 0}])"),
                "processorOverrides[0].answersStartup"},
        BadCase{"PpiNumber", Machine(R"("serviceFailures": [{"service": "LocatePpi", "ppi": 3}])"), "serviceFailures[0].ppi"},
        BadCase{"CmosNotObject", Machine(R"("cmos": [1])"), "cmos"},
        // Keys given twice: the reader never takes the last silently.
        BadCase{"TopLevelKeyTwice", Machine(R"("name": "a", "name": "b")"), "machine"},
        BadCase{"NestedKeyTwice", Machine(R"("topology": {"packages": 1, "coresPerPackage": 2, "packages": 2})"),
                "topology"},
        BadCase{"KeyTwiceInAnArrayElement",
                Machine(R"("topology": {"coresPerPackage": 2}, "processorOverrides": [{"apicId": 0}, {"apicId": 1, "bist": 1, "bist": 2}])"),
                "processorOverrides[1]"},
        BadCase{"MsrKeyTwice", Machine(R"("msrs": {"0x1a0": 1, "0x1a0": 2})"), "msrs"},
        BadCase{"MsrNamedTwiceInTwoSpellings", Machine(R"("msrs": {"0x1a0": 1, "416": 2})"), "msrs[416]"},
        BadCase{"CmosByteNamedTwiceInTwoSpellings", Machine(R"("cmos": {"0x10": 1, "16": 2})"), "cmos[16]"},
        BadCase{"PatchKeyTwice", Machine(R"("variables": {"Setup": {"patches": {"0x3a": "01", "0x3a": "02"}}})"),
                "variables.Setup.patches"},
        // Numbers too large for any reader.
        BadCase{"HugeExponent", R"({"signature": 1e400})", "signature"},
        BadCase{"HugeNegativeExponent", Machine(R"("microcodeRevision": -1e400)"), "microcodeRevision"},
        BadCase{"HugeExponentInAnArray", Machine(R"("topology": {"apicIds": [0, 1e999]})"), "topology.apicIds[1]"},
        BadCase{"HugeExponentUnderANumberedKey", Machine(R"("msrs": {"0x1a0": {"value": 1E400}})"), "msrs[0x1a0].value"},
        BadCase{"HugeExponentAtTheTop", "1e400", "machine"},
        BadCase{"DeeplyNestedArrays", Machine(R"("name": )" + std::string(100000, '[') + std::string(100000, ']')), "name"},
        BadCase{"IntegerBeyond64BitsWithoutQuotes", Machine(R"("msrs": {"0x1a0": 18446744073709551616})"), "msrs[0x1a0]"},
        // Numbers out of range or not numbers.
        BadCase{"NegativePlatformId", Machine(R"("platformId": -1)"), "platformId"},
        BadCase{"PlatformIdAboveSeven", Machine(R"("platformId": 8)"), "platformId"},
        BadCase{"BadHexDigit", R"({"signature": "0x206g7"})", "signature"},
        BadCase{"HexPrefixOnly", Machine(R"("microcodeRevision": "0x")"), "microcodeRevision"},
        BadCase{"EmptyNumber", Machine(R"("microcodeRevision": "")"), "microcodeRevision"},
        BadCase{"LeadingSpace", Machine(R"("microcodeRevision": " 12")"), "microcodeRevision"},
        BadCase{"SignedString", Machine(R"("microcodeRevision": "+5")"), "microcodeRevision"},
        BadCase{"NegativeString", Machine(R"("microcodeRevision": "-1")"), "microcodeRevision"},
        BadCase{"TooLargeFor32Bits", Machine(R"("microcodeRevision": "0x100000000")"), "microcodeRevision"},
        BadCase{"TooLargeFor64Bits", Machine(R"("msrs": {"0x1a0": "0x10000000000000000"})"), "msrs[0x1a0]"},
        BadCase{"BadMsrIndex", Machine(R"("msrs": {"0x1a0h": 1})"), "msrs[0x1a0h]"},
        BadCase{"CmosIndexPast127", Machine(R"("cmos": {"0x80": 1})"), "cmos[0x80]"},
        BadCase{"CmosByteTooLarge", Machine(R"("cmos": {"0x51": 256})"), "cmos[0x51]"},
        BadCase{"PciOffsetUnaligned", Machine(R"("pci": [{"offset": "0x13", "value": 1}])"), "pci[0].offset"},
        BadCase{"PciDeviceTooLarge", Machine(R"("pci": [{"device": 32}])"), "pci[0].device"},
        BadCase{"PoolTooLarge", Machine(R"("limits": {"poolBytes": "0xfffffff8"})"), "limits.poolBytes"},
        BadCase{"TooManyPages", Machine(R"("limits": {"pages": "0x100000"})"), "limits.pages"},
        BadCase{"BootModeWord", Machine(R"("bootMode": "s4")"), "bootMode"},
        // Family.
        BadCase{"UnknownFamily", R"({"signature": "0x306c3"})", "family"},
        BadCase{"UnknownExplicitFamily", Machine(R"("family": "0x206b0")"), "family"},
        // Topology.
        BadCase{"ZeroCores", Machine(R"("topology": {"coresPerPackage": 0})"), "topology"},
        BadCase{"DuplicateApicId", Machine(R"("topology": {"apicIds": [0, 1, 1]})"), "topology.apicIds"},
        BadCase{"EmptyApicIdList", Machine(R"("topology": {"apicIds": []})"), "topology.apicIds"},
        BadCase{"ApicIdNotNumber", Machine(R"("topology": {"apicIds": [0, "one"]})"), "topology.apicIds[1]"},
        BadCase{"BspOutOfRange", Machine(R"("topology": {"coresPerPackage": 2, "bsp": 2})"), "topology.bsp"},
        BadCase{"BspApicIdAbsent", Machine(R"("topology": {"apicIds": [0, 2], "bspApicId": 1})"), "topology.bspApicId"},
        BadCase{"BspGivenTwice", Machine(R"("topology": {"bsp": 0, "bspApicId": 0})"), "topology"},
        BadCase{"GeneratedPast255", Machine(R"("topology": {"packages": 2, "coresPerPackage": 64, "threadsPerCore": 2})"),
                "topology"},
        BadCase{"ListedPast255", Machine(R"("topology": {"apicIds": [)" + ManyApicIds(256) + "]}"), "topology"},
        BadCase{"HugeCounts", Machine(R"("topology": {"packages": "0xffffffff", "coresPerPackage": "0xffffffff"})"),
                "topology"},
        // Overrides.
        BadCase{"OverrideOfAbsentPackage", Machine(R"("packageOverrides": [{"package": 1, "signature": "0x206a6"}])"),
                "packageOverrides[0].package"},
        BadCase{"OverrideOfAbsentProcessor", Machine(R"("processorOverrides": [{"apicId": 4, "bist": 1}])"),
                "processorOverrides[0].apicId"},
        BadCase{"OverrideWithoutApicId", Machine(R"("processorOverrides": [{"bist": 1}])"), "processorOverrides[0]"},
        // x2APIC mode at reset, per processor or for all.
        BadCase{"X2apicNotBoolean", Machine(R"("processorOverrides": [{"apicId": 0, "x2apic": 1}])"),
                "processorOverrides[0].x2apic"},
        BadCase{"XapicModeForAnIdAbove255",
                Machine(R"("x2apicAtReset": true, "topology": {"apicIds": [0, 256]},
                           "processorOverrides": [{"apicId": 0, "x2apic": false}, {"apicId": 256, "x2apic": false}])"),
                "processorOverrides[1].x2apic"},
        BadCase{"IdAbove255WithoutX2apic", Machine(R"("topology": {"apicIds": [0, 256]})"), "topology"},
        BadCase{"X2apicOnAFamilyWithout",
                R"({"signature": "0x106a5", "processorOverrides": [{"apicId": 0, "x2apic": true}]})",
                "processorOverrides[0].x2apic"},
        BadCase{"X2apicWhereCpuidTakesItAway",
                Machine(R"("topology": {"coresPerPackage": 2}, "cpuid": [{"leaf": 1, "ecx": "0x1fbae3ff"}, {"leaf": 1, "ecx": 0, "apicId": 1}],
                           "processorOverrides": [{"apicId": 0, "x2apic": true}, {"apicId": 1, "x2apic": true}])"),
                "processorOverrides[1].x2apic"},
        BadCase{"EveryX2apicOnAFamilyWithout", R"({"signature": "0x206c2", "x2apicAtReset": true})", "x2apicAtReset"},
        // Variables.
        BadCase{"PatchPastTheEnd", Machine(R"("variables": {"Setup": {"size": 4, "patches": {"3": "0102"}}})"),
                "variables.Setup.patches[3]"},
        BadCase{"PatchOffsetTooLarge", Machine(R"("variables": {"Setup": {"patches": {"0x10000": "01"}}})"),
                "variables.Setup.patches[0x10000]"},
        BadCase{"OverlappingPatches",
                Machine(R"("variables": {"Setup": {"size": 8, "patches": {"0x2": "010203", "4": "09"}}})"),
                "variables.Setup.patches[4]"},
        BadCase{"PatchNotHex", Machine(R"("variables": {"Setup": {"patches": {"0": "0g"}}})"), "variables.Setup.patches[0]"},
        BadCase{"OddHexDigits", Machine(R"("variables": {"VARSTORE_OCMR_SETTINGS_NAME": {"bytes": "012"}})"),
                "variables.VARSTORE_OCMR_SETTINGS_NAME.bytes"},
        BadCase{"BytesLongerThanSize", Machine(R"("variables": {"Setup": {"size": 2, "bytes": "010203"}})"),
                "variables.Setup.bytes"},
        BadCase{"SizeTooLarge", Machine(R"("variables": {"Setup": {"size": "0x10001"}})"), "variables.Setup.size"},
        BadCase{"ResumeVariableNotNumber", Machine(R"("variables": {"CpuS3Resume": "here"})"), "variables.CpuS3Resume"},
        // The saved state of an S3 resume.
        BadCase{"S3UnknownField", Machine(R"("s3Resume": {"address": 0})"), "s3Resume"},
        BadCase{"S3TableBytesNotHex", Machine(R"("s3Resume": {"tableBytes": "0g"})"), "s3Resume.tableBytes"},
        BadCase{"S3VariableNotBoolean", Machine(R"("s3Resume": {"variable": 0})"), "s3Resume.variable"},
        BadCase{"S3SavedTableRunsPastLowMemory", Machine(R"("s3Resume": {"tableAddress": "0x9ff00"})"),
                "s3Resume.tableAddress"},
        BadCase{"S3TableWhereNothingBacksIt", Machine(R"("s3Resume": {"tableAddress": "0x345000", "tableBytes": "00"})"),
                "s3Resume.tableAddress"},
        BadCase{"AnswersSmiNotBoolean",
                Machine(R"("topology": {"coresPerPackage": 2}, "processorOverrides": [{"apicId": 1, "answersSmi": 1}])"),
                "processorOverrides[0].answersSmi"},
        // Service failures.
        BadCase{"UnknownService", Machine(R"("serviceFailures": [{"service": "AllocateMemory"}])"),
                "serviceFailures[0].service"},
        BadCase{"MisspelledPpi", Machine(R"("serviceFailures": [{"service": "LocatePpi", "ppi": "Stall"}])"),
                "serviceFailures[0].ppi"},
        BadCase{"PpiOnAServiceWithoutOne", Machine(R"("serviceFailures": [{"service": "AllocatePool", "ppi": "stall"}])"),
                "serviceFailures[0].ppi"},
        BadCase{"BistPpiNotList", Machine(R"("bistPpi": {"apicId": 0})"), "bistPpi"},
        BadCase{"CpuHobUnknownField", Machine(R"("cpuHob": {"sizeOfIoSpace": 16})"), "cpuHob"},
        // Reset control.
        BadCase{"ResetControlMisspelt", Machine(R"("resetControl": "ignore")"), "resetControl"},
        BadCase{"ResetControlNotString", Machine(R"("resetControl": false)"), "resetControl"},
        // Machine-check registers follow MSR 0x179.
        BadCase{"MoreBanksThanModelled", Machine(R"("msrs": {"0x179": "0x21"})"), "msrs[0x179]"},
        BadCase{"MoreBanksThanModelledSpeltInDecimal", Machine(R"("msrs": {"377": "0xff"})"), "msrs[377]"},
        BadCase{"BankBeyondTheCount", Machine(R"("msrs": {"0x179": "0x8", "0x420": 0})"), "msrs[0x420]"},
        BadCase{"BankOfTheFamilyBeyondTheCount", Machine(R"("msrs": {"0x425": {"scope": "core"}, "0x179": "0x9"})"),
                "msrs[0x425]"},
        BadCase{"BankWithinTheCountTakenAway", Machine(R"("msrs": {"0x405": null})"), "msrs[0x405]"},
        BadCase{"GlobalControlWithoutBit8", Machine(R"("msrs": {"0x17b": 0})"), "msrs[0x17b]"},
        BadCase{"SecondControlWithoutBit10", Machine(R"("msrs": {"0x179": "0x9", "0x280": 0})"), "msrs[0x280]"},
        BadCase{"RecoveryControlWithoutBit24", Machine(R"("msrs": {"0x178": 0})"), "msrs[0x178]"},
        BadCase{"BankWithoutTheCapabilityRegister", Machine(R"("msrs": {"0x179": null, "0x400": 0})"), "msrs[0x400]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole message of a repeated key and of an overflowing number: the key
// and the number as written, where they are.
TEST(StrictReading, MessagesNameTheKeyOrTheNumberWhereItIs) {
  // Here the full text is compared, where the table above looks only at the start of the message.
  EXPECT_EQ(FieldOfError(Machine(R"("topology": {"packages": 1, "packages": 2})")), "topology: \"packages\" appears twice");
  // Both values are the same, and the key is still refused: repetition is the error, not
  // disagreement.
  EXPECT_EQ(FieldOfError(R"({"signature": "0x206a7", "signature": "0x206a7"})"), "machine: \"signature\" appears twice");
  // 1e400 is beyond the range of a double. The message must carry the number as it was written,
  // not an infinity made from it, and the index 1 is the second element.
  EXPECT_EQ(FieldOfError(Machine(R"("cpuid": [{"leaf": 6}, {"leaf": 1e400}])")), "cpuid[1].leaf: 1e400 is too large a number");
}

// ---------------------------------------------------------------------------
// Numbers

TEST(Numbers, HexWithPrefixDecimalOtherwiseNeverOctal) {
  // The text goes into the JSON as it stands, so a string value brings its own quotes and a plain
  // number has none.
  struct Case {
    std::string text;
    uint32_t value;
  };
  // JSON has no hex numbers, so hex appears only in strings, with either case of the x and of the
  // digits. "010" is the telling row: it must give 10, where a reader that guesses the base from a
  // leading zero gives 8. 0xffffffff is the largest value the 32-bit field takes.
  for (const Case& c : {Case{"31", 31}, Case{"\"31\"", 31}, Case{"\"0x1F\"", 31}, Case{"\"0X1f\"", 31},
                        Case{"\"010\"", 10}, Case{"\"0\"", 0}, Case{"\"0xffffffff\"", 0xFFFFFFFF}}) {
    MachineDescription m = ParseMachineDescription(Machine(R"("microcodeRevision": )" + c.text));
    EXPECT_EQ(m.processors.at(0).microcodeRevision, c.value) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Variables

TEST(Variables, PatchesLandAtTheirOffsetsOverZeros) {
  // Offsets follow the same number rules as values: "0x2" is 2, "10" is ten and "0xf" is 15, the
  // last byte of the 16. Spaces between the byte pairs of a patch are allowed.
  MachineDescription m = ParseMachineDescription(
      Machine(R"("variables": {"Setup": {"size": 16, "patches": {"0x2": "aa bb", "10": "01", "0xf": "7f"}},
                               "VARSTORE_OCMR_SETTINGS_NAME": {"size": 6, "bytes": "0102"}})"));
  ASSERT_TRUE(m.setup.present);
  EXPECT_EQ(m.setup.bytes, (std::vector<uint8_t>{0, 0, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0x7F}));
  ASSERT_TRUE(m.ocmr.present);
  // The two given bytes fill the start and the rest of the stated size is zeros.
  EXPECT_EQ(m.ocmr.bytes, (std::vector<uint8_t>{1, 2, 0, 0, 0, 0}));
}

TEST(Variables, PatchesApplyOverGivenBytes) {
  // With no size given, the variable is as long as its bytes, so the patch at offset 1 replaces 22
  // and the length stays 4.
  MachineDescription m =
      ParseMachineDescription(Machine(R"("variables": {"Setup": {"bytes": "11223344", "patches": {"1": "ff"}}})"));
  EXPECT_EQ(m.setup.bytes, (std::vector<uint8_t>{0x11, 0xFF, 0x33, 0x44}));
}

TEST(Variables, DefaultsAbsenceAndTheResumeVariable) {
  MachineDescription defaults = ParseMachineDescription(Machine(""));
  ASSERT_TRUE(defaults.setup.present);
  // An unmentioned variable is present, full of zeros and of its default size. Tests that patch a
  // few offsets rely on this.
  EXPECT_EQ(defaults.setup.bytes, std::vector<uint8_t>(0x90D, 0));
  ASSERT_TRUE(defaults.ocmr.present);
  EXPECT_EQ(defaults.ocmr.bytes, std::vector<uint8_t>(0x53B, 0));
  EXPECT_FALSE(defaults.cpuS3Resume.has_value());

  MachineDescription absent = ParseMachineDescription(
      Machine(R"("variables": {"Setup": null, "VARSTORE_OCMR_SETTINGS_NAME": {"size": 0}, "CpuS3Resume": "0x345000"})"));
  // null and size 0 differ: null means that no such variable is stored, while size 0 means one is
  // stored with no bytes in it.
  EXPECT_FALSE(absent.setup.present);
  EXPECT_TRUE(absent.ocmr.present);
  EXPECT_TRUE(absent.ocmr.bytes.empty());
  // cpuS3Resume is an optional, so this comparison also fails when it holds nothing.
  EXPECT_EQ(absent.cpuS3Resume, 0x345000u);
}

// ---------------------------------------------------------------------------
// Topology

TEST(Topology, ExplicitApicIdsWithGapsDerivePackageCoreAndThreadFromTheIdBits) {
  // 16 addressable cores of 2 threads: bit 0 thread, bits 4:1 core, bits 7:5 package.
  MachineDescription m = ParseMachineDescription(Machine(
      R"("topology": {"coresPerPackage": 16, "threadsPerCore": 2, "apicIds": [0, 1, 4, 5, 16, 17, 32, 33, 52], "bspApicId": "0x20"})"));
  // A processor's ID with the place its bits should decode to.
  struct Place {
    uint32_t apicId, package, core, thread;
  };
  // APIC ID 52 is binary 1 1010 0: thread 0, core 10, package 1. Cores 2, 8 and 10 keep the
  // numbers from their IDs and are not renumbered to close the gaps.
  const std::vector<Place> expected = {{0, 0, 0, 0},   {1, 0, 0, 1},   {4, 0, 2, 0},   {5, 0, 2, 1},  {16, 0, 8, 0},
                                       {17, 0, 8, 1}, {32, 1, 0, 0}, {33, 1, 0, 1}, {52, 1, 10, 0}};
  // ASSERT guards the indexing below, and it also shows that only the listed IDs become
  // processors, though the counts would allow 32 per package.
  ASSERT_EQ(m.processors.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& p = m.processors[i];
    EXPECT_EQ(p.apicId, expected[i].apicId);
    EXPECT_EQ(p.package, expected[i].package) << "APIC ID " << p.apicId;
    EXPECT_EQ(p.core, expected[i].core) << "APIC ID " << p.apicId;
    EXPECT_EQ(p.thread, expected[i].thread) << "APIC ID " << p.apicId;
  }
  // The description states no package count; the two packages come from the IDs, with 32 and above
  // falling in the second.
  EXPECT_EQ(m.packages, 2u);
  EXPECT_EQ(m.bspIndex, 6u);  // listed order is kept: APIC ID 0x20 is the seventh
}

TEST(Topology, GeneratedIdsRoundEachFieldUpToAPowerOfTwo) {
  // 3 cores take 2 bits: the second package starts at (1 << 3).
  MachineDescription m =
      ParseMachineDescription(Machine(R"("topology": {"packages": 2, "coresPerPackage": 3, "threadsPerCore": 2, "bsp": 7})"));
  // The IDs are collected in list order, so the comparison checks order as well as values.
  std::vector<uint32_t> ids;
  for (const auto& p : m.processors) ids.push_back(p.apicId);
  // IDs 6 and 7 are skipped: they would be the two threads of a fourth core, which a three-core
  // package does not have.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}));
  // Index 7 holds APIC ID 9, binary 1 00 1, which gives package 1, core 0, thread 1.
  EXPECT_EQ(m.processors[7].package, 1u);
  EXPECT_EQ(m.processors[7].core, 0u);
  EXPECT_EQ(m.processors[7].thread, 1u);
  // "bsp" counts positions in the list and is not an APIC ID: here position 7 is APIC ID 9, and ID
  // 7 does not exist.
  EXPECT_EQ(m.bspIndex, 7u);
}

// Values are laid down in three layers: the machine's own, then its package's, then the
// processor's. A later layer replaces only the fields it names.
TEST(Topology, PackageThenProcessorOverridesGiveMixedSteppings) {
  MachineDescription m = ParseMachineDescription(R"({"signature": "0x206d7", "platformId": 1, "microcodeRevision": "0x70d",
      "topology": {"packages": 2, "coresPerPackage": 2},
      "packageOverrides": [{"package": 1, "signature": "0x206d6", "platformId": 4, "microcodeRevision": "0x619"}],
      "processorOverrides": [{"apicId": 3, "microcodeRevision": "0x620", "answersStartup": false, "bist": "0x10"}]})");
  // One row per processor, holding what must remain after all the layers are applied.
  struct Expect {
    uint32_t apicId, signature, platformId, microcode;
    bool answers;
    uint32_t bist;
  };
  // APIC IDs 2 and 3 form package 1 and take its signature, platform ID and revision. Processor 3
  // then replaces the revision 0x619 with 0x620 but keeps the package's signature and platform ID,
  // as its own override names neither.
  const std::vector<Expect> expected = {{0, 0x206D7, 1, 0x70D, true, 0},
                                        {1, 0x206D7, 1, 0x70D, true, 0},
                                        {2, 0x206D6, 4, 0x619, true, 0},
                                        {3, 0x206D6, 4, 0x620, false, 0x10}};
  ASSERT_EQ(m.processors.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& p = m.processors[i];
    EXPECT_EQ(p.apicId, expected[i].apicId);
    EXPECT_EQ(p.signature, expected[i].signature) << p.apicId;
    EXPECT_EQ(p.platformId, expected[i].platformId) << p.apicId;
    EXPECT_EQ(p.microcodeRevision, expected[i].microcode) << p.apicId;
    EXPECT_EQ(p.answersStartup, expected[i].answers) << p.apicId;
    EXPECT_EQ(p.bist, expected[i].bist) << p.apicId;
  }
  EXPECT_EQ(m.family, 0x206D0u);  // the machine's family comes from the top-level signature
}

// The parser keeps the two settings apart: a processor's own choice stays in its optional, and the
// machine-wide one is not copied into processors that made none.
TEST(Topology, X2ApicModeAtResetIsPerProcessorWhereGivenElseTheMachines) {
  struct Case {
    const char* name;
    std::string fields;
    // nullopt means the description said nothing for that processor, which is not the same as
    // false, an explicit choice of xAPIC mode.
    std::vector<std::optional<bool>> perProcessor;  // in topology order
    bool machineWide;
  };
  // An ID above 255 does not fit xAPIC mode's eight bits, so ID 300 needs x2APIC from one of the
  // two sources: its own override in the third row, the machine-wide flag in the fourth.
  const std::vector<Case> cases = {
      {"not given", R"("topology": {"apicIds": [0, 1]})", {std::nullopt, std::nullopt}, false},
      {"one processor", R"("topology": {"apicIds": [0, 1]}, "processorOverrides": [{"apicId": 1, "x2apic": true}])",
       {std::nullopt, true}, false},
      {"an ID above 255 needs only its own", R"("topology": {"apicIds": [0, 300]}, "processorOverrides": [{"apicId": 300, "x2apic": true}])",
       {std::nullopt, true}, false},
      {"one left in xAPIC mode", R"("x2apicAtReset": true, "topology": {"apicIds": [0, 300]}, "processorOverrides": [{"apicId": 0, "x2apic": false}])",
       {false, std::nullopt}, true},
  };
  for (const Case& c : cases) {
    MachineDescription m = ParseMachineDescription(Machine(c.fields));
    // Checked first because the loop indexes both lists by the same number.
    ASSERT_EQ(m.processors.size(), c.perProcessor.size()) << c.name;
    // Comparing optionals keeps nullopt and false distinct, so a parser that filled in a default
    // would fail the first row.
    for (size_t i = 0; i < c.perProcessor.size(); ++i) EXPECT_EQ(m.processors[i].x2apicAtReset, c.perProcessor[i]) << c.name;
    EXPECT_EQ(m.x2apicAtReset, c.machineWide) << c.name;
  }
}

// ---------------------------------------------------------------------------
// MSRs

TEST(Msrs, EntriesMergeWithTheFamilyModelAndNullRemoves) {
  // Covers four kinds of entry: null, an object that gives only a value, an object that gives
  // everything but the value, and a plain number for an index of its own.
  MachineDescription m = ParseMachineDescription(Machine(
      R"("msrs": {"0x1ad": null, "0x1a0": {"value": "0x1"}, "0xe2": {"scope": "package", "writableMask": "0xff"},
                  "0x1234": 5})"));
  // null takes the register out of the machine; it does not merely clear its value.
  EXPECT_EQ(m.msrs.count(0x1AD), 0u);
  ASSERT_EQ(m.msrs.count(0x1A0), 1u);
  EXPECT_EQ(m.msrs.at(0x1A0).value, 1u);
  // The entry gave only a value, so the scope is still what it was before the merge.
  EXPECT_EQ(m.msrs.at(0x1A0).scope, sim::MsrScope::Thread);
  ASSERT_EQ(m.msrs.count(0xE2), 1u);
  EXPECT_EQ(m.msrs.at(0xE2).value, 0x403u);  // the family's reset value is kept
  EXPECT_EQ(m.msrs.at(0xE2).scope, sim::MsrScope::Package);
  EXPECT_EQ(m.msrs.at(0xE2).writableMask, 0xFFu);
  // A plain number is shorthand for the value. The remaining properties get defaults: not
  // read-only and writable in all 64 bits.
  ASSERT_EQ(m.msrs.count(0x1234), 1u);
  EXPECT_EQ(m.msrs.at(0x1234).value, 5u);
  EXPECT_FALSE(m.msrs.at(0x1234).readOnly);
  EXPECT_EQ(m.msrs.at(0x1234).writableMask, ~0ull);
}

// The machine-check registers a machine has are those its MSR 0x179 reads:
// the family's value or the description's, whichever the machine ends with.
TEST(MachineCheckLayout, TheBanksAndOptionalRegistersFollowMsr179) {
  // A case states the fields of the description and then which machine-check registers the
  // finished machine must have.
  struct Case {
    const char* name;
    std::string fields;
    // The low byte of MSR 0x179, or 0 when that register is removed.
    uint32_t banks;
    bool globalControl;  // 0x17B, bit 8
    bool control2;       // 0x280 + i, bit 10
    bool recovery;       // 0x178, bit 24
  };
  // For 0x1000520 the low byte 0x20 gives 32 banks, and bits 8, 10 and 24 are set, so all three
  // optional groups exist. 0xc03 gives 3 banks with bit 10 set but bits 8 and 24 clear, so only
  // the second controls appear. The counts go both below and above the family's own, which shows
  // that registers are removed as well as added.
  const Case cases[] = {
      {"the family's nine", "", 9, false, true, false},
      {"no bank", R"("msrs": {"0x179": "0x0"})", 0, false, false, false},
      {"seven", R"("msrs": {"0x179": "0x407"})", 7, false, true, false},
      {"eight with global control", R"("msrs": {"0x179": "0x508"})", 8, true, true, false},
      {"eight without second controls", R"("msrs": {"0x179": "0x8"})", 8, false, false, false},
      {"the most modelled, recoverable", R"("msrs": {"0x179": "0x1000520"})", 32, true, true, true},
      {"fewer than the family's twenty", R"("signature": "0x206d7", "msrs": {"0x179": "0xc03"})", 3, false, true, false},
      {"more than the family's twenty-two", R"("signature": "0x206e6", "msrs": {"0x179": "0x1000c1e"})", 30, false, true, true},
      {"the family's twenty-two, recoverable", R"("signature": "0x206f2")", 22, false, true, true},
      {"no capability register", R"("msrs": {"0x179": null})", 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that name their own signature get only braces, because Machine would add a second
    // "signature" and the parser refuses a repeated key.
    std::string json = c.fields.find("signature") != std::string::npos ? "{" + c.fields + "}" : Machine(c.fields);
    const MachineDescription m = ParseMachineDescription(json);
    auto has = [&](uint32_t index) { return m.msrs.count(index) == 1; };
    // Runs through all 32 possible banks, not just those expected, so a register left over beyond
    // the count is caught too.
    for (uint32_t bank = 0; bank < 32; ++bank) {
      SCOPED_TRACE(bank);
      // A bank has four registers in a row from 0x400 + 4 * bank: bank 8 is 0x420 to 0x423. All
      // four must be there or all four must be gone.
      for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(has(0x400 + 4 * bank + r), bank < c.banks);
      // The second control needs both bit 10 and a bank within the count; with no banks there is
      // none, whatever the bit says.
      EXPECT_EQ(has(0x280 + bank), c.control2 && bank < c.banks);
    }
    // The first index after the registers of bank 31, as 0x400 + 4 * 32 is 0x480; 0x2A0 on the
    // next line is the same limit for the second controls.
    EXPECT_FALSE(has(0x480));
    EXPECT_FALSE(has(0x2A0));
    EXPECT_EQ(has(0x17B), c.globalControl);
    EXPECT_EQ(has(0x178), c.recovery);
  }
}

// A description may still describe a register the count gives the machine.
TEST(MachineCheckLayout, ABankRegisterWithinTheCountKeepsWhatTheDescriptionSays) {
  const MachineDescription m =
      ParseMachineDescription(Machine(R"("msrs": {"0x179": "0x508", "0x41d": {"value": "0x8000000000000000", "scope": "core"},
                                                  "0x17b": {"scope": "package"}})"));
  // 0x41D is 0x400 + 4 * 7 + 1, the second register of bank 7. That is the last bank a count of 8
  // allows, so the description may set it.
  EXPECT_EQ(m.msrs.at(0x41D).value, 0x8000000000000000ull);
  EXPECT_EQ(m.msrs.at(0x41D).scope, sim::MsrScope::Core);
  // 0x17B is there because bit 8 of 0x508 is set; the description then changes its scope.
  EXPECT_EQ(m.msrs.at(0x17B).scope, sim::MsrScope::Package);
  EXPECT_EQ(m.msrs.at(0x179).value, 0x508u);
  EXPECT_TRUE(m.msrs.at(0x179).readOnly) << "still the family's read-only register";
}

// What a family advertises in its capability registers it implements, and its
// ratios are in the order the module expects of real parts.
TEST(FamilyModels, CapabilitiesMatchTheImplementedRegisters) {
  // Tests the family tables directly, without a description in between, so a fault found here lies
  // in the model and not in the parser.
  for (uint32_t family : sim::KnownFamilies()) {
    SCOPED_TRACE(testing::Message() << "family 0x" << std::hex << family);
    const sim::FamilyModel f = sim::FamilyModelFor(family);
    auto has = [&](uint32_t index) { return f.msrs.count(index) == 1; };

    // The low byte of MSR 0xFE is the number of variable memory ranges, each a base and mask pair
    // from 0x200 on. For a count of 10, 0x213 must exist and 0x214 must not.
    const uint32_t vcnt = static_cast<uint32_t>(f.msrs.at(0xFE).value & 0xFF);
    EXPECT_TRUE(has(0x200 + 2 * vcnt - 1));
    EXPECT_FALSE(has(0x200 + 2 * vcnt));
    const uint64_t mcgCap = f.msrs.at(0x179).value;
    const uint32_t banks = static_cast<uint32_t>(mcgCap & 0xFF);
    // The last register of the last bank. Together with the next line this pins the count from
    // both sides: for 9 banks, 0x423 exists and 0x424 does not. It takes at least one bank, since
    // a count of 0 would test 0x3FF.
    EXPECT_TRUE(has(0x400 + 4 * banks - 1));
    EXPECT_FALSE(has(0x400 + 4 * banks));
    // A capability bit and the registers it promises.
    EXPECT_TRUE(!(mcgCap & (1u << 10)) || has(0x280 + banks - 1)) << "corrected-error interrupts: CTL2 per bank";
    // Written as "bit clear, or register present": a family that does not advertise the feature
    // passes, and the register is demanded only where the bit is set.
    EXPECT_TRUE(!(mcgCap & (1u << 24)) || has(0x178)) << "recoverable machine checks";
    EXPECT_TRUE(!(f.leaf1Ecx & (1u << 25)) || has(0x13C)) << "AES instructions";
    // Both registers of the pair are needed; a base without its mask would not describe a range.
    EXPECT_TRUE(!(f.msrs.at(0xFE).value & (1u << 11)) || (has(0x1F2) && has(0x1F3))) << "SMRR";

    const uint64_t platformInfo = f.msrs.at(0xCE).value;
    // The highest non-turbo ratio is in bits 15:8 and the lowest in bits 47:40. The shift is done
    // on the 64-bit value before the cast, which would otherwise cut off the upper field.
    const uint32_t maxRatio = static_cast<uint32_t>(platformInfo >> 8) & 0xFF;
    const uint32_t minRatio = static_cast<uint32_t>(platformInfo >> 40) & 0xFF;
    EXPECT_GT(minRatio, 0u);
    EXPECT_LT(minRatio, maxRatio);
    // One register of the two is enough, since families offer the power limits in different
    // places.
    EXPECT_TRUE(!(platformInfo & (1u << 29)) || has(0x610) || has(0x1AC)) << "programmable power limits";
    // Turbo ratio limits: above the base ratio, not rising with more active cores.
    const uint64_t turbo = f.msrs.at(0x1AD).value;
    // Starts at the largest value a byte can hold, so the first limit passes the "not rising"
    // check whatever it is.
    uint32_t previous = 0xFF;
    // Byte k holds the limit with k + 1 cores active, lowest byte first.
    for (unsigned k = 0; k < 8; ++k) {
      uint32_t limit = static_cast<uint32_t>(turbo >> (8 * k)) & 0xFF;
      // A zero byte ends the list for families with fewer than eight cores' worth of limits.
      if (limit == 0) break;
      EXPECT_GT(limit, maxRatio) << "limit with " << k + 1 << " active cores";
      EXPECT_LE(limit, previous);
      previous = limit;
    }
    // The loop leaves at once when the first byte is 0 and would then have checked nothing, so the
    // first limit is required separately.
    EXPECT_GT(turbo & 0xFF, 0u);
    // Families without this register skip the block, as 0x610 and 0x614 are read with at(), which
    // throws for a missing index.
    if (has(0x610)) {
      const uint64_t limits = f.msrs.at(0x610).value;
      // Both limits are 15-bit fields: the first in bits 14:0, the second in bits 46:32. The masks
      // leave out the enable bits above them.
      const uint64_t limit1 = limits & 0x7FFF, limit2 = (limits >> 32) & 0x7FFF;
      EXPECT_EQ(limit1, f.msrs.at(0x614).value & 0x7FFF) << "limit 1 at the design power";
      EXPECT_GT(limit2, limit1);
    }
  }
}

// ---------------------------------------------------------------------------
// CPUID answers derived from the topology

struct CpuidCase {
  // One processor of one topology, with the CPUID answers worked out by hand from its ID.
  const char* name;
  std::string topology;
  uint32_t apicId;
  uint32_t leaf1Ebx;  // initial APIC ID, addressable IDs per package, CLFLUSH size
  // Leaf 0xB, sub-leaves 0 and 1, in the order EAX, EBX, ECX, EDX: the shift to the next level's
  // ID, the logical processors at this level, the level type and number, and the full APIC ID.
  std::array<uint32_t, 4> smtLevel, coreLevel;
};

void PrintTo(const CpuidCase& c, std::ostream* out) { *out << c.name; }

class CpuidFromTopology : public ::testing::TestWithParam<CpuidCase> {};

TEST_P(CpuidFromTopology, Leaf1AndExtendedTopologyDescribeTheProcessor) {
  const CpuidCase& c = GetParam();
  MachineDescription m = ParseMachineDescription(Machine(R"("physicalAddressBits": 40, "topology": )" + c.topology));
  // Points into m.processors, so m has to stay alive and unchanged while p is used.
  const sim::ProcessorDescription* p = nullptr;
  for (const auto& q : m.processors)
    if (q.apicId == c.apicId) p = &q;
  // ASSERT, because p is dereferenced next; a case whose apicId is not in its topology stops here.
  ASSERT_NE(p, nullptr);
  sim::CpuidTable t = sim::BuildCpuidTable(m, *p);

  auto leaf1 = sim::LookupCpuid(t, 1, 0);
  EXPECT_EQ(leaf1[0], 0x206A7u);
  EXPECT_EQ(leaf1[1], c.leaf1Ebx);
  // Bit 28 is expected even in the case without SMT, where four single-threaded cores still make
  // several logical processors in the package.
  EXPECT_NE(leaf1[3] & (1u << 28), 0u);  // several logical processors per package
  EXPECT_EQ(sim::LookupCpuid(t, 0xB, 0), c.smtLevel);
  EXPECT_EQ(sim::LookupCpuid(t, 0xB, 1), c.coreLevel);
  // Sub-leaf 2 is past the last level: EAX, EBX and the level type are zero, while ECX still
  // returns the sub-leaf asked for and EDX the APIC ID. Sub-leaf 7 shows that this goes on for
  // higher numbers.
  EXPECT_EQ(sim::LookupCpuid(t, 0xB, 2), (std::array<uint32_t, 4>{0, 0, 2, c.apicId}));
  EXPECT_EQ(sim::LookupCpuid(t, 0xB, 7), (std::array<uint32_t, 4>{0, 0, 7, c.apicId}));
  // << binds tighter than |, so this is 40 + 48 * 256 = 0x3028: the 40 physical address bits given
  // above in the low byte, 48 linear bits in the next.
  EXPECT_EQ(sim::LookupCpuid(t, 0x80000008, 0)[0], 40u | 48u << 8);
  // Leaves without sub-leaves ignore ECX.
  EXPECT_EQ(sim::LookupCpuid(t, 1, 5), leaf1);
}

// Six cores show the difference between addressable and present. They need three ID bits and the
// thread one, so the package shift is 4 and leaf 1 reports 0x10 addressable IDs, while leaf 0xB
// counts the 12 that exist. ID 0x13 is binary 1 001 1: package 1, core 1, thread 1. In 0x13100800
// the bytes from the top are the ID, the 16 addressable IDs and a CLFLUSH size of 8 units of 8
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Sim, CpuidFromTopology,
    ::testing::Values(
        CpuidCase{"SecondThreadOfSecondCoreOfSecondPackage",
                  R"({"packages": 2, "coresPerPackage": 4, "threadsPerCore": 2})", 0x0B, 0x0B080800,
                  {1, 2, 0x100, 0x0B}, {3, 8, 0x201, 0x0B}},
        CpuidCase{"SixCoresRoundedUpToEight", R"({"packages": 2, "coresPerPackage": 6, "threadsPerCore": 2})", 0x13,
                  0x13100800, {1, 2, 0x100, 0x13}, {4, 12, 0x201, 0x13}},
        CpuidCase{"NoSmt", R"({"packages": 1, "coresPerPackage": 4, "threadsPerCore": 1})", 3, 0x03040800,
                  {0, 1, 0x100, 3}, {2, 4, 0x201, 3}},
        CpuidCase{"ListedIdsWithGaps", R"({"coresPerPackage": 16, "threadsPerCore": 2, "apicIds": [0, 1, "0x31", "0x30"]})",
                  0x31, 0x31200800, {1, 2, 0x100, 0x31}, {5, 32, 0x201, 0x31}}),
    [](const auto& info) { return std::string(info.param.name); });

// An override with an apicId touches that processor alone, and one without touches all of them; in
// both, registers that are not named keep their computed values.
TEST(CpuidOverrides, ReplaceOnlyTheGivenRegistersOfTheGivenProcessor) {
  MachineDescription m = ParseMachineDescription(Machine(
      R"("topology": {"coresPerPackage": 2}, "cpuid": [{"leaf": 6, "ecx": 0, "apicId": 1}, {"leaf": "0xb", "subleaf": 1, "ebx": 9}])"));
  // A table is built per processor, since the overrides and the APIC ID can make the answers
  // differ.
  sim::CpuidTable first = sim::BuildCpuidTable(m, m.processors[0]);
  sim::CpuidTable second = sim::BuildCpuidTable(m, m.processors[1]);
  // The untouched values are taken from the model and not written out as numbers, so the test
  // holds if the family's leaf 6 changes.
  const sim::FamilyModel f = sim::FamilyModelFor(0x206A0);
  // The first processor is the control: the leaf 6 entry names APIC ID 1, so APIC ID 0 keeps the
  // family's ECX.
  EXPECT_EQ(sim::LookupCpuid(first, 6, 0)[2], f.leaf6Ecx);
  EXPECT_EQ(sim::LookupCpuid(second, 6, 0)[2], 0u);
  EXPECT_EQ(sim::LookupCpuid(second, 6, 0)[0], f.leaf6Eax);  // the other registers stay
  for (const auto* t : {&first, &second}) {
    // This entry has no apicId, so both tables must show EBX as 9 where the topology alone would
    // give 2.
    EXPECT_EQ(sim::LookupCpuid(*t, 0xB, 1)[1], 9u);
    EXPECT_EQ(sim::LookupCpuid(*t, 0xB, 0)[1], 1u);  // only sub-leaf 1 changed
  }
}
