// The simulated PEI Foundation: a services table with the entries at the
// offsets the module uses, the HOB list, pool and pages, the PPI database
// with notifications, the boot mode, read-only variables, the status-code
// log and the platform's PPIs (Stall, variables, BIST). Every service can be
// told to fail (MachineDescription::serviceFailures).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hob.h"
#include "platform/pei_services.h"
#include "sim/machine/machine_description.h"

namespace sim {

struct StatusCodeRecord {
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t instance = 0;
  std::optional<EFI_GUID> callerId;
  std::optional<std::vector<uint8_t>> data;  // the whole extended-data record, header included
  uint64_t virtualTimeUs = 0;
};

struct AllocationRecord {
  std::string service;  // "AllocatePool" or "AllocatePages"
  uint32_t size = 0;    // bytes (pages x 4096 for pages)
  uint32_t address = 0;
  uint32_t status = 0;
};

struct ServiceCallRecord {
  std::string service;
  uint32_t status = 0;
  std::string detail;
};

// One call of a service as it reached the foundation, whatever became of it:
// the n-th call of its service (from 0) and where in the program it was
// called from, as an offset from the executable's load address (what
// `addr2line -f -C -e <executable> <offset>` names).
struct ServiceCallSite {
  std::string service;
  uint32_t ordinal = 0;
  uint32_t callerOffset = 0;
  std::string detail;   // the PPI's GUID, or the variable's name, for the services that name one
  bool failed = false;  // made to fail by the machine's serviceFailures
};

// A PPI of the database, as its descriptor read when it was installed.
struct InstalledPpi {
  uint32_t flags = 0;
  EFI_GUID guid{};
  uint32_t descriptorAddress = 0;
  uint32_t ppiAddress = 0;
};

class PeiFoundation {
 public:
  // stall advances the platform's virtual clock.
  PeiFoundation(const MachineDescription& machine, uint32_t bootMode, std::function<void(uint32_t)> stall,
                std::function<uint64_t()> clock);
  ~PeiFoundation();
  PeiFoundation(const PeiFoundation&) = delete;
  PeiFoundation& operator=(const PeiFoundation&) = delete;

  // Called with every status code as it is recorded, on the reporting thread.
  void ObserveStatusCodes(std::function<void(const StatusCodeRecord&)> observer) {
    statusCodeObserver_ = std::move(observer);
  }

  // What the module's entry is given.
  const EFI_PEI_SERVICES** ServicesPointer() { return &handle_.table; }
  // The IDT descriptor the boot processor starts with. As the IA-32 PEI
  // Foundation does, the four bytes just below the table's base hold the
  // services pointer, so that code with no other way to it finds it there.
  std::array<uint8_t, 6> Idtr() const;
  static constexpr uint32_t kIdtEntries = 32;  // the exception vectors, all not present

  // Installs End of PEI as the foundation does once every module has run;
  // the module's notification runs on the calling thread.
  void InstallEndOfPei();

  std::vector<StatusCodeRecord> StatusCodes() const;
  std::vector<AllocationRecord> Allocations() const;
  std::vector<ServiceCallRecord> Calls() const;
  // Every call of every service, in the order they came (ReportStatusCode
  // and Stall included, which Calls() leaves out when they succeed).
  std::vector<ServiceCallSite> CallSites() const;
  // The HOB list as it stands, from the hand-off HOB to the end HOB.
  std::vector<uint8_t> HobListBytes() const;
  uint32_t HobListAddress() const;
  // Every PPI installed so far, the platform's own first, in the order of
  // installation; the report reads them without calling LocatePpi.
  std::vector<InstalledPpi> InstalledPpis() const;
  // Copies the `length` bytes at `address` into `out` when they lie wholly in
  // memory the foundation handed out (pool, pages, the HOB list), where the
  // module keeps what it installs; false, copying nothing, otherwise.
  bool ReadHandedOutMemory(uint32_t address, uint32_t length, uint8_t* out) const;

  static PeiFoundation& From(const EFI_PEI_SERVICES** services);

  // The microseconds the module asked the Stall PPI to wait, all calls summed.
  uint64_t StalledMicroseconds() const { return stalledUs_.load(); }

  // Fresh pages come painted: the byte at offset i of a page is
  // kPagePaint[i % 4], so that what a user of the pages wrote shows up later
  // as bytes that lost the paint (the depth of the AP stacks).
  static constexpr std::array<uint8_t, 4> kPagePaint = {0x5A, 0xC3, 0x96, 0x3C};
  // Bytes from `top` down to the lowest byte of the `size` below it that no
  // longer holds the paint (0: untouched); none when the range is not wholly
  // in pages the foundation handed out.
  std::optional<uint32_t> PaintedDepth(uint32_t top, uint32_t size) const;

  // The services, entered from the module through the table.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  EFI_STATUS LocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list);
  EFI_STATUS GetBootMode(UINT32* bootMode);
  EFI_STATUS GetHobList(void** hobList);
  EFI_STATUS CreateHob(UINT16 type, UINT16 length, void** hob);
  EFI_STATUS AllocatePages(UINT32 memoryType, UINTN pages, UINT64* memory);
  EFI_STATUS AllocatePool(UINTN size, void** buffer);
  EFI_STATUS ReportStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                              const EFI_STATUS_CODE_DATA* data);
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, void* data);
  EFI_STATUS Stall(UINTN microseconds);

 private:
  struct Handle {
    const EFI_PEI_SERVICES* table;
    PeiFoundation* self;
  };
  struct Variable {
    std::string name;
    EFI_GUID guid;
    std::vector<uint8_t> bytes;
  };

  // Fails the call when the machine says so; counts the call otherwise.
  std::optional<EFI_STATUS> InjectedFailure(const std::string& service, const EFI_GUID* ppi = nullptr,
                                            std::string detail = "");
  EFI_STATUS Record(const std::string& service, EFI_STATUS status, std::string detail = "");
  void InstallPlatformPpis(const MachineDescription& machine);
  void DispatchNotifications(const EFI_PEI_PPI_DESCRIPTOR* installed);
  void* CarvePool(uint32_t size);

  mutable std::recursive_mutex mutex_;
  EFI_PEI_SERVICES table_{};
  Handle handle_{};
  uint32_t bootMode_ = 0;
  std::function<void(uint32_t)> stall_;
  std::function<uint64_t()> clock_;
  std::vector<ServiceFailure> failures_;
  std::map<size_t, uint32_t> failureCounts_;
  std::map<std::string, uint32_t> callCounts_;
  std::vector<ServiceCallSite> callSites_;

  std::vector<uint8_t> idtStorage_;  // the services pointer, then the IDT
  uint8_t* idt_ = nullptr;
  std::vector<uint8_t> hobStorage_;
  uint8_t* hobList_ = nullptr;
  uint8_t* hobEnd_ = nullptr;  // the end-of-list HOB
  std::vector<uint8_t> poolStorage_;
  uint32_t poolUsed_ = 0;
  struct PageBlock {
    std::unique_ptr<uint8_t, void (*)(void*)> memory;
    size_t bytes;
  };
  std::vector<PageBlock> pageBlocks_;
  uint32_t pagesLeft_ = 0;
  std::atomic<uint64_t> stalledUs_{0};

  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> ppis_;
  std::vector<InstalledPpi> installed_;  // ppis_ as they read when installed
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifications_;
  std::vector<Variable> variables_;
  std::vector<StatusCodeRecord> statusCodes_;
  std::function<void(const StatusCodeRecord&)> statusCodeObserver_;
  std::vector<AllocationRecord> allocations_;
  std::vector<ServiceCallRecord> calls_;

  // The platform's own PPIs and their descriptors.
  EFI_PEI_STALL_PPI stallPpi_{};
  EFI_PEI_READ_ONLY_VARIABLE_PPI variablePpi_{};
  std::vector<uint32_t> bistPpi_;
  std::vector<EFI_PEI_PPI_DESCRIPTOR> platformDescriptors_;
  EFI_PEI_PPI_DESCRIPTOR endOfPeiDescriptor_{};
  uint32_t endOfPeiPpi_ = 0;
};

// GUIDs the foundation and the report know by name.
extern const EFI_GUID kSimEndOfPeiGuid;
extern const EFI_GUID kSimStallGuid;
extern const EFI_GUID kSimVariableGuid;
extern const EFI_GUID kSimBistGuid;
extern const EFI_GUID kSimCpuPrivateGuid;
std::string GuidToString(const EFI_GUID& guid);
std::optional<EFI_GUID> GuidFromString(const std::string& text);

}  // namespace sim
