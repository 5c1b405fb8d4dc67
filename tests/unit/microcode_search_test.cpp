// The microcode search: the walk over one firmware volume, given as bytes,
// and the search of the two volumes of the flash part on a simulated
// processor. Volumes are assembled from lists of updates
// (sim/flash/microcode_volume_builder.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "microcode/microcode_revision.h"
#include "microcode/microcode_search.h"
#include "sim/flash/microcode_volume_builder.h"
#include "tests/support/sim_fixture.h"

using sim::BuildVolume;
using sim::ExtendedSignature;
using sim::VolumeFile;
using sim::MicrocodeFile;
using sim::MicrocodeUpdate;
using sim::OtherFile;
using sim::Put32;
using sim::VolumeImage;

namespace {

constexpr uint32_t kSignature = 0x206A7;
constexpr uint32_t kPlatformId = 3;
constexpr uint32_t kPlatformBit = 1u << kPlatformId;

MicrocodeUpdate Matching(int32_t revision = 1) { return {kSignature, kPlatformBit, revision}; }
MicrocodeUpdate Other() { return {0x306A9, 0xFF}; }

constexpr int64_t kNone = -1;

// The offset of the update found in the volume, or kNone.
int64_t Search(VolumeImage& v, uint32_t signature = kSignature, uint32_t platformId = kPlatformId) {
  MICROCODE_UPDATE_HEADER* found =
      SearchMicrocodeVolume(v.bytes.data(), static_cast<uint32_t>(v.bytes.size()), signature, platformId);
  if (found == nullptr) return kNone;
  return reinterpret_cast<uint8_t*>(found) - v.bytes.data();
}

std::vector<ExtendedSignature> Signatures(uint32_t count, uint32_t matchAt) {
  std::vector<ExtendedSignature> entries;
  for (uint32_t i = 0; i < count; ++i)
    entries.push_back(i == matchAt ? ExtendedSignature{kSignature, kPlatformBit}
                                   : ExtendedSignature{0x106A5 + i, 0xFF});
  return entries;
}

}  // namespace

TEST(SearchMicrocodeVolume, MatchesTheFullSignatureAndThePlatformBit) {
  const struct {
    const char* what;
    uint32_t signature, flags, platformId;
    bool found;
  } cases[] = {
      {"signature and platform bit", kSignature, kPlatformBit, kPlatformId, true},
      {"the platform bit among others", kSignature, 0xFF, kPlatformId, true},
      {"another stepping", kSignature - 1, kPlatformBit, kPlatformId, false},
      {"the family alone", kSignature & ~0xFu, kPlatformBit, kPlatformId, false},
      {"every platform bit but this one", kSignature, 0xFF & ~kPlatformBit, kPlatformId, false},
      {"platform ID 0", kSignature, 0x01, 0, true},
      {"platform ID 7", kSignature, 0x80, 7, true},
      {"platform ID 7, bit 6 only", kSignature, 0x40, 7, false},
  };
  for (const auto& c : cases) {
    VolumeImage v = BuildVolume({MicrocodeFile({{c.signature, c.flags}})});
    EXPECT_EQ(Search(v, kSignature, c.platformId), c.found ? int64_t{v.updates[0][0]} : kNone) << c.what;
  }
}

TEST(SearchMicrocodeVolume, TakesTheFirstMatchWhateverTheRevisions) {
  // The search does not compare revisions: the first match is the answer,
  // a negative revision being a match like any other.
  const struct {
    const char* what;
    std::vector<MicrocodeUpdate> updates;
    size_t expected;
  } cases[] = {
      {"an older revision before a newer one", {Matching(3), Matching(7)}, 0},
      {"a newer revision before an older one", {Matching(7), Matching(3)}, 0},
      {"a negative revision", {Other(), Matching(-5), Matching(9)}, 1},
  };
  for (const auto& c : cases) {
    VolumeImage v = BuildVolume({MicrocodeFile(c.updates)});
    EXPECT_EQ(Search(v), v.updates[0][c.expected]) << c.what;
  }
}

TEST(SearchMicrocodeVolume, StepsFromUpdateToUpdateByTheirSizes) {
  MicrocodeUpdate unaligned = Other();
  unaligned.dataSize = 0x3F4;  // TotalSize 0x424, stepped over as 0x430
  MicrocodeUpdate defaultSize = Other();
  defaultSize.dataSize = 0;
  defaultSize.totalSize = 48;  // no extended table; stepped over by 2048
  MicrocodeUpdate defaultSizeLongTotal = defaultSize;
  defaultSizeLongTotal.totalSize = 0x4000;  // still stepped over by 2048
  MicrocodeUpdate defaultSizeShortTotal = defaultSize;
  defaultSizeShortTotal.totalSize = 0x10;  // and here too
  const struct {
    const char* what;
    MicrocodeUpdate first;
    uint32_t step;  // from the first update to the second
  } cases[] = {
      {"TotalSize rounded up to 16", unaligned, 0x430},
      {"DataSize 0: 2048 bytes", defaultSize, 0x800},
      {"DataSize 0 with a longer TotalSize: 2048 bytes", defaultSizeLongTotal, 0x800},
      {"DataSize 0 with a shorter TotalSize: 2048 bytes", defaultSizeShortTotal, 0x800},
  };
  for (const auto& c : cases) {
    VolumeImage v = BuildVolume({MicrocodeFile({c.first, Matching()})});
    ASSERT_EQ(v.updates[0][1] - v.updates[0][0], c.step) << c.what << ": the volume is laid out otherwise";
    EXPECT_EQ(Search(v), v.updates[0][1]) << c.what;
  }
}

TEST(SearchMicrocodeVolume, SearchesExtendedTablesOfUpTo19SignaturesAndEndsAtOneOf20) {
  auto withTable = [](std::vector<ExtendedSignature> entries) {
    MicrocodeUpdate u = Other();
    u.extended = std::move(entries);
    return u;
  };
  MicrocodeUpdate defaultSizeWithTable = withTable(Signatures(2, 1));
  defaultSizeWithTable.dataSize = 0;  // the table then lies right behind the header
  defaultSizeWithTable.totalSize = 0x800;
  MicrocodeUpdate wrongPlatform = withTable({{kSignature, 0xFF & ~kPlatformBit}});
  const struct {
    const char* what;
    std::vector<MicrocodeUpdate> updates;
    int64_t expected;  // index of the update found, or kNone
  } cases[] = {
      {"19 entries, the last one matching", {withTable(Signatures(19, 18)), Matching()}, 0},
      {"19 entries, the first one matching", {withTable(Signatures(19, 0)), Matching()}, 0},
      {"19 entries, none matching: the next update", {withTable(Signatures(19, 99)), Matching()}, 1},
      {"20 entries, one matching: the volume yields nothing", {withTable(Signatures(20, 0)), Matching()}, kNone},
      {"20 entries, none matching: a later match is not reached", {withTable(Signatures(20, 99)), Matching()}, kNone},
      {"an empty table", {withTable({}), Matching()}, 1},
      {"an entry of the signature without the platform bit", {wrongPlatform, Matching()}, 1},
      {"DataSize 0 and a table behind the header", {defaultSizeWithTable, Matching()}, 0},
  };
  for (const auto& c : cases) {
    VolumeImage v = BuildVolume({MicrocodeFile(c.updates)});
    EXPECT_EQ(Search(v), c.expected == kNone ? kNone : int64_t{v.updates[0][c.expected]}) << c.what;
  }
  // A matching header needs no table: 20 entries behind it do not matter.
  VolumeImage v = BuildVolume({MicrocodeFile({[] {
    MicrocodeUpdate u = Matching();
    u.extended = Signatures(20, 99);
    return u;
  }()})});
  EXPECT_EQ(Search(v), v.updates[0][0]);
}

TEST(SearchMicrocodeVolume, EndsTheWalkWhereTheUpdatesStopMakingSense) {
  MicrocodeUpdate version2 = Matching();
  version2.headerVersion = 2;
  MicrocodeUpdate zeroStep = Other();
  zeroStep.dataSize = 0x400;
  zeroStep.totalSize = 0;
  MicrocodeUpdate zeroStepMatching = zeroStep;
  zeroStepMatching.signature = kSignature;
  zeroStepMatching.flags = kPlatformBit;
  const struct {
    const char* what;
    std::vector<MicrocodeUpdate> updates;
    int64_t expected;
  } cases[] = {
      {"a matching header of version 2", {version2, Matching()}, kNone},
      {"a version 2 header after a non-matching update", {Other(), version2, Matching()}, kNone},
      // TotalSize 0 with data would step by 0 and find the same update again.
      {"a non-matching update that does not advance", {zeroStep, Matching()}, kNone},
      {"a matching update that would not advance is still the answer", {zeroStepMatching}, 0},
      {"the last update of the file, no match", {Other(), Other()}, kNone},
  };
  for (const auto& c : cases) {
    VolumeImage v = BuildVolume({MicrocodeFile(c.updates)});
    EXPECT_EQ(Search(v), c.expected == kNone ? kNone : int64_t{v.updates[0][c.expected]}) << c.what;
  }
}

TEST(SearchMicrocodeVolume, SearchesOnlyTheFirstMicrocodeFileOfAWellFormedFileList) {
  const struct {
    const char* what;
    std::vector<VolumeFile> files;
    size_t file;  // where the match is expected; kNoFile for none
  } cases[] = {
      {"behind files of odd sizes", {OtherFile(5), OtherFile(0x123), MicrocodeFile({Matching()})}, 2},
      {"two microcode files, the match in the first", {MicrocodeFile({Matching()}), MicrocodeFile({Matching()})}, 0},
      {"two microcode files, the match only in the second",
       {MicrocodeFile({Other()}), MicrocodeFile({Matching()})},
       99},
      {"no microcode file", {OtherFile(0x40)}, 99},
  };
  for (const auto& c : cases) {
    VolumeImage v = BuildVolume(c.files);
    EXPECT_EQ(Search(v), c.file == 99 ? kNone : int64_t{v.updates[c.file][0]}) << c.what;
  }
}

TEST(SearchMicrocodeVolume, YieldsNothingForADamagedVolumeHeaderOrFileList) {
  const struct {
    const char* what;
    uint32_t signature, fvLength, headerLength;
  } cases[] = {
      {"no _FVH signature", 0x4856465E, 0x1000, 0x48},
      {"the files begin at the volume's end", 0x4856465F, 0x1000, 0x1000},
      {"no room for a file header behind the volume header", 0x4856465F, 0x1000, 0x1000 - 8},
      {"a volume shorter than its header", 0x4856465F, 0x20, 0x48},
  };
  for (const auto& c : cases) {
    VolumeImage v = BuildVolume({MicrocodeFile({Matching()})}, 0x1000);
    Put32(v.bytes, 0x28, c.signature);
    Put32(v.bytes, 0x20, c.fvLength);
    v.bytes[0x30] = static_cast<uint8_t>(c.headerLength);
    v.bytes[0x31] = static_cast<uint8_t>(c.headerLength >> 8);
    EXPECT_EQ(Search(v), kNone) << c.what;
  }
  // A file of size 0 ahead of the microcode file.
  VolumeFile empty = OtherFile(8);
  empty.size = 0;
  VolumeImage v = BuildVolume({empty, MicrocodeFile({Matching()})});
  EXPECT_EQ(Search(v), kNone) << "a file of size 0";
  // The free space ahead of the microcode file.
  v = BuildVolume({OtherFile(8), MicrocodeFile({Matching()})});
  Put32(v.bytes, v.files[1], 0xFFFFFFFF);
  EXPECT_EQ(Search(v), kNone) << "free space";
}

// In each case the bytes past the bound the walk must keep hold what would
// match there, so a walk that reads past it finds an update.
TEST(SearchMicrocodeVolume, ReadsNothingPastTheVolumeOrTheMicrocodeFile) {
  auto tableUpdate = [] {
    MicrocodeUpdate u = Other();
    u.extended = Signatures(5, 4);
    return u;
  };
  const uint32_t tableAt = 48 + 0x100;  // in the first update

  // The microcode file's header runs past the volume's end. Nothing behind
  // the header would be read from the volume anyway, so the bytes end with
  // the volume here: a read past it is a fault for the address sanitizer.
  {
    VolumeImage v = BuildVolume({OtherFile(0x20), MicrocodeFile({Matching()})});
    v = BuildVolume({OtherFile(0x20), MicrocodeFile({Matching()})}, v.files[1] + 16);
    v.bytes = std::vector<uint8_t>(v.bytes.begin(), v.bytes.begin() + v.fvLength);  // an allocation of that size
    EXPECT_EQ(Search(v), kNone) << "a file header cut by the volume's end";
  }
  // An update header runs past the file's end, or past the volume's end.
  {
    VolumeImage whole = BuildVolume({MicrocodeFile({Other(), Matching()})});
    uint32_t second = whole.updates[0][1];
    VolumeFile cut = MicrocodeFile({Other(), Matching()});
    cut.size = second + 16 - whole.files[0];
    VolumeImage v = BuildVolume({cut});
    EXPECT_EQ(Search(v), kNone) << "an update header cut by the file's end";
    v = BuildVolume({MicrocodeFile({Other(), Matching()})}, second + 16);
    EXPECT_EQ(Search(v), kNone) << "an update header cut by the volume's end";
    // The microcode file may run past the volume: it is read to the volume's end.
    VolumeFile longer = MicrocodeFile({Other(), Matching()});
    longer.size = 0xFFFFFF;
    v = BuildVolume({longer});
    EXPECT_EQ(Search(v), second) << "a file longer than its volume";
    v = BuildVolume({longer}, second + 16);
    EXPECT_EQ(Search(v), kNone) << "a file longer than its volume, the update header cut by the volume's end";
  }
  // An extended table runs past the file's end, or past the volume's end:
  // cut inside its matching last entry, or inside the table's own header.
  for (uint32_t cutAt : {tableAt + 20 + 4 * 12 + 4, tableAt + 10}) {
    VolumeImage whole = BuildVolume({MicrocodeFile({tableUpdate(), Matching()})});
    uint32_t first = whole.updates[0][0];
    VolumeFile cut = MicrocodeFile({tableUpdate(), Matching()});
    cut.size = first + cutAt - whole.files[0];
    VolumeImage v = BuildVolume({cut});
    EXPECT_EQ(Search(v), kNone) << "an extended table cut by the file's end at +0x" << std::hex << cutAt;
    v = BuildVolume({MicrocodeFile({tableUpdate(), Matching()})}, first + cutAt);
    EXPECT_EQ(Search(v), kNone) << "an extended table cut by the volume's end at +0x" << std::hex << cutAt;
  }
  // The whole table fits: the update is found by its last entry.
  {
    VolumeImage v = BuildVolume({MicrocodeFile({tableUpdate()})});
    EXPECT_EQ(Search(v), v.updates[0][0]) << "the table whole";
  }
  // A volume longer than the bytes that can be read.
  {
    VolumeImage v = BuildVolume({MicrocodeFile({Matching()})});
    EXPECT_EQ(SearchMicrocodeVolume(v.bytes.data(), v.fvLength - 1, kSignature, kPlatformId), nullptr)
        << "FvLength beyond the bytes given";
  }
}

namespace {

// What an observer of the walk was told: the headers, and how it ended.
struct Observed {
  std::vector<uint64_t> files, updates;
  int64_t microcodeFile = kNone;
  MICROCODE_WALK_EVENT end{};
};

void Record(void* context, const MICROCODE_WALK_EVENT* e) {
  Observed& o = *static_cast<Observed*>(context);
  if (e->Kind == MicrocodeWalkFileHeader) o.files.push_back(e->Offset);
  if (e->Kind == MicrocodeWalkMicrocodeFile) o.microcodeFile = static_cast<int64_t>(e->Offset);
  if (e->Kind == MicrocodeWalkUpdateHeader) o.updates.push_back(e->Offset);
  if (e->Kind == MicrocodeWalkFound || e->Kind == MicrocodeWalkStopped) o.end = *e;
}

Observed Observe(VolumeImage& v, uint32_t length, uint32_t platformId = kPlatformId) {
  Observed o;
  const MICROCODE_WALK_OBSERVER observer{Record, &o};
  MICROCODE_UPDATE_HEADER* found = SearchMicrocodeVolume(v.bytes.data(), length, kSignature, platformId, &observer);
  // Watching changes nothing.
  EXPECT_EQ(found, SearchMicrocodeVolume(v.bytes.data(), length, kSignature, platformId));
  EXPECT_EQ(found != nullptr, o.end.Kind == MicrocodeWalkFound);
  return o;
}

}  // namespace

// The observer hears of every header the walk reads and of the one reason it
// stops, at the offset each stop names.
TEST(SearchMicrocodeVolume, TellsItsObserverEveryHeaderReadAndWhereAndWhyItStops) {
  auto table = [](uint32_t count) {
    MicrocodeUpdate u = Other();
    u.extended = Signatures(count, 99);
    return u;
  };
  MicrocodeUpdate zeroStep = Other();
  zeroStep.totalSize = 0;
  MicrocodeUpdate version2 = Matching();
  version2.headerVersion = 2;
  VolumeFile sizeZero = OtherFile(8);
  sizeZero.size = 0;
  VolumeImage base = BuildVolume({MicrocodeFile({Other(), Matching()})}, 0x1000);
  const uint32_t file = base.files[0], first = base.updates[0][0], second = base.updates[0][1];
  const uint32_t firstTable = first + 48 + 0x100;
  VolumeFile cutFile = MicrocodeFile({Other(), Matching()});
  cutFile.size = second + 16 - file;

  const struct {
    const char* what;
    VolumeImage volume;
    uint32_t length;  // the bytes given; 0: all
    uint32_t stop;    // 0: found
    uint64_t offset;
  } cases[] = {
      {"a match", base, 0, 0, second},
      {"too short", base, 0x20, MicrocodeStopVolumeTooShort, 0},
      {"FvLength past the bytes", base, 0xFFF, MicrocodeStopFvLength, 0x20},
      {"free space", BuildVolume({OtherFile(8)}), 0, MicrocodeStopFreeSpace, 0x48 + 24 + 8},
      {"a file of size 0", BuildVolume({sizeZero, MicrocodeFile({Matching()})}), 0, MicrocodeStopFileSizeZero, 0x48},
      {"header version 2", BuildVolume({MicrocodeFile({Other(), version2})}), 0, MicrocodeStopHeaderVersion, second},
      {"20 extended signatures", BuildVolume({MicrocodeFile({table(20), Matching()})}), 0, MicrocodeStopExtendedCount,
       firstTable},
      {"a step of 0", BuildVolume({MicrocodeFile({zeroStep, Matching()})}), 0, MicrocodeStopStepZero, first},
      {"an update header cut by the file", BuildVolume({cutFile}), 0, MicrocodeStopUpdatePastFile, second},
      {"the end of the file", BuildVolume({MicrocodeFile({Other()})}), 0, MicrocodeStopEndOfFile, first + 0x130},
  };
  for (auto c : cases) {
    const uint32_t length = c.length ? c.length : static_cast<uint32_t>(c.volume.bytes.size());
    Observed o = Observe(c.volume, length);
    EXPECT_EQ(o.end.Kind, c.stop ? MicrocodeWalkStopped : MicrocodeWalkFound) << c.what;
    if (c.stop) {
      EXPECT_EQ(o.end.Detail, c.stop) << c.what;
    }
    EXPECT_EQ(o.end.Offset, c.offset) << c.what;
  }
  // The headers read on the way, and a match by an extended entry.
  VolumeImage v = BuildVolume({OtherFile(8), MicrocodeFile({Other(), table(3), Matching()})});
  Put32(v.bytes, v.updates[1][1] + 48 + 0x100 + 20 + 2 * 12, kSignature);
  Put32(v.bytes, v.updates[1][1] + 48 + 0x100 + 20 + 2 * 12 + 4, kPlatformBit);
  Observed o = Observe(v, static_cast<uint32_t>(v.bytes.size()));
  EXPECT_EQ(o.files, (std::vector<uint64_t>{v.files[0], v.files[1]}));
  EXPECT_EQ(o.microcodeFile, v.files[1]);
  EXPECT_EQ(o.updates, (std::vector<uint64_t>{v.updates[1][0], v.updates[1][1]}));
  EXPECT_EQ(o.end.Kind, MicrocodeWalkFound);
  EXPECT_EQ(o.end.Detail, 3u) << "found by entry 2";
  // A platform ID above 31 matches nothing: the walk visits every update.
  o = Observe(v, static_cast<uint32_t>(v.bytes.size()), 32);
  EXPECT_EQ(o.updates, (std::vector<uint64_t>{v.updates[1][0], v.updates[1][1], v.updates[1][2]}));
  EXPECT_EQ(o.end.Detail, MicrocodeStopEndOfFile);
}

namespace {

constexpr uint32_t kFirstVolume = 0xFF9B0000;
constexpr uint32_t kSecondVolume = 0xFFFC0000;

// Writes a volume into the simulated flash.
void Flash(sim::Platform& platform, uint32_t base, const VolumeImage& v) {
  std::memcpy(platform.Memory().Map(base, static_cast<uint32_t>(v.bytes.size())), v.bytes.data(), v.bytes.size());
}

const void* At(sim::Platform& platform, uint32_t address) { return platform.Memory().Map(address, 1); }

sim::MachineDescription Machine() {
  return testing_support::OneProcessorMachine("0x206a7", R"("platformId": )" + std::to_string(kPlatformId));
}

}  // namespace

TEST(FindMicrocodeUpdate, AMatchInTheFirstVolumeEndsTheSearch) {
  testing_support::RunOnBootProcessor(Machine(), [](sim::Platform& platform) {
    VolumeImage first = BuildVolume({MicrocodeFile({Other(), Matching(4)})});
    VolumeImage second = BuildVolume({MicrocodeFile({Matching(9)})});
    Flash(platform, kFirstVolume, first);
    Flash(platform, kSecondVolume, second);
    EXPECT_EQ(FindMicrocodeUpdate(), At(platform, kFirstVolume + first.updates[0][1]));
  });
}

TEST(FindMicrocodeUpdate, SearchesTheSecondVolumeWhenTheFirstYieldsNothing) {
  const struct {
    const char* what;
    uint32_t offset, value;  // a word of the first volume overwritten; offset 0: no change
    bool matchInFirst;
  } cases[] = {
      {"no _FVH signature", 0x28, 0, true},
      {"no match", 0, 0, false},
      {"a length that would run past 4 GB", 0x20, 0x00650001, true},
      {"a length of all ones", 0x20, 0xFFFFFFFF, true},
      {"a length of 0", 0x20, 0, true},
  };
  for (const auto& c : cases) {
    testing_support::RunOnBootProcessor(Machine(), [&](sim::Platform& platform) {
      VolumeImage first = BuildVolume({MicrocodeFile({c.matchInFirst ? Matching() : Other()})});
      if (c.offset != 0) Put32(first.bytes, c.offset, c.value);
      VolumeImage second = BuildVolume({MicrocodeFile({Other(), Matching()})}, 0x40000);
      Flash(platform, kFirstVolume, first);
      Flash(platform, kSecondVolume, second);
      EXPECT_EQ(FindMicrocodeUpdate(), At(platform, kSecondVolume + second.updates[0][1])) << c.what;
      EXPECT_TRUE(platform.Faults().empty()) << c.what;
    });
  }
}

TEST(FindMicrocodeUpdate, AnswersForTheCallingProcessorAndIsNullWhenNoVolumeHasAMatch) {
  testing_support::RunOnBootProcessor(Machine(), [](sim::Platform& platform) {
    // The erased flash holds no volume at all.
    EXPECT_EQ(FindMicrocodeUpdate(), nullptr) << "erased flash";
    Flash(platform, kFirstVolume, BuildVolume({MicrocodeFile({{kSignature, 0xFF & ~kPlatformBit}})}));
    Flash(platform, kSecondVolume, BuildVolume({MicrocodeFile({{kSignature + 1, kPlatformBit}})}, 0x40000));
    EXPECT_EQ(FindMicrocodeUpdate(), nullptr) << "another platform bit, another stepping";
  });
}

TEST(IsMicrocodeRevisionNewer, ComparesSignedAndAlwaysTakesANegativeUpdateRevision) {
  const struct {
    int32_t update;
    uint32_t current;
    bool newer;
  } cases[] = {
      {7, 5, true},
      {5, 5, false},
      {3, 5, false},
      {1, 0, true},
      {0, 0, false},
      {0x7FFFFFFF, 0x7FFFFFFE, true},
      // A current revision with bit 31 set is negative: any update at or above 0 is newer.
      {0, 0xFFFFFFFE, true},
      {-1, 0, true},
      {-1, 5, true},
      {INT32_MIN, 0x7FFFFFFF, true},
      {-3, 0xFFFFFFFD, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsMicrocodeRevisionNewer(c.update, c.current) != 0, c.newer)
        << "update " << c.update << ", current 0x" << std::hex << c.current;
}
