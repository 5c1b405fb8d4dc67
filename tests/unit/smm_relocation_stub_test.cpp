// The SMM relocation stub: its 0x90 bytes and the places the relocation
// patches, and the low memory it borrows at 0x38000 and 0x3FC00, given back
// byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cpu_smm_bases_hob.h"
#include "sim/report/report.h"
#include "smm/smm_relocation.h"
#include "smm/smm_relocation_stub.h"
#include "tests/support/sim_fixture.h"

namespace {

// The stub as its instruction table lays it out: each row's offset and its
// bytes, immediates as the image carries them (0 where they are patched).
struct Row {
  uint32_t offset;
  const char* bytes;
};
const Row kTable[] = {
    {0x00, "66 B8 00 00 00 00"},          {0x06, "BB 00 00"},
    {0x09, "66 2E 89 07"},                {0x0D, "66 BB 01 00 00 00"},
    {0x13, "67 66 89 98 04 80 00 00"},    {0x1B, "66 B8 FF FF FF FF"},
    {0x21, "BB 00 00"},                   {0x24, "66 2E 89 07"},
    {0x28, "BB 00 00"},                   {0x2B, "0B DB 75 32"},
    {0x2F, "66 89 C3 66 8B F8 66 81 C7 00 00 10 00 66 B9 00 20 00 00 66 33 C0 66 67 AB 67 E2 FA"},
    {0x4B, "66 89 DF 66 81 C7 00 00 20 00 66 B9 00 00 08 00 66 67 AB 67 E2 FA"},
    {0x61, "EB 24"},                      {0x63, "66 B9 00 00 00 00"},
    {0x69, "66 B8 00 00 00 00"},          {0x6F, "66 BA 00 00 00 00"},
    {0x75, "0F 30"},                      {0x77, "66 41"},
    {0x79, "66 B8 00 00 00 00"},          {0x7F, "66 BA 00 00 00 00"},
    {0x85, "0F 30"},                      {0x87, "B0 01 2E A2 8F 80"},
    {0x8D, "0F AA"},                      {0x8F, "00"},
};

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> TableImage() {
  std::vector<uint8_t> image;
  for (const Row& row : kTable) {
    EXPECT_EQ(image.size(), row.offset) << "the row at " << row.offset << " does not follow the one before";
    std::vector<uint8_t> bytes = Bytes(row.bytes);
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  return image;
}

void Put(std::vector<uint8_t>& image, uint32_t offset, uint32_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string Hex(const uint8_t* bytes, size_t length) { return sim::HexBytes(bytes, length); }

// A plan's fixed part for SMRAM at `smramBase`.
CPU_SMM_BASES_HOB PlanAt(uint32_t smramBase) {
  CPU_SMM_BASES_HOB plan{};
  plan.SmramBase = smramBase;
  plan.SmramSize = 0x800000;
  plan.ReservedRegionBase = smramBase + 0x400000;
  plan.ReservedRegionSize = 0x400000;
  return plan;
}

}  // namespace

TEST(SmmRelocationStub, HoldsTheBytesOfItsInstructionTable) {
  const std::vector<uint8_t> image = TableImage();
  ASSERT_EQ(image.size(), 0x90u);
  ASSERT_EQ(sizeof(kSmmRelocationStub), 0x90u);
  EXPECT_EQ(Hex(kSmmRelocationStub, sizeof(kSmmRelocationStub)), Hex(image.data(), image.size()));
}

TEST(SmmRelocationStub, PatchesLieWhereTheTableSaysTheImmediatesAre) {
  const std::pair<uint32_t, uint32_t> places[] = {
      {kStubNewSmbase, 0x02},           {kStubSmbaseField, 0x07},  {kStubReservedRegionBase, 0x1D},
      {kStubReservedRegionField, 0x22}, {kStubRelocationCounter, 0x29}, {kStubSmrrSkip, 0x61},
      {kStubSmrrBaseMsr, 0x65},         {kStubSmrrBaseLow, 0x6B},  {kStubSmrrBaseHigh, 0x71},
      {kStubSmrrMaskLow, 0x7B},         {kStubSmrrMaskHigh, 0x81}, {kStubDoneFlag, 0x8F},
  };
  for (const auto& [named, table] : places) EXPECT_EQ(named, table);
}

// The stub laid at 0x38000 and patched for the plan, with and without SMRR
// (MSR 0xFE bit 11); the borrowed bytes saved in the buffer first and given
// back byte for byte.
TEST(SmmRelocationArea, LaysThePatchedStubAndGivesBothAreasBack) {
  struct Case {
    const char* what;
    const char* mtrrCap;
    uint32_t smramBase;
    bool smrr;
  };
  const Case cases[] = {
      {"with SMRR", "0xd0a", 0x1F000000, true},
      {"without SMRR", "0x50a", 0x7B000000, false},
  };
  for (const Case& c : cases) {
    auto machine = testing_support::OneProcessorMachine(
        "0x206a7", std::string(R"("msrs": {"0xfe": ")") + c.mtrrCap + R"("}, "smramBaseRegister": ")" +
                       (c.smramBase == 0x1F000000 ? "0x1c000000" : "0x78000000") + "\"");
    testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
      uint8_t* low = platform.Memory().Low();
      for (uint32_t i = 0; i < 0x90; ++i) low[0x38000 + i] = static_cast<uint8_t>(0xC0 + i);
      for (uint32_t i = 0; i < 0x400; ++i) low[0x3FC00 + i] = static_cast<uint8_t>(i * 7 + 3);
      const std::vector<uint8_t> stubBefore(low + 0x38000, low + 0x38090);
      const std::vector<uint8_t> saveStateBefore(low + 0x3FC00, low + 0x40000);

      const CPU_SMM_BASES_HOB plan = PlanAt(c.smramBase);
      std::vector<uint8_t> buffer(kRelocationSaveBufferSize, 0xEE);
      PrepareSmmRelocationStub(buffer.data(), &plan);

      EXPECT_EQ(Hex(buffer.data(), 0x90), Hex(stubBefore.data(), 0x90)) << c.what;
      EXPECT_EQ(Hex(buffer.data() + 0x90, 0x400), Hex(saveStateBefore.data(), 0x400)) << c.what;

      std::vector<uint8_t> expected = TableImage();
      Put(expected, 0x07, 0xFEF8, 2);
      Put(expected, 0x22, 0xFEEC, 2);
      Put(expected, 0x1D, c.smramBase + 0x400000, 4);
      if (c.smrr) {
        expected[0x61] = 0x90;
        expected[0x62] = 0x90;
        Put(expected, 0x65, 0x1F2, 4);
        Put(expected, 0x6B, c.smramBase | 6, 4);
        Put(expected, 0x71, 0, 4);
        Put(expected, 0x7B, 0xFF800800, 4);
        Put(expected, 0x81, 0, 4);
      }
      EXPECT_EQ(Hex(low + 0x38000, 0x90), Hex(expected.data(), expected.size())) << c.what;
      // The save-state area is not written until an SMI runs the stub.
      EXPECT_EQ(Hex(low + 0x3FC00, 0x400), Hex(saveStateBefore.data(), 0x400)) << c.what;

      // Whatever the relocation left there, both areas come back.
      std::memset(low + 0x38000, 0x11, 0x90);
      std::memset(low + 0x3FC00, 0x22, 0x400);
      RestoreSmmRelocationArea(buffer.data());
      EXPECT_EQ(Hex(low + 0x38000, 0x90), Hex(stubBefore.data(), 0x90)) << c.what;
      EXPECT_EQ(Hex(low + 0x3FC00, 0x400), Hex(saveStateBefore.data(), 0x400)) << c.what;
      EXPECT_TRUE(platform.Msrs().Faults().empty()) << c.what;
    });
  }
}
