// The report's view of SMM: the CPU_SMM_BASES_HOB decoded field by field
// (and a short one said to be broken), each processor's SMBASE and SMM
// entries, and whether every AP ended parked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/hob.h"
#include "sim/report/hob_decoder.h"
#include "sim/report/report.h"
#include "sim/report/smm_bases_hob_decoder.h"

namespace {

// Copies the low `width` bytes of v over those at `at`. It never grows b, so b must already reach
// at + width, and width can be at most 4, the size of v.
void Put(std::vector<uint8_t>& b, size_t at, uint32_t v, size_t width = 4) { std::memcpy(b.data() + at, &v, width); }

// A HOB list of one CPU_SMM_BASES_HOB for `count` processors (its length
// cut to `length` when given) and the end HOB.
std::vector<uint8_t> SmmBasesHobList(uint16_t count, size_t length = 0) {
  const size_t full = 0x34 + 4u * count;
  if (length == 0) length = full;
  // Room for the longer of the two lengths plus the 8-byte end HOB, so that the writes below stay
  // inside even when `length` cuts the HOB short. Three processors cut to 0x3C: full is 0x40, the
  // buffer starts at 0x48 bytes and ends at 0x44.
  std::vector<uint8_t> b(std::max(full, length) + 8, 0);
  Put(b, 0, EFI_HOB_TYPE_GUID_EXTENSION, 2);
  // The header carries the cut length while the count at 0x30 stays whole; the broken cases rest
  // on that disagreement.
  Put(b, 2, static_cast<uint32_t>(length), 2);
  std::memcpy(b.data() + 8, &sim::kCpuSmmBasesHobGuid, 16);
  Put(b, 0x18, 0x7F000000);
  Put(b, 0x1C, 0x800000);
  Put(b, 0x20, 0x7F008400);
  Put(b, 0x24, 0x3F7C00);
  Put(b, 0x28, 0x7F400000);
  Put(b, 0x2C, 0x400000);
  Put(b, 0x30, count, 2);
  Put(b, 0x32, 0, 2);
  for (uint32_t n = 0; n < count; ++n) Put(b, 0x34 + 4 * n, 0x7EFF8000 + 0x400 * n);
  // The cut must follow the field writes, and the end HOB then lands on whatever began at
  // `length`: for three processors and 0x3C, the third SMBASE.
  b.resize(length + 8);
  Put(b, length, EFI_HOB_TYPE_END_OF_HOB_LIST, 2);
  Put(b, length + 2, 8, 2);
  return b;
}

TEST(SmmReport, TheSmmBasesHobIsDecodedFieldByField) {
  const nlohmann::json hobs = sim::DecodeHobList(SmmBasesHobList(2), 0x1000);
  // The end HOB is listed as an entry of its own.
  ASSERT_EQ(hobs.size(), 2u);
  const nlohmann::json& d = hobs[0]["decoded"];
  EXPECT_EQ(d["kind"], "CPU_SMM_BASES_HOB");
  EXPECT_EQ(hobs[0]["guid"], "AB1BBFF5-2655-4E78-B442-0D264844B428");
  EXPECT_EQ(d["smramBase"], "0x7f000000");
  EXPECT_EQ(d["smramSize"], "0x800000");
  EXPECT_EQ(d["freeSmramBase"], "0x7f008400");
  EXPECT_EQ(d["freeSmramSize"], "0x3f7c00");
  EXPECT_EQ(d["reservedRegionBase"], "0x7f400000");
  EXPECT_EQ(d["reservedRegionSize"], "0x400000");
  EXPECT_EQ(d["numberOfCpus"], "0x2");
  EXPECT_EQ(d["bspCpuNumber"], "0x0");
  EXPECT_EQ(d["smBase"], (nlohmann::json{"0x7eff8000", "0x7eff8400"}));
}

TEST(SmmReport, AShortSmmBasesHobIsReadNoFurtherThanItsLength) {
  const nlohmann::json cut = sim::DecodeHobList(SmmBasesHobList(3, 0x3C), 0x1000)[0]["decoded"];
  // Three SMBASEs need 0x34 + 4 * 3 = 0x40 bytes. The 0x3C given hold (0x3C - 0x34) / 4 = 2 whole
  // ones, and those two are still listed.
  EXPECT_EQ(cut["kind"], "CPU_SMM_BASES_HOB (broken: 0x3c bytes hold no 0x3 SMBASEs, which take 0x40)");
  EXPECT_EQ(cut["smBase"].size(), 2u);
  // Cut at 0x30, the HOB ends just before its processor count, and the end HOB's header lies there
  // instead. The decoder must not take a count from it, hence no smBase at all.
  const nlohmann::json stub = sim::DecodeHobList(SmmBasesHobList(0, 0x30), 0x1000)[0]["decoded"];
  EXPECT_EQ(stub["kind"], "CPU_SMM_BASES_HOB (broken: 0x30 bytes are shorter than its fixed part of 0x34)");
  EXPECT_FALSE(stub.contains("smBase"));
}

// With `starts` false apicOrder keeps its default. The table below uses that for the processor
// left in wait-for-SIPI, which is expected in neither the parked count nor the total: "0x1", not
// "0x2".
sim::ProcessorRecord Processor(uint32_t apicId, const char* activity, bool starts = true) {
  sim::ProcessorRecord p;
  p.apicId = apicId;
  p.activity = activity;
  if (starts) p.apicOrder = apicId;
  p.smbase = 0x30000;
  return p;
}

TEST(SmmReport, TheBootSaysWhetherEveryApEndedParked) {
  const char* kParked = "parked (halted, interrupts off)";
  struct Case {
    std::vector<sim::ProcessorRecord> processors;
    bool every;
    const char* text;
  };
  const Case cases[] = {
      {{Processor(0, "returned to the foundation"), Processor(1, kParked), Processor(2, kParked)}, true,
       "APs: every AP parked (0x2)"},
      {{Processor(0, "returned to the foundation"), Processor(1, kParked), Processor(2, "idle")}, false,
       "APs: 0x1 of 0x2 parked; not parked: APIC ID 0x2 (idle)"},
      {{Processor(0, "returned to the foundation"), Processor(1, kParked), Processor(2, "wait-for-SIPI", false)}, true,
       "APs: every AP parked (0x1)"},
  };
  for (const Case& c : cases) {
    sim::SequenceResult result;
    result.machine.name = "report";
    sim::BootRecord boot;
    boot.entryReturned = true;
    // Makes processor 0 the BSP, so it is not counted as an AP although it is not parked: three
    // processors give a total of 0x2.
    boot.finalBspApicId = 0;
    boot.processors = c.processors;
    result.boots.push_back(boot);
    const nlohmann::json report = sim::BuildJsonReport(result);
    EXPECT_EQ(report["boots"][0]["apsParked"]["everyApParked"].get<bool>(), c.every);
    // The text is rendered from the JSON report, not from the records, so a wrong value in the
    // JSON shows up in both checks.
    const std::string text = sim::RenderTextReport(report);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

TEST(SmmReport, EachProcessorShowsItsSmbaseAndSmmEntries) {
  sim::SequenceResult result;
  sim::BootRecord boot;
  sim::ProcessorRecord p = Processor(0, "returned to the foundation");
  p.smbase = 0x7EFF8000;
  // A relocating entry: it starts with SMBASE 0x30000 and leaves with 0x7EFF8000. The last two
  // numbers are its entry and exit sequence.
  p.smmEntries.push_back({0x30000, 0x7EFF8000, 0x104000, 10, true, "", 4, 7});
  // An entry that never left SMM has no exit sequence; the report must show null there, not a
  // number.
  p.smmEntries.push_back({0x7EFF8000, 0x7EFF8000, 3, 12, false, "a fault", 9, std::nullopt});
  boot.processors.push_back(p);
  boot.smramBase = 0x7F000000;
  result.boots.push_back(boot);
  const nlohmann::json report = sim::BuildJsonReport(result);
  const nlohmann::json& cpu = report["boots"][0]["processors"][0];
  EXPECT_EQ(cpu["smbase"], "0x7eff8000");
  ASSERT_EQ(cpu["smmEntries"].size(), 2u);
  // The entry point is derived, not stored: SMBASE 0x30000 + 0x8000 = 0x38000.
  EXPECT_EQ(cpu["smmEntries"][0]["entryPoint"], "0x38000");
  EXPECT_EQ(cpu["smmEntries"][0]["smbaseAfter"], "0x7eff8000");
  EXPECT_EQ(cpu["smmEntries"][0]["entrySequence"], 4);
  EXPECT_EQ(cpu["smmEntries"][0]["exitSequence"], 7);
  EXPECT_EQ(cpu["smmEntries"][1]["entrySequence"], 9);
  EXPECT_TRUE(cpu["smmEntries"][1]["exitSequence"].is_null()) << "no RSM";
  EXPECT_EQ(report["boots"][0]["smm"]["smramBase"], "0x7f000000");
  const std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("SMM entry at 0x38000 (SMBASE 0x30000), RSM left SMBASE 0x7eff8000"), std::string::npos) << text;
}

}  // namespace
