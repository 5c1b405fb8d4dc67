// The readable report's lines for the I/O APIC registers a boot wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/report/io_apic_lines.h"

namespace {

// Checks the text that sim::IoApicLines makes of a report's "ioApic" object, whose keys are
// register numbers and whose values are what was written there. A LinesCase pairs such an object
// with the lines wanted for it; the parameterized test parses the object and compares whole
// vectors, so wording, order and number of lines are all pinned. Redirection entry n comes from
// registers 0x10 + 2n and 0x11 + 2n: register 0x3f is the upper half of entry 23.
struct LinesCase {
  const char* name;
  const char* ioApic;  // the report's "ioApic" object
  std::vector<std::string> lines;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.name; }

class IoApicLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(IoApicLines, DecodeEachRedirectionEntryFromItsTwoRegisters) {
  EXPECT_EQ(sim::IoApicLines(nlohmann::json::parse(GetParam().ioApic)), GetParam().lines);
}

// In 0x1a830 the low byte is vector 0x30, bits 10:8 are 0 (fixed), and bits 11, 13, 15 and 16 give
// logical, active low, level and masked. The destination is the top byte of the odd register, so
// 0x3000000 reads 0x3.
INSTANTIATE_TEST_SUITE_P(
    Report, IoApicLines,
    ::testing::Values(
        LinesCase{"NothingWritten", "{}", {}},
        LinesCase{"ExtIntToTheBsp", R"({"0x10": "0x700", "0x11": "0x3000000"})",
                  {"redirection entry 0: ExtINT, vector 0x0, unmasked, edge, active high, physical, destination 0x3 "
                   "([0x10] = 0x700, [0x11] = 0x3000000)"}},
        LinesCase{"MaskedLevelLowLogicalFixed", R"({"0x14": "0x1a830", "0x15": "0xff000000"})",
                  {"redirection entry 2: fixed, vector 0x30, masked, level, active low, logical, destination 0xff "
                   "([0x14] = 0x1a830, [0x15] = 0xff000000)"}},
        LinesCase{"EveryDeliveryModeByNumber",
                  R"({"0x10": "0x100", "0x12": "0x200", "0x14": "0x400", "0x16": "0x500", "0x18": "0x300"})",
                  {"redirection entry 0: lowest priority, vector 0x0, unmasked, edge, active high, physical, destination not written ([0x10] = 0x100)",
                   "redirection entry 1: SMI, vector 0x0, unmasked, edge, active high, physical, destination not written ([0x12] = 0x200)",
                   "redirection entry 2: NMI, vector 0x0, unmasked, edge, active high, physical, destination not written ([0x14] = 0x400)",
                   "redirection entry 3: INIT, vector 0x0, unmasked, edge, active high, physical, destination not written ([0x16] = 0x500)",
                   "redirection entry 4: reserved (3), vector 0x0, unmasked, edge, active high, physical, destination not written ([0x18] = 0x300)"}},
        LinesCase{"OnlyTheDestinationAndTheLastEntry", R"({"0x3f": "0x1000000"})",
                  {"redirection entry 23: delivery not written, destination 0x1 ([0x3f] = 0x1000000)"}},
        LinesCase{"OtherRegistersFirst", R"({"0x11": "0x0", "0x0": "0x2000000"})",
                  {"register 0x0 = 0x2000000", "redirection entry 0: delivery not written, destination 0x0 ([0x11] = 0x0)"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
