// The builder behind `procinit-sim volume build`: raw update files checked
// and laid out verbatim, synthetic updates as their lists say, each volume
// read back by the module's own search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "microcode/microcode_search.h"
#include "tests/support/microcode_volume.h"
#include "tools/volume/volume_assembler.h"

using namespace volume_tool;

namespace {

// Copies through memcpy because `at` need not be aligned for a 32-bit access. The bytes land in
// host order, which is the little-endian order of the update headers on x86. No bounds are
// checked, so at + 4 must lie within `b`.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
// Reads back what Put32 writes, under the same condition on `at`. A test that reads from a built
// volume should therefore settle the volume's size first.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A raw update: version 1, the signature, flags, data and total sizes, and
// data bytes that say which update they belong to.
std::vector<uint8_t> Raw(uint32_t signature, uint32_t flags, uint32_t dataSize, uint32_t totalSize,
                         uint32_t version = 1) {
  // The larger of the two sizes is allocated, so a header may contradict itself and the bytes
  // still exist: data size 0x100 with total size 0x40 gives 0x130 bytes. The fill is the
  // signature's low byte, 0xA7 for 0x206A7.
  std::vector<uint8_t> b(std::max<size_t>(48 + dataSize, totalSize), static_cast<uint8_t>(signature));
  // Clears the fill from the 48 header bytes, so the fields not set below read 0. It has to come
  // before the Put32 calls, which it would otherwise wipe out.
  std::memset(b.data(), 0, 48);
  Put32(b, 0x00, version);
  Put32(b, 0x0C, signature);
  Put32(b, 0x18, flags);
  Put32(b, 0x1C, dataSize);
  Put32(b, 0x20, totalSize);
  return b;
}

// `a` is taken by value, so the caller's vector stays as it was and calls can be nested.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Shortens the bytes but leaves the sizes in the header alone, which is how a truncated file is
// made. A length beyond the end would append zeros instead.
std::vector<uint8_t> Cut(std::vector<uint8_t> a, size_t length) {
  a.resize(length);
  return a;
}

// The offset of the update the module's search returns, or -1.
int64_t Search(std::vector<uint8_t>& volume, uint32_t signature, uint32_t platformId) {
  // The search returns a pointer into the volume's own buffer; subtracting data() turns it into an
  // offset that can be compared with the expected layout.
  MICROCODE_UPDATE_HEADER* found =
      SearchMicrocodeVolume(volume.data(), static_cast<uint32_t>(volume.size()), signature, platformId);
  return found == nullptr ? -1 : reinterpret_cast<uint8_t*>(found) - volume.data();
}

// Runs `f` and returns the message of its VolumeInputError, or "" when it throws nothing. An
// exception of another type passes through and fails the test.
std::string Refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const VolumeInputError& e) {
    return e.what();
  }
  return "";
}

// 0x48 + 24 is 0x60. It holds only while the microcode file is the first file in the volume.
constexpr int64_t kFirstUpdate = 0x48 + 24;  // behind the volume header and the file header

}  // namespace

TEST(CheckRawUpdates, AcceptsUpdatesThatAddUpToTheFileAndNamesWhereOneDoesNot) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* refusal;  // a part of the message, or "" when accepted
  } cases[] = {
      {"one update", Raw(0x206A7, 2, 0x3D0, 0x400), ""},
      {"two, back to back", Cat(Raw(1, 2, 0x3D0, 0x400), Raw(2, 2, 0x1D0, 0x200)), ""},
      {"DataSize 0: 2048 bytes", Cat(Raw(1, 2, 0, 0x800), Raw(2, 2, 0x10, 0x40)), ""},
      {"an extended table in the total", Raw(1, 2, 0x10, 0x40 + 32), ""},
      {"the last one of an odd size", Cat(Raw(1, 2, 0x3D0, 0x400), Raw(2, 2, 0x14, 0x44)), ""},
      {"empty", {}, "holds no update"},
      {"shorter than a header", std::vector<uint8_t>(40, 1), "the update at 0x0 is cut short: 0x28 bytes"},
      {"a second one shorter than a header", Cat(Raw(1, 2, 0x10, 0x40), std::vector<uint8_t>(16)),
       "the update at 0x40 is cut short"},
      {"header version 2", Raw(1, 2, 0x10, 0x40, 2), "header version 0x2 is not 1"},
      {"garbage behind the first", Cat(Raw(1, 2, 0x10, 0x40), std::vector<uint8_t>(64, 0xEE)),
       "the update at 0x40: header version 0xEEEEEEEE"},
      {"total past the file", Cut(Raw(1, 2, 0x10, 0x1000), 0x40),
       "is cut short: it is 0x1000 bytes long, the file has 0x40"},
      {"total less than header and data", Raw(1, 2, 0x100, 0x40), "total size 0x40 is less than"},
      {"an odd size with one behind it", Cat(Raw(1, 2, 0x14, 0x44), Raw(2, 2, 0x10, 0x40)), "not a multiple of 16"},
  };
  for (const auto& c : cases) {
    std::string refusal = Refusal([&] { CheckRawUpdates(c.bytes, "u.bin"); });
    // Accepted cases need the exact comparison: every string contains "", so the substring check
    // below would pass for them whatever the message said.
    if (*c.refusal == 0) {
      EXPECT_EQ(refusal, "") << c.what;
    } else {
      // rfind with position 0 matches at the start alone, so the message has to open with the file
      // name handed to CheckRawUpdates.
      EXPECT_EQ(refusal.rfind("u.bin: ", 0), 0u) << c.what << ": " << refusal;
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": " << refusal;
    }
  }
}

TEST(VolumeFromRawUpdates, LaysTheFilesOutVerbatimInOrderForTheSearchToFind) {
  // Two updates of 0x400 bytes each, so `a` takes 0x800 and the next file's update starts at
  // kFirstUpdate + 0x800.
  const std::vector<uint8_t> a = Cat(Raw(0x306A9, 0x12, 0x3D0, 0x400), Raw(0x206A7, 0x02, 0x3D0, 0x400));
  const std::vector<uint8_t> b = Raw(0x206D7, 0x40, 0x14, 0x44);  // padded to 0x50 in the file
  // Shares its signature with the second update of `a` and differs in the flags, so only the
  // platform can tell the two apart.
  const std::vector<uint8_t> c = Raw(0x206A7, 0x01, 0x10, 0x40);
  std::vector<uint8_t> volume = VolumeFromRawUpdates({a, b, c});
  // Fatal on purpose: the reads and memcmp calls below index the volume without bounds checks. The
  // content ends at 0x60 + 0x850 + 0x40 = 0x8F0, well within 0x1000.
  ASSERT_EQ(volume.size(), 0x1000u);
  EXPECT_EQ(Get32(volume, 0x20), 0x1000u);
  EXPECT_EQ(0, std::memcmp(volume.data() + kFirstUpdate, a.data(), a.size()));
  EXPECT_EQ(0, std::memcmp(volume.data() + kFirstUpdate + 0x800, b.data(), b.size()));
  // The platform ID is a bit number in the flags: ID 4 asks for 1 << 4 = 0x10, which 0x12
  // contains.
  EXPECT_EQ(Search(volume, 0x306A9, 4), kFirstUpdate);
  EXPECT_EQ(Search(volume, 0x206A7, 1), kFirstUpdate + 0x400);
  EXPECT_EQ(Search(volume, 0x206D7, 6), kFirstUpdate + 0x800);
  // ID 0 asks for bit 0x01. The 0x206A7 update in `a` has flags 0x02 and is passed over; the match
  // is `c`, behind 0x800 of `a` and 0x50 of padded `b`.
  EXPECT_EQ(Search(volume, 0x206A7, 0), kFirstUpdate + 0x850);
  // ID 3 asks for 0x08, which neither 0x206A7 update has, so a matching signature alone is not
  // enough.
  EXPECT_EQ(Search(volume, 0x206A7, 3), -1);
}

TEST(VolumeFromRawUpdates, TakesAGivenFvLengthThatHoldsTheFileAndRefusesAShorterOne) {
  const std::vector<uint8_t> u = Raw(1, 2, 0x3D0, 0x400);
  std::vector<uint8_t> volume = VolumeFromRawUpdates({u}, 0x10000);
  EXPECT_EQ(volume.size(), 0x10000u);
  EXPECT_EQ(Get32(volume, 0x20), 0x10000u);
  EXPECT_EQ(Search(volume, 1, 1), kFirstUpdate);
  // The update ends at 0x60 + 0x400 = 0x460, past the given 0x400. That length is no multiple of 4
  // KB either, so this also fixes which of the two refusals is given.
  EXPECT_NE(Refusal([&] { VolumeFromRawUpdates({u}, 0x400); }).find("--fv-length: 0x400 does not hold"),
            std::string::npos);
  // 0x1808 is long enough for the 0x460 bytes, which leaves the alignment as the reason to refuse.
  EXPECT_NE(Refusal([&] { VolumeFromRawUpdates({u}, 0x1800 + 8); }).find("not a multiple of 4 KB"), std::string::npos);
  // A file holds at most 16 MB.
  EXPECT_NE(Refusal([&] { VolumeFromRawUpdates({std::vector<uint8_t>(0x1000000)}); }).find("16 MB"), std::string::npos);
}

TEST(VolumeFromSyntheticUpdates, WritesEveryFieldTheListGivesAndItsPatches) {
  std::vector<SyntheticUpdate> updates = ParseSyntheticUpdates(R"([
    {"signature": "0x306a9", "flags": 255, "revision": -2, "dataSize": "0x40", "headerVersion": 1},
    {"signature": 1, "flags": "0x02", "revision": "0x80000005", "totalSize": "0x200", "dataSize": 16,
     "extended": [{"signature": "0x206a7", "flags": 8}], "patches": {"0x8": "efbeadde"}},
    {"signature": "0x206a7", "flags": 8, "dataSize": 0}])",
                                                               "list.json");
  std::vector<uint8_t> volume = VolumeFromSyntheticUpdates(updates);
  // Each offset follows from the size of the update before it: 48 + 0x40 = 0x70 for the first,
  // whose list entry gives no total size, and the stated 0x200 for the second.
  const size_t first = kFirstUpdate, second = first + 0x70, third = second + 0x200;
  // The list's revision of -2, stored as a 32-bit two's complement value.
  EXPECT_EQ(Get32(volume, first + 0x04), 0xFFFFFFFEu);
  EXPECT_EQ(Get32(volume, first + 0x0C), 0x306A9u);
  EXPECT_EQ(Get32(volume, first + 0x18), 0xFFu);
  EXPECT_EQ(Get32(volume, first + 0x20), 0x70u);
  EXPECT_EQ(Get32(volume, second + 0x04), 0x80000005u);
  // Patch offsets count from the start of their own update, and the bytes are written in the order
  // given: ef be ad de reads back as 0xDEADBEEF.
  EXPECT_EQ(Get32(volume, second + 0x08), 0xDEADBEEFu);  // the patch over the date
  EXPECT_EQ(Get32(volume, second + 0x20), 0x200u);
  EXPECT_EQ(Get32(volume, second + 48 + 16), 1u);  // the extended table's count
  // A data size of 0 is kept as 0 in the header, not replaced by the size it implies.
  EXPECT_EQ(Get32(volume, third + 0x1C), 0u);
  // The third update matches too, by its main signature and flag 8. The second wins because it
  // comes earlier in the volume.
  EXPECT_EQ(Search(volume, 0x206A7, 3), static_cast<int64_t>(second));  // by its extended signature
  EXPECT_EQ(Search(volume, 0x206A7, 2), -1);
  EXPECT_EQ(Search(volume, 0x306A9, 7), static_cast<int64_t>(first));
}

// The headers as a reader of PI volumes checks them, computed here from the
// bytes alone: the volume header's 16-bit words sum to 0; a file header's
// 24 bytes sum to 0 with its file checksum (byte 0x11) and State (0x17)
// taken as 0; no file checksum is kept (0xAA, attribute bit 6 clear), and
// State says header and data valid (0xF8, erase polarity 1).
TEST(VolumeHeaders, EveryChecksumAVolumeReaderVerifiesHolds) {
  const struct {
    const char* what;
    std::vector<uint8_t> volume;
  } cases[] = {
      {"raw updates", VolumeFromRawUpdates({Raw(0x306A9, 0x12, 0x3D0, 0x400), Raw(0x206D7, 0x40, 0x14, 0x44)})},
      {"synthetic updates", VolumeFromSyntheticUpdates(ParseSyntheticUpdates(
                                R"([{"signature": 1, "extended": [{"signature": 2, "flags": 1}]}])", "l"))},
      {"a file before the microcode file",
       testing_support::BuildVolume({testing_support::OtherFile(0x30),
                                     testing_support::MicrocodeFile({{0x206A7, 2}})})
           .bytes},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t>& v = c.volume;
    uint16_t volumeSum = 0;
    // Adds the 36 little-endian words of the header; the cast keeps the sum modulo 0x10000.
    for (size_t i = 0; i < 0x48; i += 2) volumeSum = static_cast<uint16_t>(volumeSum + (v[i] | v[i + 1] << 8));
    EXPECT_EQ(volumeSum, 0) << c.what;
    int files = 0;
    // Walks file by file until a header no longer fits or an erased byte 0xFF stands where one
    // would begin. The size has three bytes, and the mask drops the State byte that Get32 reads
    // along with them. Files start on multiples of 8: one of 0x45C bytes at 0x48 ends at 0x4A4, so
    // the next is looked for at 0x4A8.
    for (size_t at = 0x48; at + 24 <= v.size() && v[at] != 0xFF; at = (at + (Get32(v, at + 0x14) & 0xFFFFFF) + 7) & ~7u) {
      uint8_t sum = 0;
      for (size_t i = 0; i < 24; ++i) sum = static_cast<uint8_t>(sum + (i == 0x11 || i == 0x17 ? 0 : v[at + i]));
      EXPECT_EQ(sum, 0) << c.what << ": the file header at " << at;
      EXPECT_EQ(v[at + 0x13] & 0x40, 0) << c.what;
      EXPECT_EQ(v[at + 0x11], 0xAA) << c.what;
      EXPECT_EQ(v[at + 0x17], 0xF8) << c.what;
      ++files;
    }
    // Without this, a volume in which the walk finds no file would pass with none of the header
    // checks run.
    EXPECT_GT(files, 0) << c.what;
  }
}

// Positions count from 0, so a fault in the second entry is reported as update 1. 4294967296 is
// 2^32, the first value too large for a 32-bit field.
TEST(ParseSyntheticUpdates, RefusesWhatIsNoListOfUpdatesNamingThePlace) {
  const struct {
    const char* json;
    const char* refusal;
  } cases[] = {
      {"[{\"signature\": 1,", "list.json: not valid JSON"},
      {"{\"signature\": 1}", "list.json: must be a list of updates"},
      {"[{\"flags\": 1}]", "list.json: update 0: has no signature"},
      {"[{\"signature\": 1}, {\"signature\": 1, \"flagz\": 1}]", "update 1: unknown field \"flagz\""},
      {"[{\"signature\": \"0x1g\"}]", "update 0.signature: \"0x1g\" is not a number"},
      {"[{\"signature\": 4294967296}]", "update 0.signature: 4294967296 is out of range"},
      {"[{\"signature\": -1}]", "update 0.signature: -1 is out of range"},
      {"[{\"signature\": 1.5}]", "update 0.signature: must be a whole number"},
      {"[{\"signature\": 1, \"revision\": 4294967296}]", "update 0.revision"},
      {"[{\"signature\": 1, \"extended\": [{\"signature\": 1, \"flag\": 2}]}]", "update 0.extended[0]: unknown field"},
      {"[{\"signature\": 1, \"patches\": {\"0x10\": \"abc\"}}]",
       "update 0.patches[\"0x10\"]: hex bytes must come in pairs"},
      {"[{\"signature\": 1, \"patches\": {\"ten\": \"00\"}}]", "update 0.patches[\"ten\"]: \"ten\" is not a number"},
  };
  for (const auto& c : cases) {
    std::string refusal = Refusal([&] { ParseSyntheticUpdates(c.json, "list.json"); });
    // Each expected text is nonempty, so a list that is accepted, giving "", fails here as well.
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.json << " gave: " << refusal;
  }
}

TEST(VolumeFromSyntheticUpdates, RefusesSizesThatWouldNotFitAFileAndPatchesPastTheVolume) {
  // 0xFFFFFFF0 plus the 48 header bytes would wrap to 0x20 in 32 bits and look small, so the size
  // check must not be fooled by that sum. The patch at 0xFF0 of the first update lands at 0x60 +
  // 0xFF0 = 0x1050 in the volume.
  const struct {
    const char* json;
    const char* refusal;
  } cases[] = {
      {"[]", "the list holds no update"},
      {"[{\"signature\": 1, \"dataSize\": \"0xfffffff0\"}]", "do not fit in one file of at most 16 MB"},
      {"[{\"signature\": 1, \"totalSize\": \"0x7ffffff0\"}, {\"signature\": 2}]",
       "update 0: the updates up to it do not fit"},
      {"[{\"signature\": 1, \"patches\": {\"0xff0\": \"0000000000000000000000000000000000\"}}]",
       "update 0: the patch at 0xFF0 runs past"},
  };
  for (const auto& c : cases) {
    // Parsing and building run in one call, so a refusal from either step is caught.
    std::string refusal = Refusal([&] { VolumeFromSyntheticUpdates(ParseSyntheticUpdates(c.json, "list.json")); });
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.json << " gave: " << refusal;
  }
  // A damaged last update's sizes lay nothing out behind it: accepted.
  EXPECT_EQ(
      Refusal([] {
        VolumeFromSyntheticUpdates(ParseSyntheticUpdates(R"([{"signature": 1, "totalSize": "0xfffffff0"}])", "l"));
      }),
      "");
}
