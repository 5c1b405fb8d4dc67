// The microcode update from the firmware volumes into every core: whole
// boots on machines whose flash holds described updates, and the procedure
// and the simulated processor's update trigger on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "arch/access.h"
#include "entry/cpu_init_context.h"
#include "microcode/microcode_load.h"
#include "microcode/microcode_update.h"
#include "mp/mp_services.h"
#include "sim/flash/microcode_volume_builder.h"
#include "sim/machine/machine_json.h"
#include "sim/machine/presets.h"
#include "sim/platform/boot_runner.h"
#include "sim/report/report.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"

namespace {

// Boots machines with described updates in their flash and checks which cores write the update
// trigger, MSR 0x79, what revision they end up with and which PCI writes follow. Machine, Flash
// and Update assemble the JSON, Boot runs it once and demands a clean result, and CoreOf, Writers,
// Attempts and UncoreWrites read the record. Other tests skip the boot and call LoadMicrocodeOnCpu
// with a hand-made context, or write the trigger directly. Different revision numbers in one test
// tell which update a core took.
constexpr uint32_t kNoMicrocodeType = 0x40000002;
constexpr uint32_t kNoMicrocodeValue = 0x0001100D;
constexpr uint32_t kFirstVolume = 0xFF9B0000;
// Update addresses are compared with this base: below it the update came from the first volume, at
// or above it from the second.
constexpr uint32_t kSecondVolume = 0xFFFC0000;

// A machine of family 0x206A0, stepping 7, platform ID 1 (bit 0x02), with
// `cores` cores of `threads` threads, every core at revision 0 unless the
// fields say otherwise.
sim::MachineDescription Machine(uint32_t cores, uint32_t threads, const std::string& fields) {
  // The fields are whole JSON members without a leading comma. Platform ID 1 asks for flag bit 1
  // << 1 = 0x02, so an update with flags 0x02 serves this machine and one with 0x05 does not.
  return sim::ParseMachineDescription(R"({"name": "microcode", "signature": "0x206a7", "platformId": 1,
      "topology": {"coresPerPackage": )" + std::to_string(cores) + R"(, "threadsPerCore": )" +
                                      std::to_string(threads) + "}" + (fields.empty() ? "" : ", " + fields) + "}");
}

// Gives one complete "flash" member with the updates in the first volume, ready to be joined to
// other fields by ", ".
std::string Flash(const std::string& updates) {
  return R"("flash": {"0xff9b0000": {"microcode": [)" + updates + "]}}";
}

// Returns by value: the local reference points into the result, which ends here. Since cleanliness
// is checked in this place, tests that call it need not check it again.
sim::BootRecord Boot(const sim::MachineDescription& machine, uint32_t bootMode = 0) {
  sim::BootOptions options;
  options.bootModes = {bootMode};
  options.stuckAfter = std::chrono::milliseconds(20000);
  sim::SequenceResult result = sim::RunBootSequence(machine, options);
  EXPECT_EQ(result.boots.size(), 1u);
  const sim::BootRecord& boot = result.boots.at(0);
  EXPECT_EQ(boot.outcome, sim::BootOutcome::Completed) << boot.diagnosis;
  // Nothing here may make a boot unclean: a refused update is the
  // processor's business, not a fault.
  EXPECT_TRUE(boot.Clean()) << boot.diagnosis;
  return boot;
}

// The reference points into the boot passed in, so that record must outlive its use. An APIC ID
// that no core holds is a test failure; the first core is then returned so that the caller has
// something valid to read.
const sim::CoreMicrocode& CoreOf(const sim::BootRecord& boot, uint32_t apicId) {
  for (const auto& core : boot.microcode)
    if (std::find(core.apicIds.begin(), core.apicIds.end(), apicId) != core.apicIds.end()) return core;
  ADD_FAILURE() << "no core holds APIC ID " << apicId;
  return boot.microcode.at(0);
}

// The APIC IDs that wrote MSR 0x79, in the order of the writes.
std::vector<uint32_t> Writers(const sim::BootRecord& boot) {
  // The attempts are grouped by core, which loses the order across cores. With the sequence first
  // in the pair, sorting restores it. Refused attempts are listed as well.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const auto& core : boot.microcode)
    for (const auto& a : core.attempts) writes.emplace_back(a.sequence, a.apicId);
  std::sort(writes.begin(), writes.end());
  std::vector<uint32_t> ids;
  for (const auto& w : writes) ids.push_back(w.second);
  return ids;
}

// Counts writes of the trigger, not successful loads: a refused update adds one too.
size_t Attempts(const sim::BootRecord& boot) {
  size_t n = 0;
  for (const auto& core : boot.microcode) n += core.attempts.size();
  return n;
}

// The instance is left out of the match, so a repeated report would be counted whatever instance
// it carried.
size_t NoMicrocodeCodes(const sim::BootRecord& boot) {
  return std::count_if(boot.statusCodes.begin(), boot.statusCodes.end(), [](const sim::StatusCodeRecord& c) {
    return c.type == kNoMicrocodeType && c.value == kNoMicrocodeValue;
  });
}

// The writes of the uncore register (bus, device 11, function 0, offset 0x50).
std::vector<uint32_t> UncoreWrites(const sim::BootRecord& boot, uint32_t bus) {
  // Keeps the order of the writes. A write of another width at the same offset is not counted.
  std::vector<uint32_t> values;
  for (const auto& w : boot.pciWrites)
    if (w.bus == bus && w.device == 11 && w.function == 0 && w.offset == 0x50 && w.width == 4) values.push_back(w.value);
  return values;
}

// The arguments are placed inside JSON quotes, so they must be plain text such as 0x29 or 7. The
// last argument takes further members, such as patches to the built update.
std::string Update(const std::string& signature, const std::string& flags, const std::string& revision,
                   const std::string& more = "") {
  return R"({"signature": ")" + signature + R"(", "platformFlags": ")" + flags + R"(", "revision": ")" + revision +
         "\"" + (more.empty() ? "" : ", " + more) + "}";
}

}  // namespace

// ---------------------------------------------------------------------------
// The revision rule on a normal boot and on S3

TEST(MicrocodeRevision, ACoreAtRevision5KeepsItOnANormalBootThoughTheFlashHolds7) {
  // On a normal boot a core that already carries a nonzero revision is left alone, even by a newer
  // update. No missing-update code appears either, because the flash does hold one for the BSP.
  sim::BootRecord boot = Boot(Machine(2, 1, Flash(Update("0x206a7", "0x02", "7")) +
                                                R"(, "microcodeRevision": 5)"));
  EXPECT_EQ(CoreOf(boot, 1).revisionAtReset, 5u);
  EXPECT_EQ(CoreOf(boot, 1).revision, 5u);
  EXPECT_EQ(Attempts(boot), 0u);
  EXPECT_EQ(NoMicrocodeCodes(boot), 0u);
}

// The resume variable and mode 0x11 together switch to the other rule: the update is loaded when
// its revision is higher than the core's, here 7 over 5.
TEST(MicrocodeRevision, OnS3WithResumeDataRevision7IsLoadedOver5) {
  sim::BootRecord boot = Boot(Machine(2, 1, Flash(Update("0x206a7", "0x02", "7")) +
                                                R"(, "microcodeRevision": 5, "variables": {"CpuS3Resume": "0x00345000"})"),
                              0x11);
  const sim::CoreMicrocode& core = CoreOf(boot, 1);
  EXPECT_EQ(core.revision, 7u);
  ASSERT_EQ(core.attempts.size(), 1u);
  EXPECT_TRUE(core.attempts[0].loaded) << core.attempts[0].outcome;
  EXPECT_EQ(core.attempts[0].revisionBefore, 5u);
  // The BSP's core (processor 0) is never asked.
  EXPECT_EQ(CoreOf(boot, 0).revision, 5u);
  EXPECT_TRUE(CoreOf(boot, 0).attempts.empty());
}

// The comparison is strict. Revision 5 is the boundary and 4 lies below it; neither leads to a
// write of the trigger.
TEST(MicrocodeRevision, OnS3Revision5Or4IsNotLoadedOver5) {
  for (const char* revision : {"5", "4"}) {
    sim::BootRecord boot = Boot(Machine(2, 1, Flash(Update("0x206a7", "0x02", revision)) +
                                                  R"(, "microcodeRevision": 5, "variables": {"CpuS3Resume": "0x00345000"})"),
                                0x11);
    EXPECT_EQ(CoreOf(boot, 1).revision, 5u) << revision;
    EXPECT_EQ(Attempts(boot), 0u) << revision;
  }
}

// Mode 0x11 alone is not enough: without the variable, revision 7 is not loaded over 5.
TEST(MicrocodeRevision, OnS3WithoutResumeDataTheCoreIsLeftAloneAsOnANormalBoot) {
  sim::BootRecord boot = Boot(Machine(2, 1, Flash(Update("0x206a7", "0x02", "7")) + R"(, "microcodeRevision": 5)"), 0x11);
  EXPECT_EQ(CoreOf(boot, 1).revision, 5u);
  EXPECT_EQ(Attempts(boot), 0u);
}

// Revisions are signed 32-bit numbers, so 0x80000001 is negative. An ordinary signed comparison
// would put it below 0x7fffffff and skip it, which is why the S3 half uses that highest value.
TEST(MicrocodeRevision, ANegativeRevisionIsLoadedWhateverTheCoreCarries) {
  // Normal boot, a core without microcode; S3 with resume data, a core at
  // the highest positive revision.
  sim::BootRecord normal = Boot(Machine(2, 1, Flash(Update("0x206a7", "0x02", "0x80000001"))));
  EXPECT_EQ(CoreOf(normal, 1).revision, 0x80000001u);
  sim::BootRecord s3 = Boot(Machine(2, 1, Flash(Update("0x206a7", "0x02", "0x80000001")) +
                                              R"(, "microcodeRevision": "0x7fffffff", "variables": {"CpuS3Resume": "0x00345000"})"),
                            0x11);
  EXPECT_EQ(CoreOf(s3, 1).revision, 0x80000001u);
  ASSERT_EQ(CoreOf(s3, 1).attempts.size(), 1u);
  EXPECT_TRUE(CoreOf(s3, 1).attempts[0].loaded);
}

// ---------------------------------------------------------------------------
// Whose update an AP loads

TEST(MicrocodeIdentity, AnApOfAnotherSteppingSearchesTheFlashForItself) {
  // Core 1 shares the BSP's signature and takes 0x29, while core 2 is of stepping 6 and takes
  // 0x30. Both updates are in one volume, so their header addresses must differ as well.
  sim::BootRecord boot = Boot(Machine(3, 1, Flash(Update("0x206a7", "0x02", "0x29") + ", " + Update("0x206a6", "0x02", "0x30")) +
                                                R"(, "processorOverrides": [{"apicId": 2, "signature": "0x206a6"}])"));
  EXPECT_EQ(CoreOf(boot, 1).revision, 0x29u);
  EXPECT_EQ(CoreOf(boot, 2).revision, 0x30u);
  ASSERT_EQ(CoreOf(boot, 2).attempts.size(), 1u);
  EXPECT_NE(CoreOf(boot, 2).attempts[0].header, CoreOf(boot, 1).attempts.at(0).header);
}

// Both updates carry the AP's signature. The platform flags alone decide, and a search that looked
// just at signatures would stop at 0x29.
TEST(MicrocodeIdentity, AnApOfAnotherPlatformIdSearchesTheFlashForItself) {
  // Platform ID 2 is bit 0x04: only the second update serves it.
  sim::BootRecord boot = Boot(Machine(2, 1, Flash(Update("0x206a7", "0x02", "0x29") + ", " + Update("0x206a7", "0x04", "0x31")) +
                                                R"(, "processorOverrides": [{"apicId": 1, "platformId": 2}])"));
  EXPECT_EQ(CoreOf(boot, 1).revision, 0x31u);
}

// The BSP's update must not reach an AP of another stepping. The missing-update report belongs to
// the BSP's search, so the AP's failed one adds no code.
TEST(MicrocodeIdentity, AnApOfAnotherSteppingWithNoUpdateOfItsOwnLoadsNothing) {
  sim::BootRecord boot = Boot(Machine(2, 1, Flash(Update("0x206a7", "0x02", "0x29")) +
                                                R"(, "processorOverrides": [{"apicId": 1, "signature": "0x206a6"}])"));
  EXPECT_EQ(CoreOf(boot, 1).revision, 0u);
  EXPECT_EQ(Attempts(boot), 0u);
  EXPECT_EQ(NoMicrocodeCodes(boot), 0u);  // the BSP found its own
}

// The procedure run by hand on an AP with a context of the test's making.
class MicrocodeOnOneAp : public ::testing::Test {
 protected:
  // An update serving the AP, laid into the flash outside any volume: no
  // search finds it there, so an AP that loads it took it from the context.
  static constexpr uint32_t kPrivateUpdate = 0xFF900000;

  // Runs the load procedure on processor 1 of two, and keeps the core records for the test to
  // read. The signature and platform ID are what the context claims about the BSP; the AP itself
  // is of signature 0x206A7 and platform ID 1.
  void RunOnAp(const std::string& fields, bool givePrivateUpdate, UINT32 bspSignature, UINT32 bspPlatformId) {
    testing_support::WithNumberedProcessors(Machine(2, 1, fields), [&](testing_support::MpRun& run) {
      // Revision 0x44 occurs in no flash volume of these tests, so a core that ends up with it
      // took the private update.
      sim::VolumeImage volume = sim::BuildVolume({sim::MicrocodeFile({{0x206A7, 0x02, 0x44}})});
      const uint32_t at = volume.updates.at(0).at(0);
      // Cuts one update out of the volume image: 48 bytes of header and 0x100 of data, 304 bytes
      // from the offset of the first file's first update.
      const std::vector<uint8_t> update(volume.bytes.begin() + at, volume.bytes.begin() + at + 48 + 0x100);
      ASSERT_TRUE(run.platform.Memory().ProgramFlash(kPrivateUpdate, update));
      CPU_INIT_CONTEXT context = {};
      context.BspSignature = bspSignature;
      context.BspPlatformId = bspPlatformId;
      context.MicrocodeUpdate = givePrivateUpdate
                                    ? static_cast<MICROCODE_UPDATE_HEADER*>(MapPhysical(kPrivateUpdate, update.size()))
                                    : nullptr;
      // Pass 0 lets a first thread load; the values 1 and 2 are tried in the sibling test below.
      context.MicrocodeSiblingPass = 0;
      // The procedure gets the context as a 32-bit address. The structure is a local of this
      // lambda and must stay in place until the call is done.
      ASSERT_NE(MpRunOnCpu(run.context, 1, kTrue, LoadMicrocodeOnCpu, PointerToU32(&context)), kFalse);
      // Copied into the fixture because the platform is reachable only inside this callback.
      cores = run.platform.Microcode().Cores();
    });
  }

  std::vector<sim::CoreMicrocode> cores;
};

// When signature and platform ID both equal the BSP's, the AP takes the pointer from the context.
// The flash volume offers 0x29, and the result 0x44 shows that it was not used.
TEST_F(MicrocodeOnOneAp, WithTheBspsIdentityItLoadsTheBspsUpdateUnsearched) {
  RunOnAp(Flash(Update("0x206a7", "0x02", "0x29")), true, 0x206A7, 1);
  ASSERT_EQ(cores.size(), 2u);
  ASSERT_EQ(cores[1].attempts.size(), 1u);
  EXPECT_EQ(cores[1].attempts[0].header, kPrivateUpdate);
  EXPECT_EQ(cores[1].revision, 0x44u);
}

// A null pointer with a matching identity means that the BSP's search found nothing. The AP
// accepts that answer instead of searching again, although an update in the flash would serve it.
TEST_F(MicrocodeOnOneAp, WithTheBspsIdentityAndNoBspUpdateItLoadsNothingThoughTheFlashHoldsOne) {
  RunOnAp(Flash(Update("0x206a7", "0x02", "0x29")), false, 0x206A7, 1);
  ASSERT_EQ(cores.size(), 2u);
  EXPECT_TRUE(cores[1].attempts.empty());
  EXPECT_EQ(cores[1].revision, 0u);
}

TEST_F(MicrocodeOnOneAp, OfAnotherIdentityThanTheBspsItSearchesAndIgnoresTheBspsUpdate) {
  // The context says the BSP is of stepping 6: the AP (stepping 7) searches.
  RunOnAp(Flash(Update("0x206a7", "0x02", "0x29")), true, 0x206A6, 1);
  ASSERT_EQ(cores[1].attempts.size(), 1u);
  // The private update lies at 0xFF900000, below the first volume, so this bound rules it out.
  EXPECT_GE(cores[1].attempts[0].header, kFirstVolume);
  EXPECT_EQ(cores[1].revision, 0x29u);
  // Another platform ID in the context does the same.
  RunOnAp(Flash(Update("0x206a7", "0x02", "0x29")), true, 0x206A7, 0);
  // The signature matches this time and the platform ID, 0 against 1, is the sole difference: one
  // mismatch is enough to make the AP search.
  EXPECT_EQ(cores[1].revision, 0x29u);
}

// With two threads to a core, processors 2 and 3 are the first and second thread of core 1. Number
// 2 must do nothing in passes 1 and 2, and number 3 must load in pass 1.
TEST_F(MicrocodeOnOneAp, TheSiblingPassActsOnTheOtherThreadsOnly) {
  testing_support::WithNumberedProcessors(Machine(2, 2, Flash(Update("0x206a7", "0x02", "0x29"))),
                                          [&](testing_support::MpRun& run) {
    CPU_INIT_CONTEXT context = {};
    context.BspSignature = 0;  // no processor's: every one searches for itself
    for (UINT8 pass : {UINT8{1}, UINT8{2}}) {
      context.MicrocodeSiblingPass = pass;
      MpRunOnCpu(run.context, 2, kTrue, LoadMicrocodeOnCpu, PointerToU32(&context));  // a first thread
    }
    // Checked before the sibling runs, because both threads share one core record and a later load
    // would hide an earlier one.
    EXPECT_TRUE(run.platform.Microcode().Cores().at(1).attempts.empty());
    // The loop left the pass at 2, so it is set back for the sibling.
    context.MicrocodeSiblingPass = 1;
    MpRunOnCpu(run.context, 3, kTrue, LoadMicrocodeOnCpu, PointerToU32(&context));  // its sibling
    const auto core = run.platform.Microcode().Cores().at(1);
    ASSERT_EQ(core.attempts.size(), 1u);
    EXPECT_EQ(core.attempts[0].apicId, 3u);
  });
}

// ---------------------------------------------------------------------------
// The two volumes

TEST(MicrocodeVolumes, AFirstVolumeWithoutItsSignatureGivesWayToTheSecond) {
  // The patch zeroes the four bytes at offset 0x28, where a firmware volume header has its
  // signature. The update inside still fits the processor, so the result 0x31 shows that the whole
  // volume was passed over.
  sim::BootRecord boot = Boot(Machine(2, 1, R"("flash": {
      "0xff9b0000": {"microcode": [)" + Update("0x206a7", "0x02", "0x29") + R"(], "patches": {"0x28": "00000000"}},
      "0xfffc0000": {"microcode": [)" + Update("0x206a7", "0x02", "0x31") + R"(]}})"));
  EXPECT_EQ(NoMicrocodeCodes(boot), 0u);
  const sim::CoreMicrocode& core = CoreOf(boot, 1);
  ASSERT_EQ(core.attempts.size(), 1u);
  EXPECT_GE(core.attempts[0].header, kSecondVolume);
  EXPECT_EQ(core.revision, 0x31u);
}

// The update with header version 2 ends the walk of the first volume. The matching 0x29 behind it
// is therefore not reached, and the search goes on with the second volume.
TEST(MicrocodeVolumes, AFirstVolumeWhoseWalkStopsGivesWayToTheSecond) {
  sim::BootRecord boot = Boot(Machine(2, 1, R"("flash": {
      "0xff9b0000": {"microcode": [)" + Update("0x206a6", "0x02", "0x29", R"("headerVersion": 2)") + ", " +
                                              Update("0x206a7", "0x02", "0x29") + R"(]},
      "0xfffc0000": {"microcode": [)" + Update("0x206a7", "0x02", "0x31") + R"(]}})"));
  EXPECT_EQ(CoreOf(boot, 1).revision, 0x31u);
}

// The second volume holds a higher revision, 0x31, but the search does not compare volumes: the
// first match wins.
TEST(MicrocodeVolumes, AMatchInTheFirstVolumeEndsTheSearch) {
  sim::BootRecord boot = Boot(Machine(2, 1, R"("flash": {
      "0xff9b0000": {"microcode": [)" + Update("0x206a7", "0x02", "0x29") + R"(]},
      "0xfffc0000": {"microcode": [)" + Update("0x206a7", "0x02", "0x31") + R"(]}})"));
  EXPECT_EQ(CoreOf(boot, 1).revision, 0x29u);
  EXPECT_LT(CoreOf(boot, 1).attempts.at(0).header, kSecondVolume);
}

// Writes a built volume and a board description to a temporary directory. The description names
// the volume by its bare file name, so it has to be resolved next to the JSON file.
TEST(MicrocodeVolumes, AVolumeFileOnDiskIsLaidIntoTheFlash) {
  const std::string dir = ::testing::TempDir() + "microcode-volume-file";
  std::filesystem::create_directories(dir);
  // The unrelated file comes first, so the walk has to step over it. The update is then in the
  // second file, which is why the expected address below uses updates.at(1).
  sim::VolumeImage volume = sim::BuildVolume({sim::OtherFile(0x40), sim::MicrocodeFile({{0x206A7, 0x02, 0x52}})});
  {
    // The braces end the stream's life before the boot, so that the bytes are written and the file
    // closed when it is read.
    std::ofstream out(dir + "/second.fv", std::ios::binary);
    out.write(reinterpret_cast<const char*>(volume.bytes.data()), static_cast<std::streamsize>(volume.bytes.size()));
  }
  {
    std::ofstream out(dir + "/board.json");
    out << R"({"signature": "0x206a7", "platformId": 1, "topology": {"coresPerPackage": 2},
               "flash": {"0xff9b0000": null, "0xfffc0000": {"file": "second.fv"}}})";
  }
  sim::BootRecord boot = Boot(sim::LoadMachineFile(dir + "/board.json"));
  const sim::CoreMicrocode& core = CoreOf(boot, 1);
  ASSERT_EQ(core.attempts.size(), 1u);
  // The offset in the image plus the volume base is the address the processor must have been
  // given: the file was placed unchanged at 0xFFFC0000.
  EXPECT_EQ(core.attempts[0].header, kSecondVolume + volume.updates.at(1).at(0));
  EXPECT_EQ(core.revision, 0x52u);
}

// ---------------------------------------------------------------------------
// Which processors LoadMicrocodeOnAllCores visits

TEST(MicrocodeOnAllCores, WithSmtTheFirstThreadOfEveryCoreButTheFirstLoadsOnce) {
  // Four cores of two threads have the APIC IDs 0 to 7. Processors are visited in steps of two
  // from 2 on, giving 2, 4 and 6; the first core is left out and stays at revision 0.
  sim::BootRecord boot = Boot(Machine(4, 2, Flash(Update("0x206a7", "0x02", "0x29"))));
  EXPECT_EQ(Writers(boot), (std::vector<uint32_t>{2, 4, 6}));
  for (uint32_t apicId : {2u, 4u, 6u}) {
    EXPECT_EQ(CoreOf(boot, apicId).attempts.size(), 1u) << apicId;
    EXPECT_EQ(CoreOf(boot, apicId).revision, 0x29u) << apicId;
  }
  // The sibling shares its core's microcode: it reads the loaded revision.
  EXPECT_EQ(CoreOf(boot, 3).revision, 0x29u);
  EXPECT_EQ(CoreOf(boot, 0).revision, 0u);
}

// With one thread to a core the step is one, so 1, 2 and 3 load.
TEST(MicrocodeOnAllCores, WithoutSmtEveryProcessorButTheFirstLoadsOnce) {
  sim::BootRecord boot = Boot(Machine(4, 1, Flash(Update("0x206a7", "0x02", "0x29"))));
  EXPECT_EQ(Writers(boot), (std::vector<uint32_t>{1, 2, 3}));
}

// Packages make no difference to the visiting order. APIC ID 4 is the first core of the second
// package and loads like the others, since just the very first core of the machine is left out.
TEST(MicrocodeOnAllCores, TwoPackagesWithSmtAreVisitedCoreByCore) {
  sim::BootRecord boot = Boot(sim::ParseMachineDescription(R"({"signature": "0x206a7", "platformId": 1,
      "topology": {"packages": 2, "coresPerPackage": 2, "threadsPerCore": 2}, )" +
                                                          Flash(Update("0x206a7", "0x02", "0x29")) + "}"));
  EXPECT_EQ(Writers(boot), (std::vector<uint32_t>{2, 4, 6}));
}

// Neither machine has a second core: with one thread there is no other processor, and with two the
// other one is a sibling of the first.
TEST(MicrocodeOnAllCores, OneProcessorOrTwoSmtThreadsAskNobody) {
  EXPECT_EQ(Attempts(Boot(Machine(1, 1, Flash(Update("0x206a7", "0x02", "0x29"))))), 0u);
  EXPECT_EQ(Attempts(Boot(Machine(1, 2, Flash(Update("0x206a7", "0x02", "0x29"))))), 0u);
}

TEST(MicrocodeOnAllCores, ABspOnAnotherProcessorIsAskedWhenItsNumberComesUp) {
  // The firmware starts on APIC ID 1 (number 1 without SMT): it loads into
  // its own core when number 1 comes up, and core 0 is left as it was.
  sim::BootRecord switched = Boot(sim::ParseMachineDescription(R"({"signature": "0x206a7", "platformId": 1,
      "topology": {"coresPerPackage": 3, "bspApicId": 1}, )" + Flash(Update("0x206a7", "0x02", "0x29")) + "}"));
  // What is skipped is processor number 0, not the BSP. Here that leaves out a core which is not
  // the BSP's.
  EXPECT_EQ(Writers(switched), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(CoreOf(switched, 0).revision, 0u);
}

// ---------------------------------------------------------------------------
// The uncore writes after a load

TEST(MicrocodeUncore, BothRegistersHaveBit0ClearedAfterEveryLoad) {
  // Three APs load, so three read-modify-write rounds are expected. On bus 0xFF the first turns
  // 0x5 into 0x4 and the later ones find 0x4 and write it again. On bus 0x7F the all-ones read
  // gives 0xFFFFFFFE each time.
  sim::BootRecord boot = Boot(Machine(4, 1, Flash(Update("0x206a7", "0x02", "0x29")) +
                                                R"(, "pci": [{"bus": "0xff", "device": 11, "function": 0, "offset": "0x50", "value": "0x5"}])"));
  ASSERT_EQ(Attempts(boot), 3u);
  // A read, bit 0 cleared, a write: bus 0xFF holds 0x5, bus 0x7F has no such
  // function and reads all ones.
  EXPECT_EQ(UncoreWrites(boot, 0xFF), (std::vector<uint32_t>{0x4, 0x4, 0x4}));
  EXPECT_EQ(UncoreWrites(boot, 0x7F), (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE}));
  // Bus 0xFF first, then bus 0x7F, after each load.
  std::vector<uint32_t> order;
  // Takes both buses from the log in one list; the per-bus lists above cannot show how their
  // writes interleave.
  for (const auto& w : boot.pciWrites)
    if (w.device == 11 && w.offset == 0x50) order.push_back(w.bus);
  EXPECT_EQ(order, (std::vector<uint32_t>{0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F}));
}

// With a second package its uncore answers on bus 0x7F: the read gives the
// register, so the write is the register with bit 0 cleared, on both buses.
TEST(MicrocodeUncore, TheSecondPackagesRegisterIsOnBus0x7F) {
  // One core in each package makes two processors and a single load, done by the AP. Its writes go
  // to both buses: 0x5 becomes 0x4 and 0x9 becomes 0x8.
  sim::BootRecord boot = Boot(sim::ParseMachineDescription(R"({"signature": "0x206a7", "platformId": 1,
      "topology": {"packages": 2, "coresPerPackage": 1}, )" + Flash(Update("0x206a7", "0x02", "0x29")) + R"(,
      "pci": [{"bus": "0xff", "device": 11, "function": 0, "offset": "0x50", "value": "0x5"},
              {"bus": "0x7f", "device": 11, "function": 0, "offset": "0x50", "value": "0x9"}]})"));
  ASSERT_EQ(Attempts(boot), 1u);
  EXPECT_EQ(UncoreWrites(boot, 0xFF), (std::vector<uint32_t>{0x4}));
  EXPECT_EQ(UncoreWrites(boot, 0x7F), (std::vector<uint32_t>{0x8}));
}

// The uncore writes follow a write of the trigger and not the visit of a processor: all four
// processors carry revision 3, so nothing is written.
TEST(MicrocodeUncore, NoLoadNoUncoreWrite) {
  // Every AP already carries a revision on a normal boot.
  sim::BootRecord boot = Boot(Machine(4, 1, Flash(Update("0x206a7", "0x02", "0x29")) + R"(, "microcodeRevision": 3)"));
  EXPECT_EQ(Attempts(boot), 0u);
  EXPECT_TRUE(UncoreWrites(boot, 0xFF).empty());
  EXPECT_TRUE(UncoreWrites(boot, 0x7F).empty());
}

// A nonzero revision keeps core 2 from loading on a normal boot, while its neighbours 1 and 3
// still load.
TEST(MicrocodeUncore, OnlyTheCoresThatLoadWriteThem) {
  // Core 2 already carries revision 3: two loads, two writes of each.
  sim::BootRecord boot = Boot(Machine(4, 1, Flash(Update("0x206a7", "0x02", "0x29")) +
                                                R"(, "processorOverrides": [{"apicId": 2, "microcodeRevision": 3}])"));
  EXPECT_EQ(Writers(boot), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(UncoreWrites(boot, 0xFF).size(), 2u);
  EXPECT_EQ(UncoreWrites(boot, 0x7F).size(), 2u);
}

// ---------------------------------------------------------------------------
// No update for the BSP

TEST(MicrocodeMissing, TheCodeIsReportedOnceAndTheBootGoesOn) {
  // Three ways to have no update for the BSP: no described flash, an update of another stepping,
  // and one whose flags 0x05 lack the bit 0x02. Eight processors are present, yet the code must
  // appear once, not once for each of them.
  for (const std::string& fields : {std::string(), Flash(Update("0x206a6", "0x02", "0x29")),
                                    Flash(Update("0x206a7", "0x05", "0x29"))}) {
    sim::BootRecord boot = Boot(Machine(4, 2, fields));
    EXPECT_EQ(NoMicrocodeCodes(boot), 1u) << fields;
    EXPECT_EQ(Attempts(boot), 0u) << fields;
    EXPECT_TRUE(boot.Clean());
  }
}

// Pins down what the preset is for: should its flash ever gain a matching update, this test fails.
TEST(MicrocodeMissing, ThePresetThatShowsItReportsItOnceAndLoadsNothing) {
  sim::BootRecord boot = Boot(sim::LoadPreset("sig-206a7-1p4c2t-no-update"));
  EXPECT_EQ(NoMicrocodeCodes(boot), 1u);
  EXPECT_EQ(Attempts(boot), 0u);
}

// The counterpart of the cases above: with a matching signature and flag the code must stay away.
TEST(MicrocodeMissing, AFoundUpdateReportsNothing) {
  EXPECT_EQ(NoMicrocodeCodes(Boot(Machine(4, 2, Flash(Update("0x206a7", "0x02", "0x29"))))), 0u);
}

// ---------------------------------------------------------------------------
// The simulated processor's update trigger

TEST(MicrocodeTrigger, AnUpdateWithABadChecksumIsRefusedAndRecorded) {
  // The module checks no checksum: it writes the trigger, the processor refuses.
  sim::BootRecord boot = Boot(Machine(2, 1, Flash(Update("0x206a7", "0x02", "0x29", R"("patches": {"0x10": "01000000"})"))));
  const sim::CoreMicrocode& core = CoreOf(boot, 1);
  ASSERT_EQ(core.attempts.size(), 1u);
  EXPECT_FALSE(core.attempts[0].loaded);
  EXPECT_NE(core.attempts[0].outcome.find("checksum"), std::string::npos) << core.attempts[0].outcome;
  EXPECT_EQ(core.revision, 0u);
  // It was still a write of the trigger: the uncore writes follow.
  EXPECT_EQ(UncoreWrites(boot, 0xFF).size(), 1u);
}

// Lays prepared updates into the flash and writes the trigger by hand, so the processor's own
// checks are tested without the module's search. The attempts are recorded in the order of the
// cases, which lets the loop below pair them by index.
TEST(MicrocodeTrigger, WritesThatAreNoUpdateForTheProcessorAreRefusedAndRecorded) {
  sim::MachineDescription machine = Machine(1, 1, "");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    struct Case {
      const char* what;
      sim::MicrocodeUpdate update;
      const char* reason;
    };
    sim::MicrocodeUpdate wrongBit{0x206A7, 0x05, 0x30};
    sim::MicrocodeUpdate wrongSignature{0x206A6, 0x02, 0x30};
    sim::MicrocodeUpdate badVersion{0x206A7, 0x02, 0x30};
    badVersion.headerVersion = 2;
    sim::MicrocodeUpdate badExtendedChecksum{0x206A6, 0x02, 0x30};
    // The main header is of stepping 6 and the extended entry alone fits the processor, so its
    // checksum comes to matter.
    badExtendedChecksum.extended = {{0x206A7, 0x02}};
    // The offset skips the 48-byte header, 0x100 bytes of data, the 20-byte extended table header
    // and the entry's signature and flags, 4 bytes each: 332 in all.
    badExtendedChecksum.patches = {{48 + 0x100 + 20 + 8, {1, 0, 0, 0}}};  // the entry's checksum
    sim::MicrocodeUpdate byExtendedTable{0x206A6, 0x02, 0x33};
    // The first entry fits no processor here and the second does, so the processor has to look
    // past the first. Its revision 0x33 differs from the 0x30 of the others.
    byExtendedTable.extended = {{0x106A5, 0xFF}, {0x206A7, 0x02}};
    const std::vector<Case> cases = {{"wrong platform bit", wrongBit, "not for this processor"},
                                     {"wrong signature", wrongSignature, "not for this processor"},
                                     {"header version 2", badVersion, "header version"},
                                     {"extended entry checksum", badExtendedChecksum, "checksum"},
                                     {"matching extended entry", byExtendedTable, ""}};
    // Each update gets an address of its own, 0x1000 apart, outside the volumes.
    uint32_t at = 0xFF900000;
    for (const Case& c : cases) {
      sim::VolumeImage v = sim::BuildVolume({sim::MicrocodeFile({c.update})});
      const uint32_t offset = v.updates.at(0).at(0);
      // 0x200 bytes cover the longest update: 48 + 256 + 20 + 2 * 12 = 348. What follows it in the
      // image is copied too and does no harm to the comparison.
      ASSERT_TRUE(platform.Memory().ProgramFlash(at, std::vector<uint8_t>(v.bytes.begin() + offset, v.bytes.begin() + offset + 0x200)));
      // The trigger takes the address of the update data, which begins 48 bytes after the header.
      WriteMsr64(0x79, at + 48);
      at += 0x1000;
    }
    WriteMsr64(0x79, 0x1000000000ull);  // above 4 GB
    WriteMsr64(0x79, 0x20000000);       // no memory there
    const sim::CoreMicrocode core = platform.Microcode().Cores().at(0);
    // The five cases and the two bad addresses each leave a record, refused or not. The check is
    // fatal because the records are indexed next.
    ASSERT_EQ(core.attempts.size(), cases.size() + 2);
    for (size_t i = 0; i < cases.size(); ++i) {
      const bool shouldLoad = std::string(cases[i].reason).empty();
      EXPECT_EQ(core.attempts[i].loaded, shouldLoad) << cases[i].what << ": " << core.attempts[i].outcome;
      if (!shouldLoad) {
        EXPECT_NE(core.attempts[i].outcome.find(cases[i].reason), std::string::npos) << core.attempts[i].outcome;
      }
    }
    EXPECT_FALSE(core.attempts[cases.size()].loaded);
    EXPECT_FALSE(core.attempts[cases.size() + 1].loaded);
    // The one load came from the extended table. The two failing writes after it must leave the
    // revision as it was.
    EXPECT_EQ(core.revision, 0x33u);
    // MSR 0x8B bits 63:32 read what was loaded.
    EXPECT_EQ(ReadMsr64(0x8B) >> 32, 0x33u);
    // The trigger holds nothing: it is no MSR written in the report.
    EXPECT_EQ(platform.Msrs().WrittenBy(0).count(0x79), 0u);
  });
}

TEST(MicrocodeTrigger, SmtSiblingsShareTheirCoresMicrocode) {
  // Both threads start at revision 7. The write comes from thread 0, and the revision of processor
  // 1 is then asked for separately to show that the change reaches it.
  testing_support::RunOnBootProcessor(Machine(1, 2, Flash(Update("0x206a7", "0x02", "0x29")) + R"(, "microcodeRevision": 7)"),
                                      [](sim::Platform& platform) {
    EXPECT_EQ(ReadMsr64(0x8B) >> 32, 7u);
    // The volume header takes 0x48 bytes, the file header 24 and the update header 48, so the data
    // is at 0xFF9B0000 + 0x90 = 0xFF9B0090.
    WriteMsr64(0x79, kFirstVolume + 0x48 + 24 + 48);  // the first update of the volume's first file
    ASSERT_EQ(platform.Microcode().Cores().size(), 1u);
    EXPECT_EQ(platform.Microcode().Cores().at(0).revision, 0x29u);
    EXPECT_EQ(platform.Microcode().Revision(1), 0x29u);
  });
}

// The S3 resume of this preset does lead to a write of the trigger. The attempt is recorded with
// its reason, and the core stays at the revision 1 it had.
TEST(MicrocodeTrigger, AMachineWhoseTriggerDropsWritesLoadsNothing) {
  // As QEMU's processors do: the twin presets say so with writableMask 0.
  sim::BootRecord boot = Boot(sim::LoadPreset("sig-206a1-1p2c1t"), 0x11);
  const sim::CoreMicrocode& core = CoreOf(boot, 1);
  ASSERT_EQ(core.attempts.size(), 1u);
  EXPECT_FALSE(core.attempts[0].loaded);
  EXPECT_NE(core.attempts[0].outcome.find("drops writes"), std::string::npos);
  EXPECT_EQ(core.revision, 1u);
}

// ---------------------------------------------------------------------------
// The report

TEST(MicrocodeReport, ListsEveryCoreWithItsRevisionsAndLoads) {
  // The preset has four cores of two threads. Core 0 carries 0x14 from the start and loads
  // nothing; the other three go from 0 to the 0x29 in the flash.
  sim::MachineDescription machine = sim::LoadPreset("sig-206a7-1p4c2t");
  sim::BootOptions options;
  options.bootModes = {0};
  sim::SequenceResult result = sim::RunBootSequence(machine, options);
  nlohmann::json report = sim::BuildJsonReport(result);
  const nlohmann::json& cores = report["boots"][0]["microcode"];
  ASSERT_EQ(cores.size(), 4u);
  EXPECT_EQ(cores[0]["apicIds"], nlohmann::json::array({"0x0", "0x1"}));
  EXPECT_EQ(cores[0]["revisionBefore"], "0x14");
  EXPECT_EQ(cores[0]["revisionAfter"], "0x14");
  EXPECT_TRUE(cores[0]["loads"].empty());
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(cores[i]["revisionBefore"], "0x0");
    EXPECT_EQ(cores[i]["revisionAfter"], "0x29");
    ASSERT_EQ(cores[i]["loads"].size(), 1u);
    EXPECT_EQ(cores[i]["loads"][0]["outcome"], "loaded");
    // The first thread of core i has APIC ID 2 * i, so the loads of cores 1 to 3 name 2, 4 and 6.
    EXPECT_EQ(cores[i]["loads"][0]["apicId"], sim::HexString(2 * i));
  }
  EXPECT_EQ(report["machine"]["flashVolumes"][0]["base"], "0xff9b0000");
  // The text is rendered from the JSON report and not from the result, so a field missing there
  // could not appear here.
  const std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("package 0x0 core 0x1 (APIC ID 0x2 0x3): 0x0 -> 0x29"), std::string::npos) << text;
  // The two addresses differ by 0x30: the line shows the data address that was written and the
  // header address 48 bytes before it.
  EXPECT_NE(text.find("APIC ID 0x2 wrote 0xff9b0090 (update revision 0x29 at 0xff9b0060): loaded"), std::string::npos);
}
