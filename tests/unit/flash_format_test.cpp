// The flash of a machine description: volumes at the two bases, assembled
// from microcode updates or read from a file, and the per-core microcode
// revision at reset.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/flash/microcode_volume_builder.h"
#include "sim/machine/machine_json.h"

namespace {

// Feeds small JSON machine descriptions to the simulator's parser and checks the flash volumes and
// microcode revisions that come out. Machine wraps a fragment into a complete description, and the
// tests then either inspect the parsed result, using Word to read 32-bit values out of a volume,
// or pass the text to ErrorOf to get the refusal message. The file tests first write their input
// under the gtest temporary directory. No test depends on the state left by another.
std::string Machine(const std::string& extra) {
  return R"({"signature": "0x206a7")" + (extra.empty() ? std::string() : ", " + extra) + "}";
}

// Only MachineFormatError is turned into text; another exception type would escape and fail the
// test. Accepted input gives "(accepted)", which contains none of the messages looked for, so a
// missing refusal fails as well.
std::string ErrorOf(const std::string& json) {
  try {
    sim::ParseMachineDescription(json);
  } catch (const sim::MachineFormatError& e) {
    return e.what();
  }
  return "(accepted)";
}

// Copies with memcpy because the offset need not be aligned. There is no bounds check: the caller
// must have at least four bytes from offset on.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

}  // namespace

TEST(FlashFormat, AListOfUpdatesBecomesAVolumeWithOneMicrocodeFile) {
  sim::MachineDescription m = sim::ParseMachineDescription(Machine(R"("flash": {"0xff9b0000": {"microcode": [
      {"signature": "0x206a7", "platformFlags": "0x12", "revision": "0x29", "dataSize": "0x100"},
      {"signature": "0x206a6", "revision": "0x80000001", "dataSize": 0, "extendedSignatures": [{"signature": "0x306a9", "platformFlags": 2}]}]}})"));
  ASSERT_EQ(m.flashVolumes.size(), 1u);
  const sim::FlashVolumeDescription& v = m.flashVolumes[0];
  EXPECT_EQ(v.base, 0xFF9B0000u);
  EXPECT_EQ(v.source, "updates");
  // The expected image is built directly from the same values, so the comparison covers the
  // parser's mapping of fields. The second update gives no platformFlags and is expected to get
  // 0xFF; its revision has the top bit set and must survive the conversion to a signed number.
  sim::VolumeImage expected = sim::BuildVolume({sim::MicrocodeFile(
      {{0x206A7, 0x12, 0x29, 0x100}, {0x206A6, 0xFF, static_cast<int32_t>(0x80000001), 0, {}, 1, {{0x306A9, 2}}, true}})});
  EXPECT_EQ(v.bytes, expected.bytes);
  EXPECT_EQ(Word(v.bytes, 0x28), 0x4856465Fu);  // "_FVH"
}

TEST(FlashFormat, PatchesDamageAVolumeOrAnUpdateAfterItIsBuilt) {
  // An update's patch offsets count from the start of that update, a volume's from the start of
  // the volume. Both spellings of the bytes are used, with spaces and without.
  sim::MachineDescription m = sim::ParseMachineDescription(Machine(R"("flash": {
      "0xff9b0000": {"microcode": [{"signature": "0x206a7", "patches": {"0x10": "ef be ad de"}}], "patches": {"0x28": "00000000"}},
      "0xfffc0000": {"microcode": [], "fvLength": "0x1000"}})"));
  ASSERT_EQ(m.flashVolumes.size(), 2u);
  EXPECT_EQ(Word(m.flashVolumes[0].bytes, 0x28), 0u);
  // The first update starts 0x60 into the volume, so its patch at 0x10 appears at 0x70. The bytes
  // ef be ad de read as 0xDEADBEEF in little-endian order.
  EXPECT_EQ(Word(m.flashVolumes[0].bytes, 0x60 + 0x10), 0xDEADBEEFu);  // the first update's checksum
  EXPECT_EQ(m.flashVolumes[1].bytes.size(), 0x1000u);
}

TEST(FlashFormat, AVolumeFileIsReadRelativeToTheMachineFile) {
  const std::string dir = ::testing::TempDir() + "flash-format";
  std::filesystem::create_directories(dir + "/fv");
  {
    // The inner scope closes the stream, so the ten bytes are written out before the machine file
    // is loaded.
    std::ofstream out(dir + "/fv/v.bin", std::ios::binary);
    out << "0123456789";
  }
  {
    std::ofstream out(dir + "/m.json");
    out << Machine(R"("flash": {"0xfffc0000": {"file": "fv/v.bin", "patches": {"2": "ffff"}}})");
  }
  sim::MachineDescription m = sim::LoadMachineFile(dir + "/m.json");
  ASSERT_EQ(m.flashVolumes.size(), 1u);
  // The patch at offset 2 replaces the characters 2 and 3 and keeps the length. The literal is
  // split because "\xff456789" would be read as one long hexadecimal escape.
  EXPECT_EQ(std::string(m.flashVolumes[0].bytes.begin(), m.flashVolumes[0].bytes.end()), "01\xff\xff" "456789");
  EXPECT_NE(m.flashVolumes[0].source.find("fv/v.bin"), std::string::npos);
  EXPECT_NE(ErrorOf(Machine(R"("flash": {"0xfffc0000": {"file": "/nonexistent/v.bin"}})")).find("flash[0xfffc0000].file: "),
            std::string::npos);
}

TEST(FlashFormat, AVolumeFileMustBeARegularFileThatFitsItsPlace) {
  // A device would be read for ever: refused before anything is read.
  EXPECT_NE(ErrorOf(Machine(R"("flash": {"0xfffc0000": {"file": "/dev/zero"}})")).find("is not a regular file"),
            std::string::npos);
  const std::string path = ::testing::TempDir() + "flash-format-large.bin";
  { std::ofstream create(path, std::ios::binary); }
  // resize_file needs an existing file, hence the empty one created above. The room is 0x100000000
  // - 0xfffc0000 = 0x40000 bytes, so 0x40001 is the smallest size that must be refused.
  std::filesystem::resize_file(path, 0x40001);  // one byte more than the room up to 4 GB
  EXPECT_NE(ErrorOf(Machine(R"("flash": {"0xfffc0000": {"file": ")" + path + R"("}})")).find("do not fit"),
            std::string::npos);
}

TEST(FlashFormat, WrongDescriptionsNameTheirField) {
  // Each row pairs a faulty description with the path its message must begin with. Some sit just
  // past a limit: a two-byte patch at 0x3ffff would end at 0x40001. The key 4288348160 is
  // 0xff9b0000 in decimal, so that row names one base twice. In the last row APIC IDs 0 and 1 are
  // threads of one core but ask for different revisions.
  const struct {
    std::string json, field;
  } cases[] = {
      {Machine(R"("flash": [])"), "flash: "},
      {Machine(R"("flash": {"0xff800000": {"microcode": []}})"), "flash[0xff800000]: "},
      {Machine(R"("flash": {"0xff9b0000": {}})"), "flash[0xff9b0000]: "},
      {Machine(R"("flash": {"0xff9b0000": {"microcode": [], "file": "x"}})"), "flash[0xff9b0000]: "},
      {Machine(R"("flash": {"0xff9b0000": {"microcode": [{"revision": 1}]}})"), "flash[0xff9b0000].microcode[0]: "},
      {Machine(R"("flash": {"0xff9b0000": {"microcode": [{"signature": 1, "platformFlags": "0x100"}]}})"),
       "flash[0xff9b0000].microcode[0].platformFlags: "},
      {Machine(R"("flash": {"0xff9b0000": {"microcode": [{"signature": 1, "dataSize": 3}]}})"),
       "flash[0xff9b0000].microcode[0].dataSize: "},
      {Machine(R"("flash": {"0xff9b0000": {"microcode": [{"signature": 1, "flags": 1}]}})"),
       "flash[0xff9b0000].microcode[0]: "},
      {Machine(R"("flash": {"0xfffc0000": {"microcode": [], "fvLength": "0x40001"}})"), "flash[0xfffc0000].fvLength: "},
      {Machine(R"("flash": {"0xfffc0000": {"microcode": [], "patches": {"0x3ffff": "0000"}}})"),
       "flash[0xfffc0000].patches[0x3ffff]: "},
      {Machine(R"("flash": {"0xff9b0000": {"microcode": []}, "4288348160": null})"), "flash[4288348160]: "},
      {Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2},
                  "processorOverrides": [{"apicId": 0, "microcodeRevision": 1}, {"apicId": 1, "microcodeRevision": 2}])"),
       "processorOverrides[1].microcodeRevision: "},
  };
  // rfind with position 0 matches only at the start of the message, so a field named later in the
  // text does not count.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.json).rfind(c.field, 0), 0u) << c.json << "\n" << ErrorOf(c.json);
}

TEST(FlashFormat, AProcessorOverridesRevisionIsItsCores) {
  // With two threads per core, APIC IDs 2 and 3 share the second core. Two overrides for one core
  // are accepted here because they agree; the first core keeps the machine-wide revision 3.
  sim::MachineDescription m = sim::ParseMachineDescription(Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2},
      "microcodeRevision": 3, "processorOverrides": [{"apicId": 3, "microcodeRevision": 9}, {"apicId": 2, "microcodeRevision": 9}])"));
  ASSERT_EQ(m.processors.size(), 4u);
  EXPECT_EQ(m.processors[0].microcodeRevision, 3u);
  EXPECT_EQ(m.processors[1].microcodeRevision, 3u);
  EXPECT_EQ(m.processors[2].microcodeRevision, 9u);
  EXPECT_EQ(m.processors[3].microcodeRevision, 9u);
}
