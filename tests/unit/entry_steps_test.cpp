// The pieces of the entry sequence that stand alone: the halting S3
// exception table, the CpuS3Resume read and the entry's Setup copy.
#include <gtest/gtest.h>

#include <cstring>

#include "entry/entry_steps.h"
#include "platform/module_guids.h"
#include "tests/support/sim_fixture.h"

namespace {

// LocatePpi hands back an untyped pointer, so it is received as void* and cast afterwards. The
// lookup goes through the services of the running machine, so this may be called only inside
// RunOnBootProcessor.
const EFI_PEI_READ_ONLY_VARIABLE_PPI* VariablePpi(sim::Platform& platform) {
  void* ppi = nullptr;
  const EFI_PEI_SERVICES** services = platform.Pei().ServicesPointer();
  (*services)->LocatePpi(services, &gPeiReadOnlyVariablePpiGuid, 0, nullptr, &ppi);
  return static_cast<const EFI_PEI_READ_ONLY_VARIABLE_PPI*>(ppi);
}

}  // namespace

// The test follows the table as the processor would: from the descriptor to the gates, and from
// each gate to the code it points at.
TEST(S3ExceptionIdt, EveryGateLeadsToAStubThatHaltsWithItsVector) {
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine(), [](sim::Platform& platform) {
    const EFI_PEI_SERVICES** services = platform.Pei().ServicesPointer();
    void* idtr = nullptr;
    InstallS3ExceptionIdt(services, &idtr);
    ASSERT_NE(idtr, nullptr);
    uint16_t limit;
    uint32_t base;
    // The descriptor is a 2-byte limit followed at once by a 4-byte base. The base is therefore
    // not aligned, and memcpy reads it without assuming alignment.
    std::memcpy(&limit, idtr, 2);
    std::memcpy(&base, static_cast<uint8_t*>(idtr) + 2, 4);
    // The limit is the offset of the last valid byte: 19 gates of 8 bytes take 0x98 bytes, so it
    // is 0x97.
    EXPECT_EQ(limit, 0x97);
    // The word before the gates holds the PEI services pointer.
    uint32_t servicesWord;
    // PEI code on IA-32 finds the services table through the word just below the IDT base. A new
    // table without that word would break the lookup once it is loaded.
    std::memcpy(&servicesWord, reinterpret_cast<void*>(base - 4), 4);
    EXPECT_EQ(servicesWord, PointerToU32(services));
    for (uint32_t v = 0; v < 19; ++v) {
      const uint8_t* gate = reinterpret_cast<const uint8_t*>(base) + v * 8;
      // A gate splits the handler's address: the low half is in its first word and the high half
      // in its last, with selector and attributes between them.
      uint16_t low, selector, attributes, high;
      std::memcpy(&low, gate, 2);
      std::memcpy(&selector, gate + 2, 2);
      std::memcpy(&attributes, gate + 4, 2);
      std::memcpy(&high, gate + 6, 2);
      EXPECT_EQ(selector, 0x10) << "vector " << v;  // the code segment in force
      // On x86 this marks a present 32-bit interrupt gate of privilege level 0.
      EXPECT_EQ(attributes, 0x8E00) << "vector " << v;
      const uint8_t* stub = reinterpret_cast<const uint8_t*>(uint32_t{high} << 16 | low);
      // The stubs differ only in their second byte, which is the vector number, so a gate that
      // pointed at another vector's stub would fail the comparison.
      const uint8_t expected[6] = {0xB0, static_cast<uint8_t>(v), 0xFA, 0xF4, 0xEB, 0xFC};
      EXPECT_EQ(std::memcmp(stub, expected, 6), 0) << "vector " << v;
    }
  });
}

TEST(S3ExceptionIdt, AFailedAllocationLeavesNoDescriptorAndIsReported) {
  auto machine = testing_support::OneProcessorMachine(
      "0x206a7", R"("serviceFailures": [{"service": "AllocatePool", "after": 1}])");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    void* idtr = nullptr;
    InstallS3ExceptionIdt(platform.Pei().ServicesPointer(), &idtr);
    // The pointer was null before the call and has to stay so, which lets a caller recognise the
    // failure without a returned status.
    EXPECT_EQ(idtr, nullptr);
    auto codes = platform.Pei().StatusCodes();
    // This has to be a fatal assertion, because the next lines index the list.
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].value, 0x03038009u);
    EXPECT_EQ(codes[0].instance, 3u);
  });
}

TEST(CpuS3ResumeVariable, ReadsTheStoredAddress) {
  auto machine = testing_support::OneProcessorMachine("0x206a7", R"("variables": {"CpuS3Resume": "0x12345678"})");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    EXPECT_EQ(ReadCpuS3ResumeVariable(platform.Pei().ServicesPointer(), VariablePpi(platform)), 0x12345678u);
    // A successful read reports nothing, so a status code always points to one of the failures
    // tested below.
    EXPECT_TRUE(platform.Pei().StatusCodes().empty());
  });
}

TEST(CpuS3ResumeVariable, AMissingVariableOrServiceGivesZeroAndIsReported) {
  auto machine = testing_support::OneProcessorMachine();
  machine.cpuS3Resume.reset();
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    EXPECT_EQ(ReadCpuS3ResumeVariable(platform.Pei().ServicesPointer(), VariablePpi(platform)), 0u);
    // The variable is still missing, but with a null service the read ends before it could be
    // looked up. Both ways answer 0, and each adds its own status code, which makes the two
    // expected below.
    EXPECT_EQ(ReadCpuS3ResumeVariable(platform.Pei().ServicesPointer(), nullptr), 0u);
    auto codes = platform.Pei().StatusCodes();
    ASSERT_EQ(codes.size(), 2u);
    for (const auto& c : codes) {
      EXPECT_EQ(c.type, 0x80000002u);
      EXPECT_EQ(c.value, 0x03038008u);
    }
  });
}

// Only 5 of the 0x90D bytes are stored. The copy still has its full size, so offsets 5 to 0x90C
// must read as zero and not as leftover memory.
TEST(SetupCopy, AShortStoredVariableReadsZerosPastItsEnd) {
  auto machine = testing_support::OneProcessorMachine("0x206a7", R"("variables": {"Setup": {"bytes": "0102030405"}})");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    UINT8* copy = CopySetupVariable(platform.Pei().ServicesPointer(), VariablePpi(platform));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[0], 1);
    EXPECT_EQ(copy[4], 5);
    // The fatal assertion stops at the first wrong offset instead of reporting up to 2312 of them.
    for (int i = 5; i < 0x90D; ++i) ASSERT_EQ(copy[i], 0) << "offset " << i;
  });
}

TEST(SetupCopy, AMissingVariableOrServiceGivesAllZeros) {
  auto machine = testing_support::OneProcessorMachine("0x206a7", R"("variables": {"Setup": null})");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    // The cast gives both list elements the same type, which the deduction of the braced list
    // requires. The first round has a service but no variable, the second has no service.
    for (const EFI_PEI_READ_ONLY_VARIABLE_PPI* ppi : {VariablePpi(platform), static_cast<const EFI_PEI_READ_ONLY_VARIABLE_PPI*>(nullptr)}) {
      UINT8* copy = CopySetupVariable(platform.Pei().ServicesPointer(), ppi);
      // A buffer is returned even when nothing could be read, so missing settings reach the caller
      // as zeros and not as a null pointer.
      ASSERT_NE(copy, nullptr);
      for (int i = 0; i < 0x90D; ++i) ASSERT_EQ(copy[i], 0) << "offset " << i;
    }
  });
}
