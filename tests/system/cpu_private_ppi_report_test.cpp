// The CPU_PRIVATE_PPI entry of the report as the foundation's PPI database
// gives it: a PPI installed through InstallPpi is found by its GUID with its
// descriptor as installed, and its bytes are read only where they lie in
// memory the foundation handed out.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/cpu_info_hob.h"
#include "platform/cpu_private_ppi.h"
#include "platform/module_guids.h"
#include "sim/report/report.h"
#include "tests/support/sim_fixture.h"

using nlohmann::json;
using testing_support::OneProcessorMachine;
using testing_support::RunOnBootProcessor;

namespace {

// Collects the boot as it stands and gives its cpuPrivatePpi entry.
json EntryNow(sim::Platform& platform) {
  sim::BootRecord boot;
  boot.entryReturned = true;
  sim::Collect(platform, boot);
  sim::SequenceResult result;
  result.machine = platform.Machine();
  result.boots.push_back(boot);
  return sim::BuildJsonReport(result)["boots"][0]["cpuPrivatePpi"];
}

// A CPU_INFO_HOB of one record, made as the module makes it.
CPU_INFO_HOB* CreateCpuInfoHob(sim::PeiFoundation& pei) {
  void* hob = nullptr;
  EXPECT_EQ(pei.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, CpuInfoHobLength(1), &hob), EFI_SUCCESS);
  auto* info = static_cast<CPU_INFO_HOB*>(hob);
  info->Name = gCpuInfoHobGuid;
  info->CpuCount = 1;
  return info;
}

// The PPI and its descriptor in pool, as the module allocates them.
EFI_PEI_PPI_DESCRIPTOR* PooledPpi(sim::PeiFoundation& pei, const CPU_PRIVATE_PPI& fields) {
  void* ppi = nullptr;
  void* descriptor = nullptr;
  EXPECT_EQ(pei.AllocatePool(sizeof(CPU_PRIVATE_PPI), &ppi), EFI_SUCCESS);
  EXPECT_EQ(pei.AllocatePool(sizeof(EFI_PEI_PPI_DESCRIPTOR), &descriptor), EFI_SUCCESS);
  std::memcpy(ppi, &fields, sizeof(fields));
  auto* d = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(descriptor);
  *d = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gCpuPrivatePpiGuid, ppi};
  return d;
}

}  // namespace

TEST(CpuPrivatePpiEntry, APpiInstalledInPoolIsFoundWithItsFieldsAndTheHobItPointsTo) {
  RunOnBootProcessor(OneProcessorMachine("0x206a7", R"("bistPpi": [])"), [&](sim::Platform& platform) {
    sim::PeiFoundation& pei = platform.Pei();
    EXPECT_TRUE(EntryNow(platform).is_null()) << "not installed yet; the platform's own PPIs are not it";

    CPU_INFO_HOB* hob = CreateCpuInfoHob(pei);
    CPU_PRIVATE_PPI fields{};
    fields.MpContext = U32ToPointer<MP_SERVICES_CONTEXT>(0x12340);
    fields.CpuInfoHob = hob;
    EFI_PEI_PPI_DESCRIPTOR* descriptor = PooledPpi(pei, fields);
    ASSERT_EQ(pei.InstallPpi(descriptor), EFI_SUCCESS);
    const size_t calls = pei.Calls().size();

    json entry = EntryNow(platform);
    EXPECT_EQ(pei.Calls().size(), calls) << "the report calls no service";
    EXPECT_EQ(entry["descriptorFlags"], "0x80000010");
    EXPECT_EQ(entry["descriptorAddress"], sim::HexString(PointerToU32(descriptor)));
    EXPECT_EQ(entry["address"], sim::HexString(PointerToU32(descriptor->Ppi)));
    EXPECT_EQ(entry["installed"], "0x1");
    EXPECT_EQ(entry["readable"], true);
    EXPECT_EQ(entry["mpContext"], "0x12340");
    EXPECT_EQ(entry["policy"], "0x0");
    EXPECT_EQ(entry["s3ResumeData"], "0x0");
    EXPECT_EQ(entry["cpuInfoHob"], sim::HexString(PointerToU32(hob)));
    EXPECT_EQ(entry["pointsToCpuInfoHob"], true);
    EXPECT_EQ(entry["waitEach"], "0x0");

    // What the PPI holds at the end of the boot, not when it was installed.
    static_cast<CPU_PRIVATE_PPI*>(descriptor->Ppi)->WaitEach = 1;
    // A second one: counted, the first is the one reported.
    fields.CpuInfoHob = nullptr;
    ASSERT_EQ(pei.InstallPpi(PooledPpi(pei, fields)), EFI_SUCCESS);
    entry = EntryNow(platform);
    EXPECT_EQ(entry["installed"], "0x2");
    EXPECT_EQ(entry["waitEach"], "0x1");
    EXPECT_EQ(entry["pointsToCpuInfoHob"], true);
  });
}

// A PPI whose bytes are not memory the foundation handed out (here the
// test's own) is reported by address only: the report does not read it.
TEST(CpuPrivatePpiEntry, APpiOutsideTheFoundationsMemoryIsNotRead) {
  RunOnBootProcessor(OneProcessorMachine(), [&](sim::Platform& platform) {
    static CPU_PRIVATE_PPI outside{};
    static const EFI_PEI_PPI_DESCRIPTOR descriptor = {
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gCpuPrivatePpiGuid, &outside};
    ASSERT_EQ(platform.Pei().InstallPpi(&descriptor), EFI_SUCCESS);
    const json entry = EntryNow(platform);
    EXPECT_EQ(entry["address"], sim::HexString(PointerToU32(&outside)));
    EXPECT_EQ(entry["readable"], false);
    EXPECT_TRUE(entry["cpuInfoHob"].is_null());
  });
}

TEST(HandedOutMemory, OnlyPoolPagesAndHobsAreRead) {
  RunOnBootProcessor(OneProcessorMachine("0x206a7", R"("limits": {"poolBytes": 64})"), [&](sim::Platform& platform) {
    sim::PeiFoundation& pei = platform.Pei();
    void* pool = nullptr;
    ASSERT_EQ(pei.AllocatePool(16, &pool), EFI_SUCCESS);
    std::memset(pool, 0x3C, 16);
    UINT64 page = 0;
    ASSERT_EQ(pei.AllocatePages(4, 1, &page), EFI_SUCCESS);
    uint8_t out[20] = {};
    EXPECT_TRUE(pei.ReadHandedOutMemory(PointerToU32(pool), 16, out));
    EXPECT_EQ(out[15], 0x3C);
    EXPECT_TRUE(pei.ReadHandedOutMemory(static_cast<uint32_t>(page) + 4096 - 20, 20, out));
    EXPECT_FALSE(pei.ReadHandedOutMemory(static_cast<uint32_t>(page) + 4096 - 19, 20, out)) << "past the page";
    EXPECT_TRUE(pei.ReadHandedOutMemory(pei.HobListAddress(), 8, out));
    EXPECT_EQ(out[0], EFI_HOB_TYPE_HANDOFF);
    static const uint8_t elsewhere[20] = {};
    EXPECT_FALSE(pei.ReadHandedOutMemory(PointerToU32(elsewhere), 20, out));
    EXPECT_FALSE(pei.ReadHandedOutMemory(0xFFFFFFF0u, 20, out)) << "no wrap at the top of the address space";
  });
}
