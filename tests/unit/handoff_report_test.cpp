// What the report makes of the module's hand-off: a CPU_INFO_HOB decoded
// field by field (and one too short for its count said to be broken), the
// CPU_PRIVATE_PPI entry, and the BIST word of the self-test status code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/cpu_bist.h"
#include "platform/cpu_info_hob.h"
#include "platform/cpu_private_ppi.h"
#include "platform/module_guids.h"
#include "sim/report/report.h"

namespace {

using nlohmann::json;

// Builds hand-off data byte by byte, runs it through the report and checks both the JSON and the
// text made from it. CpuInfoHob and OtherGuidHob supply single HOBs, BootWithHobs joins them into
// a list at this address, and PpiRecord and the status-code test add their own records to such a
// boot. BuildJsonReport decodes the result, and RenderTextReport works from that JSON. HOB
// addresses in the expectations follow from this base plus the lengths of the HOBs before them.
constexpr uint32_t kListAddress = 0x1000;

// The template type fixes how many bytes are written, which is why callers spell it out for plain
// numbers. memcpy is needed because several fields, such as the 32-bit one at 0x1B, are unaligned.
// The vector must already reach offset + sizeof(T).
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// A CPU_INFO_HOB for `count` processors whose every field holds a value of
// its own (record n: APIC ID 0x10 + n, signature 0x206a0 + n, ...), with the
// HOB length `length` (default: the one the count needs) and the bytes cut
// to it.
std::vector<uint8_t> CpuInfoHob(uint8_t count, std::optional<uint16_t> length = std::nullopt) {
  // The fixed part is 0x4D bytes and a record 31, so one processor needs 0x6C bytes and 255 need
  // 0x1F2E, which still fits the 16-bit HOB length.
  const size_t full = sizeof(CPU_INFO_HOB) + size_t{count} * sizeof(CPU_INFO_RECORD);
  std::vector<uint8_t> b(full, 0);
  Put<uint16_t>(b, 0, EFI_HOB_TYPE_GUID_EXTENSION);
  Put<uint16_t>(b, 2, length.value_or(static_cast<uint16_t>(full)));
  // Type, length and this GUID fill the first 0x18 bytes; the data proper starts with the count at
  // 0x18.
  Put(b, 0x08, gCpuInfoHobGuid);
  Put<uint8_t>(b, 0x18, count);
  Put<uint8_t>(b, 0x19, 0x03);
  Put<uint8_t>(b, 0x1A, 0x01);
  Put<uint32_t>(b, 0x1B, 2);
  Put<uint32_t>(b, 0x1F, 0x7F000000);
  Put<uint32_t>(b, 0x23, 0x11);
  Put<uint32_t>(b, 0x27, 0x800000);
  Put<uint16_t>(b, 0x2B, 0x40);
  // Eight words from 0x2D end at 0x4D, exactly where the first record begins.
  for (uint32_t w = 0; w < 8; ++w) Put<uint32_t>(b, 0x2D + 4 * w, 0xA0000000 + w);
  for (uint32_t n = 0; n < count; ++n) {
    // Records follow one another without padding: record 0 is at 0x4D, record 1 at 0x6C.
    const size_t r = sizeof(CPU_INFO_HOB) + n * sizeof(CPU_INFO_RECORD);
    Put<uint8_t>(b, r + 0x00, 1);
    Put<uint8_t>(b, r + 0x01, 0x21);
    // Adding n to some fields makes the records differ, so a decoder that reads the wrong record
    // is noticed.
    Put<uint32_t>(b, r + 0x02, 0x206A0 + n);
    Put<uint64_t>(b, r + 0x06, 0x1FBAE3FFBFEBFBFFull + n);
    Put<uint32_t>(b, r + 0x0E, 7);
    Put<uint32_t>(b, r + 0x12, 0x100 + n);
    Put<uint16_t>(b, r + 0x16, static_cast<uint16_t>(0x10 + n));
    Put<uint8_t>(b, r + 0x18, 0x15);
    Put<uint8_t>(b, r + 0x19, 1);
    Put<uint8_t>(b, r + 0x1A, 0x22);
    Put<uint8_t>(b, r + 0x1B, 0x10);
    Put<uint8_t>(b, r + 0x1C, 0x1C);
    Put<uint8_t>(b, r + 0x1D, 0x1D);
    Put<uint8_t>(b, r + 0x1E, 2);
  }
  // Cutting comes last, since the writes above need the full size. The count byte keeps its value,
  // which gives a HOB that promises more records than it holds.
  if (length) b.resize(*length);
  return b;
}

// A HOB list of the given HOBs and an end HOB, in a boot of its own.
sim::SequenceResult BootWithHobs(const std::vector<std::vector<uint8_t>>& hobs) {
  sim::BootRecord boot;
  boot.hobListAddress = kListAddress;
  for (const auto& hob : hobs) boot.hobBytes.insert(boot.hobBytes.end(), hob.begin(), hob.end());
  // Type 0xFFFF and length 8, both little-endian, mark the end of the list.
  const uint8_t end[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  boot.hobBytes.insert(boot.hobBytes.end(), std::begin(end), std::end(end));
  sim::SequenceResult result;
  result.machine.name = "hand-off";
  result.boots.push_back(boot);
  return result;
}

// The filler 0x77 also serves as the GUID, so this HOB is a GUID extension of no known kind. Its
// 0x20 bytes move whatever follows away from the start of the list.
std::vector<uint8_t> OtherGuidHob() {
  std::vector<uint8_t> b(0x20, 0x77);
  Put<uint16_t>(b, 0, EFI_HOB_TYPE_GUID_EXTENSION);
  Put<uint16_t>(b, 2, 0x20);
  return b;
}

}  // namespace

// 255 is the largest count the one-byte field can hold, so it also tests the longest HOB.
TEST(CpuInfoHobReport, EveryFieldOfTheFixedPartAndOfEachRecordAtItsOffset) {
  for (uint8_t count : {1, 3, 255}) {
    SCOPED_TRACE(static_cast<int>(count));
    const json report = sim::BuildJsonReport(BootWithHobs({CpuInfoHob(count)}));
    const json& hob = report["boots"][0]["hobs"][0];
    const json& d = hob["decoded"];
    EXPECT_EQ(d["kind"], "CPU_INFO_HOB");
    EXPECT_EQ(hob["guid"], "2E547CB5-40F8-4F3E-8AF4-1952AAD55A0C");
    // The data length leaves out the 0x18 header bytes: for one processor 0x4D - 0x18 + 31 = 0x54.
    EXPECT_EQ(d["dataLength"], sim::HexString(0x4D - 0x18 + 31 * count));
    EXPECT_EQ(d["cpuCount"], sim::HexString(count));
    EXPECT_EQ(d["bspIndex"], "0x3");
    EXPECT_EQ(d["fixed1A"], "0x1");
    EXPECT_EQ(d["smramKind"], "0x2");
    EXPECT_EQ(d["smramBase"], "0x7f000000");
    EXPECT_EQ(d["smramBaseHigh"], "0x11");
    EXPECT_EQ(d["smramSize"], "0x800000");
    EXPECT_EQ(d["fixed2B"], "0x40");
    EXPECT_EQ(d["commonFeatureWords"], (json{"0xa0000000", "0xa0000001", "0xa0000002", "0xa0000003", "0xa0000004",
                                             "0xa0000005", "0xa0000006", "0xa0000007"}));
    ASSERT_EQ(d["records"].size(), count);
    // The first and last record are enough to prove the stride; with a count of 1 both are record
    // 0.
    for (uint32_t n : {0u, count - 1u}) {
      SCOPED_TRACE(n);
      const json expected = {{"present", "0x1"},
                             {"reserved01", "0x21"},
                             {"signature", sim::HexString(0x206A0 + n)},
                             {"featureFlags", sim::HexString(0x1FBAE3FFBFEBFBFFull + n)},
                             {"stepping", "0x7"},
                             {"bist", sim::HexString(0x100 + n)},
                             {"apicId", sim::HexString(0x10 + n)},
                             {"apicVersion", "0x15"},
                             {"pStateControl", "0x1"},
                             {"maxNonTurboRatio", "0x22"},
                             {"minRatio", "0x10"},
                             {"reserved1C", "0x1c"},
                             {"reserved1D", "0x1d"},
                             {"ratioStep", "0x2"}};
      // Comparing the whole object also fails on an extra or a missing field, so a new record
      // field must be added to the expected list.
      EXPECT_EQ(d["records"][n], expected);
    }
    EXPECT_EQ(report["boots"][0]["hobs"][1]["decoded"]["kind"], "end of HOB list");
  }
}

// A HOB shorter than its count needs is broken, says so, and shows only the
// records that lie wholly inside it; the list goes on after it.
TEST(CpuInfoHobReport, AHobTooShortForItsCountSaysSoAndReadsNoFurther) {
  struct Case {
    const char* name;
    uint8_t count;
    uint16_t length;
    size_t records;  // SIZE_MAX: no fixed part to read at all
  };
  // The second row lacks just the final byte of the third record, and that record must vanish
  // entirely. The last two rows end before the fixed part does, at 0x4D.
  const Case cases[] = {
      {"one record short", 3, 0x4D + 31 * 2, 2},
      {"one byte short", 3, 0x4D + 31 * 3 - 1, 2},
      {"no room for the first", 1, 0x4D, 0},
      {"shorter than the fixed part", 2, 0x40, SIZE_MAX},
      {"no more than the GUID header", 2, 0x18, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second HOB starts right at the shortened length, so it is found only if the walk
    // advances by the length in the header and not by the one the count would need.
    const json report = sim::BuildJsonReport(BootWithHobs({CpuInfoHob(c.count, c.length), OtherGuidHob()}));
    const json& hobs = report["boots"][0]["hobs"];
    const json& d = hobs[0]["decoded"];
    EXPECT_EQ(d["kind"].get<std::string>().rfind("CPU_INFO_HOB (broken: ", 0), 0u) << d["kind"];
    // In the 0x40-byte case the count at 0x18 lies inside the HOB, yet it must not be shown: the
    // fixed part is reported whole or not at all.
    if (c.records == SIZE_MAX) {
      EXPECT_FALSE(d.contains("records"));
      EXPECT_FALSE(d.contains("cpuCount"));
    } else {
      EXPECT_EQ(d["cpuCount"], sim::HexString(c.count));
      EXPECT_EQ(d["records"].size(), c.records);
    }
    ASSERT_EQ(hobs.size(), 3u);
    EXPECT_EQ(hobs[1]["decoded"]["kind"], "GUID extension");
    // With two of three records the length is 0x8B, which puts the next HOB at 0x108B.
    EXPECT_EQ(hobs[1]["address"], sim::HexString(kListAddress + c.length));
  }
  // A count of 0 needs only the fixed part.
  const json empty = sim::BuildJsonReport(BootWithHobs({CpuInfoHob(0)}));
  EXPECT_EQ(empty["boots"][0]["hobs"][0]["decoded"]["kind"], "CPU_INFO_HOB");
  EXPECT_TRUE(empty["boots"][0]["hobs"][0]["decoded"]["records"].empty());
}

TEST(CpuInfoHobReport, TheTextShowsOneLinePerProcessor) {
  const std::string text = sim::RenderTextReport(sim::BuildJsonReport(BootWithHobs({CpuInfoHob(2)})));
  EXPECT_NE(text.find("      commonFeatureWords = 0xa0000000 0xa0000001 0xa0000002 0xa0000003 0xa0000004 0xa0000005 "
                      "0xa0000006 0xa0000007\n"),
            std::string::npos)
      << text;
  // The spacing and the order of the fields are part of the check. The second processor's line is
  // matched only up to its signature, which is enough to show that it has a line of its own.
  EXPECT_NE(text.find("      records (2):\n"
                      "      processor 0: present 0x1, signature 0x206a0 (stepping 0x7), features 0x1fbae3ffbfebfbff, "
                      "BIST 0x100, APIC ID 0x10 version 0x15, P-state control 0x1, ratios max non-turbo 0x22 min 0x10 "
                      "step 0x2, reserved 0x21 0x1c 0x1d\n"
                      "      processor 1: present 0x1, signature 0x206a1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      smramBase = 0x7f000000\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The CPU_PRIVATE_PPI entry

namespace {

// OtherGuidHob takes 0x20 bytes, which puts the CPU_INFO_HOB at 0x1020; a change to its size must
// be carried over here.
constexpr uint32_t kCpuInfoHobAddress = kListAddress + 0x20;  // after OtherGuidHob

// Only the HOB pointer varies between the tests. The other pointers are plain numbers that the
// report must print as they are.
sim::CpuPrivatePpiRecord PpiRecord(uint32_t cpuInfoHob) {
  CPU_PRIVATE_PPI ppi{};
  ppi.MpContext = U32ToPointer<MP_SERVICES_CONTEXT>(0x5000);
  ppi.Policy = U32ToPointer<CPU_POLICY>(0x6000);
  ppi.S3ResumeData = 0x345000;
  ppi.CpuInfoHob = U32ToPointer<CPU_INFO_HOB>(cpuInfoHob);
  ppi.WaitEach = 1;
  sim::CpuPrivatePpiRecord r;
  r.descriptorFlags = 0x80000010;
  r.descriptorAddress = 0x7000;
  r.address = 0x7010;
  r.installed = 1;
  // The record holds a raw copy of the structure, as if read from the machine's memory, so the
  // report has to decode the fields itself.
  r.bytes = std::vector<uint8_t>(sizeof(ppi));
  std::memcpy(r.bytes->data(), &ppi, sizeof(ppi));
  return r;
}

// Passing no record stands for a boot in which the PPI was not installed. The HOB list is the same
// in every call, so the answer depends on the record alone.
json PpiEntryOf(const std::optional<sim::CpuPrivatePpiRecord>& ppi) {
  sim::SequenceResult result = BootWithHobs({OtherGuidHob(), CpuInfoHob(1)});
  result.boots[0].cpuPrivatePpi = ppi;
  return sim::BuildJsonReport(result)["boots"][0]["cpuPrivatePpi"];
}

}  // namespace

TEST(CpuPrivatePpiReport, TheFiveFieldsAndWhetherTheHobPointerIsTheListsCpuInfoHob) {
  const json entry = PpiEntryOf(PpiRecord(kCpuInfoHobAddress));
  EXPECT_EQ(entry["descriptorFlags"], "0x80000010");
  EXPECT_EQ(entry["descriptorAddress"], "0x7000");
  EXPECT_EQ(entry["address"], "0x7010");
  EXPECT_EQ(entry["installed"], "0x1");
  EXPECT_EQ(entry["readable"], true);
  EXPECT_EQ(entry["mpContext"], "0x5000");
  EXPECT_EQ(entry["policy"], "0x6000");
  EXPECT_EQ(entry["s3ResumeData"], "0x345000");
  EXPECT_EQ(entry["cpuInfoHob"], sim::HexString(kCpuInfoHobAddress));
  EXPECT_EQ(entry["pointsToCpuInfoHob"], true);
  EXPECT_EQ(entry["waitEach"], "0x1");

  // Null, an address inside the right HOB and the address of the other HOB must all fail: only the
  // exact start of the CPU_INFO_HOB counts.
  for (uint32_t elsewhere : {0u, kCpuInfoHobAddress + 0x18, kListAddress}) {
    SCOPED_TRACE(elsewhere);
    EXPECT_EQ(PpiEntryOf(PpiRecord(elsewhere))["pointsToCpuInfoHob"], false);
  }
  EXPECT_TRUE(PpiEntryOf(std::nullopt).is_null());

  sim::CpuPrivatePpiRecord unreadable = PpiRecord(kCpuInfoHobAddress);
  // Without the bytes, the address and the other facts of the installation stay known, but the
  // fields become null. The pointer check becomes null too and not false, because nothing could be
  // compared.
  unreadable.bytes.reset();
  const json blind = PpiEntryOf(unreadable);
  EXPECT_EQ(blind["readable"], false);
  EXPECT_EQ(blind["address"], "0x7010");
  EXPECT_TRUE(blind["mpContext"].is_null());
  EXPECT_TRUE(blind["pointsToCpuInfoHob"].is_null());
}

TEST(CpuPrivatePpiReport, TheTextSaysWhereItIsAndWhatItHolds) {
  sim::SequenceResult result = BootWithHobs({OtherGuidHob(), CpuInfoHob(1)});
  // One byte past the HOB gives 0x1021, which brings out the text for a pointer that does not
  // match.
  result.boots[0].cpuPrivatePpi = PpiRecord(kCpuInfoHobAddress + 1);
  const std::string text = sim::RenderTextReport(sim::BuildJsonReport(result));
  EXPECT_NE(text.find("CPU private PPI: at 0x7010 (descriptor at 0x7000, flags 0x80000010, installed 0x1 time(s))\n"
                      "  MP context 0x5000, policy 0x6000, S3 resume data 0x345000, wait each 0x1\n"
                      "  CPU_INFO_HOB 0x1021 (NOT the HOB list's CPU_INFO_HOB)\n"),
            std::string::npos)
      << text;
  result.boots[0].cpuPrivatePpi.reset();
  EXPECT_NE(sim::RenderTextReport(sim::BuildJsonReport(result)).find("CPU private PPI: not installed\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// The self-test status code

TEST(SelfTestStatusCode, CarriesTheBistWordOnlyWhenItsDataIsAWellFormedRecord) {
  // The header takes 0x14 bytes (two 16-bit sizes and a GUID) and the BIST word 4, so a
  // well-formed record is 24 bytes. With 28 bytes the remainder stays zero, and the min keeps the
  // copy inside the smaller of buffer and record.
  auto data = [](uint16_t headerSize, uint16_t size, const EFI_GUID& type, size_t bytes) {
    std::vector<uint8_t> d(bytes, 0);
    CPU_BIST_STATUS_DATA record{{headerSize, size, type}, 0x80000040};
    std::memcpy(d.data(), &record, std::min(bytes, sizeof(record)));
    return d;
  };
  struct Case {
    const char* name;
    uint32_t value;
    std::optional<std::vector<uint8_t>> data;
    // A nullptr here means that the field is present with the value null, which differs from the
    // field being absent.
    json bist;  // "absent": no field
  };
  // Each row after the first departs from it in one respect. The 28-byte rows keep their sizes
  // consistent, 0x18 + 4 and 0x14 + 8, so they are refused for the unexpected size and not for a
  // length that does not add up. The last row has good data under another code, where no field may
  // appear.
  const Case cases[] = {
      {"well formed", 0x00011004, data(0x14, 4, gCpuBistStatusDataGuid, 24), "0x80000040"},
      {"another GUID", 0x00011004, data(0x14, 4, gCpuInfoHobGuid, 24), nullptr},
      {"another header size", 0x00011004, data(0x18, 4, gCpuBistStatusDataGuid, 28), nullptr},
      {"a longer payload", 0x00011004, data(0x14, 8, gCpuBistStatusDataGuid, 28), nullptr},
      {"no data", 0x00011004, std::nullopt, nullptr},
      {"another status code", 0x00011005, data(0x14, 4, gCpuBistStatusDataGuid, 24), "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SequenceResult result = BootWithHobs({});
    sim::StatusCodeRecord code;
    code.type = 0x80000002;
    code.value = c.value;
    code.data = c.data;
    result.boots[0].statusCodes.push_back(code);
    const json report = sim::BuildJsonReport(result);
    const json& entry = report["boots"][0]["statusCodes"][0];
    // The absent case is tested with contains because reading a missing key from a const json
    // object is not allowed.
    if (c.bist == "absent") {
      EXPECT_FALSE(entry.contains("bist"));
    } else {
      EXPECT_EQ(entry["bist"], c.bist);
    }
    const std::string text = sim::RenderTextReport(report);
    const bool shown = text.find("      BIST 0x80000040\n") != std::string::npos;
    // The text line must appear for the well-formed record and for no other row, so a null or
    // absent field leaves no trace in the text.
    EXPECT_EQ(shown, c.bist == "0x80000040") << text;
  }
}
