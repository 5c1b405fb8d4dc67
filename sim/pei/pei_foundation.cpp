/*
 * Simulates the PEI services a module calls during boot and logs how it used them. Calls enter
 * through C thunks, which note the caller and find the PeiFoundation behind the services pointer;
 * the method then takes the recursive lock, asks InjectedFailure whether the machine wants this
 * call to fail, and does the work. The constructor builds the table, IDT, HOB list, variables and
 * platform PPIs, and the module holds raw 32-bit addresses into that storage, so it must stay in
 * place. The accessors at the end take the same lock and serve a report on what happened.
 */
#include "sim/pei/pei_foundation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace sim {

const EFI_GUID kSimEndOfPeiGuid = {0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
const EFI_GUID kSimStallGuid = {0x1F4C6F90, 0xB06B, 0x48D8, {0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56}};
const EFI_GUID kSimVariableGuid = {0x3CDC90C6, 0x13FB, 0x4A75, {0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}};
const EFI_GUID kSimBistGuid = {0xA7E2CE72, 0xDC32, 0x4BC0, {0x9E, 0x35, 0xFE, 0xB3, 0x0A, 0xE5, 0xCC, 0x47}};
const EFI_GUID kSimCpuPrivateGuid = {0xD9389382, 0x08D8, 0x4F7E, {0xBF, 0xB0, 0x17, 0x62, 0xFB, 0x5A, 0xF3, 0x35}};

namespace {

const EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
const EFI_GUID kOcmrGuid = {0xC05FBA7D, 0x7A92, 0x49E0, {0xBC, 0xEE, 0x23, 0x3B, 0x14, 0xDC, 0xA8, 0x03}};
const EFI_GUID kCpuS3ResumeGuid = {0x30B98B95, 0xDFA3, 0x4501, {0xA3, 0xCE, 0xE3, 0x8C, 0x18, 0x63, 0x84, 0xA0}};

// Shared by the hand-off HOB, the optional CPU HOB, whatever CreateHob adds and the end HOB.
// CreateHob returns EFI_OUT_OF_RESOURCES once a new HOB and the end HOB behind it no longer fit.
constexpr uint32_t kHobStorageSize = 64 * 1024;
constexpr uint8_t kFreshPoolByte = 0xA5;  // what never-written pool bytes read
constexpr uint8_t kFreshHobByte = 0x5A;   // what never-written HOB bytes read

// A byte comparison is enough because EFI_GUID is 4 + 2 + 2 + 8 = 16 bytes with no padding between
// the fields.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// The return address of the module's call into the thunk now running on
// this thread: the thunks are the only functions the module calls, so this
// is the module's call site.
thread_local const void* tCaller = nullptr;
// Has to be a macro expanded in the thunk itself: __builtin_return_address(0) gives the return
// address of the function it stands in, so inside a helper it could name the thunk instead of the
// module. InjectedFailure reads the value and clears it.
#define PROCINIT_NOTE_CALLER() (tCaller = __builtin_return_address(0))

// Subtracting the load base makes the offset independent of where the loader put the image, so it
// is the same from run to run. Yields 0 when there is no caller or dladdr finds no image holding
// the address.
uint32_t OffsetInExecutable(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return 0;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

// The thunks the services table points to: C calling convention, exactly
// the shapes the module calls.
EFI_STATUS ThunkInstallPpi(const EFI_PEI_SERVICES** s, const EFI_PEI_PPI_DESCRIPTOR* list) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).InstallPpi(list);
}
EFI_STATUS ThunkLocatePpi(const EFI_PEI_SERVICES** s, const EFI_GUID* g, UINTN i, EFI_PEI_PPI_DESCRIPTOR** d,
                          void** p) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).LocatePpi(g, i, d, p);
}
EFI_STATUS ThunkNotifyPpi(const EFI_PEI_SERVICES** s, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).NotifyPpi(list);
}
EFI_STATUS ThunkGetBootMode(const EFI_PEI_SERVICES** s, UINT32* mode) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).GetBootMode(mode);
}
EFI_STATUS ThunkGetHobList(const EFI_PEI_SERVICES** s, void** list) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).GetHobList(list);
}
EFI_STATUS ThunkCreateHob(const EFI_PEI_SERVICES** s, UINT16 type, UINT16 length, void** hob) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).CreateHob(type, length, hob);
}
EFI_STATUS ThunkAllocatePages(const EFI_PEI_SERVICES** s, UINT32 type, UINTN pages, UINT64* memory) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).AllocatePages(type, pages, memory);
}
EFI_STATUS ThunkAllocatePool(const EFI_PEI_SERVICES** s, UINTN size, void** buffer) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).AllocatePool(size, buffer);
}
EFI_STATUS ThunkReportStatusCode(const EFI_PEI_SERVICES** s, UINT32 type, UINT32 value, UINT32 instance,
                                 const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).ReportStatusCode(type, value, instance, caller, data);
}
EFI_STATUS ThunkGetVariable(const EFI_PEI_SERVICES** s, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                            UINTN* size, void* data) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).GetVariable(name, guid, attributes, size, data);
}
// Reached through stallPpi_, which the module finds with LocatePpi, and not through the services
// table; ThunkGetVariable is reached the same way through variablePpi_. The PPI pointer is ignored
// because the services pointer already leads to the foundation.
EFI_STATUS ThunkStall(const EFI_PEI_SERVICES** s, const EFI_PEI_STALL_PPI*, UINTN us) {
  PROCINIT_NOTE_CALLER();
  return PeiFoundation::From(s).Stall(us);
}
// Entries the module never calls: reaching one is a fault of the module.
[[noreturn]] void UnusedService() {
  std::fprintf(stderr, "procinit-sim: the module called a PEI service it does not use\n");
  std::abort();
}

// Narrows a UTF-16 name to ASCII so that it can be compared with the stored names. Characters
// outside 0x20 to 0x7E give no result, and neither does a name without a terminator in its first
// 256 units, which bounds the read; the longest accepted name is 255 characters.
std::optional<std::string> DecodeName(const CHAR16* name) {
  std::string out;
  for (int i = 0; i < 256; ++i) {
    if (name[i] == 0) return out;
    if (name[i] > 0x7E || name[i] < 0x20) return std::nullopt;
    out.push_back(static_cast<char>(name[i]));
  }
  return std::nullopt;
}

}  // namespace

std::string GuidToString(const EFI_GUID& g) {
  // The text takes 32 hex digits and 4 hyphens, 36 characters, plus the terminator.
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::optional<EFI_GUID> GuidFromString(const std::string& text) {
  unsigned d1, d2, d3, b[8];
  // Both tests are needed. sscanf ignores trailing text and accepts fields with fewer digits than
  // their width, which the length of 36 catches; the count of 11 catches a field that did not
  // parse. The widths also keep each value within the field it is narrowed to below.
  if (text.size() != 36 || std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0],
                                       &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
    return std::nullopt;
  EFI_GUID g{d1, static_cast<UINT16>(d2), static_cast<UINT16>(d3), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UINT8>(b[i]);
  return g;
}

// The IDT, HOB and pool buffers each get 8 spare bytes, because a vector of bytes promises no
// 8-byte alignment and up to 7 bytes may be skipped at the front. None of these vectors may be
// resized later: the module, idt_ and hobList_ point into them.
PeiFoundation::PeiFoundation(const MachineDescription& machine, uint32_t bootMode, std::function<void(uint32_t)> stall,
                             std::function<uint64_t()> clock)
    : bootMode_(bootMode),
      stall_(std::move(stall)),
      clock_(std::move(clock)),
      failures_(machine.serviceFailures),
      idtStorage_(8 + 8 * kIdtEntries + 8, 0),
      hobStorage_(kHobStorageSize + 8, 0),
      poolStorage_(machine.poolBytes + 8, kFreshPoolByte),
      pagesLeft_(machine.pageCount) {
  // One function stands in for entries of many signatures, which works because it takes no
  // arguments and never returns. Unlike a null entry, it stops the run with a message.
  auto unused = reinterpret_cast<EFI_PEI_UNUSED_SERVICE>(&UnusedService);
  table_.Hdr.Signature = 0x5652455320494550ull;  // "PEI SERV"
  table_.Hdr.Revision = 0x00010046;
  table_.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_.InstallPpi = ThunkInstallPpi;
  table_.ReInstallPpi = unused;
  table_.LocatePpi = ThunkLocatePpi;
  table_.NotifyPpi = ThunkNotifyPpi;
  table_.GetBootMode = ThunkGetBootMode;
  table_.SetBootMode = unused;
  table_.GetHobList = ThunkGetHobList;
  table_.CreateHob = ThunkCreateHob;
  table_.FfsFindNextVolume = unused;
  table_.FfsFindNextFile = unused;
  table_.FfsFindSectionData = unused;
  table_.InstallPeiMemory = unused;
  table_.AllocatePages = ThunkAllocatePages;
  table_.AllocatePool = ThunkAllocatePool;
  table_.CopyMem = unused;
  table_.SetMem = unused;
  table_.ReportStatusCode = ThunkReportStatusCode;
  table_.ResetSystem = unused;
  // The module receives the address of handle_.table, which looks like an ordinary services
  // pointer, while From reads the foundation's own address from the field behind it.
  handle_ = {&table_, this};

  // The IDT on an 8-byte boundary with the services pointer right below it.
  uint8_t* idtArea = idtStorage_.data();
  // Skips 8 bytes to leave room for the pointer, then rounds up to the boundary. If the storage
  // address ends in 3, the skew is 5 and the table starts 13 bytes in, at an address ending in 0.
  // At the largest skew of 7 the table ends at byte 8 + 7 + 256 = 271 of 272.
  idt_ = idtArea + 8 + ((8 - (reinterpret_cast<uintptr_t>(idtArea) & 7)) & 7);
  const uint32_t services = PointerToU32(ServicesPointer());
  std::memcpy(idt_ - 4, &services, 4);

  // The HOB list: the hand-off HOB, a CPU HOB where the machine has one, the end.
  uint8_t* base = hobStorage_.data();
  // Rounds up to 8 bytes; with CreateHob rounding each length as well, the HOBs it adds stay
  // aligned.
  hobList_ = base + ((8 - (reinterpret_cast<uintptr_t>(base) & 7)) & 7);
  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobList_);
  std::memset(handoff, 0, sizeof(*handoff));
  handoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  handoff->Header.HobLength = sizeof(*handoff);
  handoff->Version = 9;
  handoff->BootMode = bootMode;
  // Nothing has been allocated yet, so the free range equals the whole pool range.
  uint32_t poolBase = PointerToU32(poolStorage_.data());
  handoff->EfiMemoryBottom = poolBase;
  handoff->EfiMemoryTop = poolBase + machine.poolBytes;
  handoff->EfiFreeMemoryBottom = poolBase;
  handoff->EfiFreeMemoryTop = poolBase + machine.poolBytes;
  hobEnd_ = hobList_ + sizeof(*handoff);
  if (machine.existingCpuHobAddressBits) {
    auto* cpu = reinterpret_cast<EFI_HOB_CPU*>(hobEnd_);
    std::memset(cpu, 0, sizeof(*cpu));
    cpu->Header.HobType = EFI_HOB_TYPE_CPU;
    cpu->Header.HobLength = sizeof(*cpu);
    // The number of physical address bits, in a HOB that is there before the module runs.
    cpu->SizeOfMemorySpace = *machine.existingCpuHobAddressBits;
    cpu->SizeOfIoSpace = 16;
    hobEnd_ += sizeof(*cpu);
  }
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hobEnd_);
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  // Points at the end HOB itself, not past it. CreateHob has to move this field together with
  // hobEnd_.
  handoff->EfiEndOfHobList = PointerToU32(hobEnd_);

  // A variable the machine lacks is left out of the list, so GetVariable answers EFI_NOT_FOUND;
  // one that is present with no bytes is found with size 0.
  if (machine.setup.present) variables_.push_back({"Setup", kSetupGuid, machine.setup.bytes});
  if (machine.ocmr.present) variables_.push_back({"VARSTORE_OCMR_SETTINGS_NAME", kOcmrGuid, machine.ocmr.bytes});
  if (machine.cpuS3Resume) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &*machine.cpuS3Resume, 4);
    variables_.push_back({"CpuS3Resume", kCpuS3ResumeGuid, bytes});
  }
  InstallPlatformPpis(machine);
}

PeiFoundation::~PeiFoundation() = default;

std::array<uint8_t, 6> PeiFoundation::Idtr() const {
  std::array<uint8_t, 6> descriptor{};
  // An IDT limit is the offset of the last valid byte, one less than the size: 8 * 32 - 1 = 255.
  const uint16_t limit = 8 * kIdtEntries - 1;
  const uint32_t base = PointerToU32(idt_);
  // The layout the lidt instruction reads in 32-bit mode: the limit in bytes 0 and 1, the base in
  // bytes 2 to 5. The base is therefore misaligned, hence memcpy.
  std::memcpy(descriptor.data(), &limit, 2);
  std::memcpy(descriptor.data() + 2, &base, 4);
  return descriptor;
}

// Valid just for the pointer ServicesPointer returns. The cast works because table is the first
// member of Handle, so the address of the field is also the address of the handle.
PeiFoundation& PeiFoundation::From(const EFI_PEI_SERVICES** services) {
  return *reinterpret_cast<const Handle*>(services)->self;
}

// Fills the database directly, without InstallPpi, so the platform's PPIs leave no entry in
// Calls() or CallSites() and meet no injected failure.
void PeiFoundation::InstallPlatformPpis(const MachineDescription& machine) {
  stallPpi_.Resolution = 1;
  stallPpi_.Stall = ThunkStall;
  variablePpi_.GetVariable = ThunkGetVariable;
  variablePpi_.GetNextVariableName = reinterpret_cast<EFI_PEI_UNUSED_SERVICE>(&UnusedService);
  if (machine.bistPpiPresent) {
    // The layout is a count followed by pairs of APIC ID and BIST value, so two processors give
    // five words: 2, id, bist, id, bist. It must be complete before bistPpi_.data() is taken
    // below, since growth would move it.
    bistPpi_.push_back(static_cast<uint32_t>(machine.bistPpi.size()));
    for (auto [apicId, bist] : machine.bistPpi) {
      bistPpi_.push_back(apicId);
      bistPpi_.push_back(bist);
    }
  }
  platformDescriptors_.reserve(3);
  platformDescriptors_.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &kSimStallGuid, &stallPpi_});
  platformDescriptors_.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &kSimVariableGuid, &variablePpi_});
  if (machine.bistPpiPresent) platformDescriptors_.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &kSimBistGuid, bistPpi_.data()});
  // Addresses of the descriptors are taken after the last push_back. The vector must not grow
  // afterwards, or ppis_ would point at freed memory.
  for (const auto& d : platformDescriptors_) {
    ppis_.push_back(&d);
    installed_.push_back({d.Flags, *d.Guid, PointerToU32(&d), PointerToU32(d.Ppi)});
  }
}

// Each service calls this first, once per call and under the lock, so that even calls with bad
// arguments are counted and listed. A returned status is what the service must answer without
// doing its work; no value means carry on.
std::optional<EFI_STATUS> PeiFoundation::InjectedFailure(const std::string& service, const EFI_GUID* ppi,
                                                         std::string detail) {
  if (ppi != nullptr) detail = GuidToString(*ppi);
  const bool fromModule = tCaller != nullptr;
  // The entry goes in before the rules are tried, with failed still false; the loop below sets the
  // flag through callSites_.back(). The ordinal counts the calls of this service from 0, whether
  // they fail or not.
  callSites_.push_back({service, callCounts_[service]++, OffsetInExecutable(tCaller), std::move(detail), false});
  tCaller = nullptr;  // a call the foundation makes on its own (End of PEI) has no caller in the module
  for (size_t i = 0; i < failures_.size(); ++i) {
    const ServiceFailure& f = failures_[i];
    if (f.service != service) continue;
    // The foundation's own installation of End of PEI fails only when a
    // failure names its PPI: "every InstallPpi from here on" is about the
    // module's calls.
    if (!fromModule && f.ppi.empty()) continue;
    // A rule that names a PPI applies when the call carries that PPI's GUID, so calls that pass
    // none skip it without being counted. The rule may use a short name from the table or the
    // GUID's text.
    if (!f.ppi.empty()) {
      if (ppi == nullptr) continue;
      static const std::map<std::string, const EFI_GUID*> names = {
          {"stall", &kSimStallGuid}, {"variable", &kSimVariableGuid}, {"bist", &kSimBistGuid},
          {"endOfPei", &kSimEndOfPeiGuid}, {"cpuPrivate", &kSimCpuPrivateGuid}};
      auto named = names.find(f.ppi);
      std::optional<EFI_GUID> wanted = named != names.end() ? *named->second : GuidFromString(f.ppi).value_or(EFI_GUID{});
      if (!wanted || !SameGuid(*wanted, *ppi)) continue;
    }
    // Calls of this service so far: the first afterCalls succeed, the next
    // `times` (all, without it) fail.
    uint32_t& count = failureCounts_[i];
    // Counting is per rule, over the calls that got past the filters above. With afterCalls 2 and
    // times 1, calls 0 and 1 pass, call 2 fails (2 - 2 < 1) and call 3 passes again. The count
    // stops at UINT32_MAX, since wrapping to 0 would start the sequence anew.
    const uint32_t call = count;
    if (count != UINT32_MAX) ++count;
    if (call >= f.afterCalls && (!f.times || call - f.afterCalls < *f.times)) {
      callSites_.back().failed = true;
      return f.status;
    }
  }
  return std::nullopt;
}

// Hands the status back so that a service can log and return in one statement. It takes no lock;
// the caller must hold it.
EFI_STATUS PeiFoundation::Record(const std::string& service, EFI_STATUS status, std::string detail) {
  calls_.push_back({service, status, std::move(detail)});
  return status;
}

EFI_STATUS PeiFoundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A rule naming a PPI is matched against the first descriptor of the list alone, and a failure
  // rejects the whole list.
  if (auto f = InjectedFailure("InstallPpi", list ? list->Guid : nullptr)) return Record("InstallPpi", *f);
  if (list == nullptr) return Record("InstallPpi", EFI_INVALID_PARAMETER);
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> added;
  // Checks the whole list before anything is stored, so a bad descriptor leaves the database as it
  // was. The 65th descriptor is accepted if it ends the list; otherwise the walk stops there.
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list;; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr)
      return Record("InstallPpi", EFI_INVALID_PARAMETER, "descriptor without the PPI flag");
    added.push_back(d);
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    if (added.size() > 64) return Record("InstallPpi", EFI_INVALID_PARAMETER, "list without an end");
  }
  for (const auto* d : added) {
    // Keeps the pointer and not a copy, so the caller's descriptor must outlive the foundation's
    // use of it. installed_ holds the values as they read now, even if the descriptor changes
    // later.
    ppis_.push_back(d);
    installed_.push_back({d->Flags, *d->Guid, PointerToU32(d), PointerToU32(d->Ppi)});
    Record("InstallPpi", EFI_SUCCESS, GuidToString(*d->Guid));
  }
  // Runs after the entire list is stored, so a callback can locate any PPI of it. Callbacks call
  // services on this thread while the lock is held, which is why the mutex is recursive.
  for (const auto* d : added) DispatchNotifications(d);
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::LocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                    void** ppi) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto f = InjectedFailure("LocatePpi", guid)) return Record("LocatePpi", *f, guid ? GuidToString(*guid) : "");
  if (guid == nullptr || ppi == nullptr) return Record("LocatePpi", EFI_INVALID_PARAMETER);
  UINTN seen = 0;
  for (const auto* d : ppis_) {
    if (!SameGuid(*d->Guid, *guid)) continue;
    // Instances of one GUID are numbered from 0 in the order of installation.
    if (seen++ != instance) continue;
    if (descriptor) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(d);
    *ppi = d->Ppi;
    return Record("LocatePpi", EFI_SUCCESS, GuidToString(*guid));
  }
  return Record("LocatePpi", EFI_NOT_FOUND, GuidToString(*guid));
}

EFI_STATUS PeiFoundation::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto f = InjectedFailure("NotifyPpi", list ? list->Guid : nullptr)) return Record("NotifyPpi", *f);
  if (list == nullptr) return Record("NotifyPpi", EFI_INVALID_PARAMETER);
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> added;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = list;; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0 || d->Guid == nullptr || d->Notify == nullptr)
      return Record("NotifyPpi", EFI_INVALID_PARAMETER, "descriptor without the callback flag");
    added.push_back(d);
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    if (added.size() > 64) return Record("NotifyPpi", EFI_INVALID_PARAMETER, "list without an end");
  }
  // Registers everything before the callbacks below run, so a PPI that a callback installs reaches
  // these notifications through DispatchNotifications. The loop below walks a copy of ppis_
  // because such an install may reallocate the vector.
  for (const auto* d : added) {
    notifications_.push_back(d);
    Record("NotifyPpi", EFI_SUCCESS, GuidToString(*d->Guid));
  }
  // A PPI installed before the registration is notified at once.
  for (const auto* d : added)
    for (const auto* p : std::vector<const EFI_PEI_PPI_DESCRIPTOR*>(ppis_))
      if (SameGuid(*p->Guid, *d->Guid)) d->Notify(ServicesPointer(), d, p->Ppi);
  return EFI_SUCCESS;
}

void PeiFoundation::DispatchNotifications(const EFI_PEI_PPI_DESCRIPTOR* installed) {
  // Walks a copy, since a callback may register further notifications and move the vector. Those
  // are not missed: NotifyPpi itself calls them for this PPI, which is already in the database.
  for (const auto* n : std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>(notifications_))
    if (SameGuid(*n->Guid, *installed->Guid)) n->Notify(ServicesPointer(), n, installed->Ppi);
}

void PeiFoundation::InstallEndOfPei() {
  endOfPeiDescriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kSimEndOfPeiGuid,
                         &endOfPeiPpi_};
  // Called directly and not through a thunk, so tCaller is null and InjectedFailure treats the
  // call as the foundation's own. The status is dropped here but remains visible in Calls().
  InstallPpi(&endOfPeiDescriptor_);
}

EFI_STATUS PeiFoundation::GetBootMode(UINT32* bootMode) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto f = InjectedFailure("GetBootMode")) return Record("GetBootMode", *f);
  if (bootMode == nullptr) return Record("GetBootMode", EFI_INVALID_PARAMETER);
  *bootMode = bootMode_;
  return Record("GetBootMode", EFI_SUCCESS);
}

// Hands out the live list, so what the module writes there shows up in HobListBytes.
EFI_STATUS PeiFoundation::GetHobList(void** hobList) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto f = InjectedFailure("GetHobList")) return Record("GetHobList", *f);
  if (hobList == nullptr) return Record("GetHobList", EFI_INVALID_PARAMETER);
  *hobList = hobList_;
  return Record("GetHobList", EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::CreateHob(UINT16 type, UINT16 length, void** hob) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto f = InjectedFailure("CreateHob")) return Record("CreateHob", *f);
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER))
    return Record("CreateHob", EFI_INVALID_PARAMETER, "length below the header");
  // Every HOB of the list starts 8-byte aligned: the foundation rounds the
  // length up and records the rounded length in the header.
  const uint32_t requested = length;
  // 0xFFF8 is the largest multiple of 8 a UINT16 holds. A length of 0xFFF9 would round up to
  // 0x10000 and be cut to 0 in the header, leaving a walker of the list stuck on that HOB.
  if (length > 0xFFF8) return Record("CreateHob", EFI_INVALID_PARAMETER, "length past the largest HOB");
  // A request for 29 bytes becomes 32 in the header, while the log keeps 29.
  length = static_cast<UINT16>((length + 7) & ~7u);
  uint8_t* limit = hobStorage_.data() + hobStorage_.size();
  // Leaves room for the end HOB too, because the new HOB takes the place of the old one.
  if (hobEnd_ + length + sizeof(EFI_HOB_GENERIC_HEADER) > limit) return Record("CreateHob", EFI_OUT_OF_RESOURCES);
  uint8_t* created = hobEnd_;
  // Paints the rounding bytes at the tail as well, so whatever the module forgets to fill is
  // recognizable in the list.
  std::memset(created, kFreshHobByte, length);
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(created);
  *header = {type, length, 0};
  hobEnd_ = created + length;
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hobEnd_);
  std::memset(end, 0, sizeof(*end));
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobList_)->EfiEndOfHobList = PointerToU32(hobEnd_);
  *hob = created;
  return Record("CreateHob", EFI_SUCCESS, "type " + std::to_string(type) + " length " + std::to_string(requested));
}

// A bump allocator: nothing is ever given back. Sizes round up to 8, so 20 bytes use 24 and the
// next block stays aligned; the skew is worked out anew each time from the fixed base. Returns
// null when the rest is too small.
void* PeiFoundation::CarvePool(uint32_t size) {
  uint32_t aligned = (size + 7) & ~7u;
  uint8_t* base = poolStorage_.data();
  uint32_t skew = (8 - (PointerToU32(base) & 7)) & 7;
  if (uint64_t{skew} + poolUsed_ + aligned > poolStorage_.size()) return nullptr;
  void* p = base + skew + poolUsed_;
  poolUsed_ += aligned;
  return p;
}

EFI_STATUS PeiFoundation::AllocatePool(UINTN size, void** buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  EFI_STATUS status = EFI_SUCCESS;
  void* p = nullptr;
  if (auto f = InjectedFailure("AllocatePool")) {
    status = *f;
  } else if (buffer == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if ((p = CarvePool(size)) == nullptr) {
    status = EFI_OUT_OF_RESOURCES;
  }
  // The caller's pointer is left untouched on failure, yet the attempt still enters the allocation
  // log with its status.
  if (status == EFI_SUCCESS) *buffer = p;
  allocations_.push_back({"AllocatePool", size, PointerToU32(p), status});
  return Record("AllocatePool", status, std::to_string(size) + " bytes");
}

EFI_STATUS PeiFoundation::AllocatePages(UINT32 memoryType, UINTN pages, UINT64* memory) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  EFI_STATUS status = EFI_SUCCESS;
  void* p = nullptr;
  if (auto f = InjectedFailure("AllocatePages")) {
    status = *f;
  } else if (memory == nullptr || pages == 0) {
    status = EFI_INVALID_PARAMETER;
  } else if (pages > pagesLeft_ || (p = std::aligned_alloc(4096, size_t{pages} * 4096)) == nullptr) {
    status = EFI_OUT_OF_RESOURCES;
  }
  if (status == EFI_SUCCESS) {
    auto* bytes = static_cast<uint8_t*>(p);
    // Every page starts on the same byte of the paint, as 4096 is a multiple of 4, so the offset
    // in the block serves as well as the offset in the page.
    for (size_t i = 0; i < size_t{pages} * 4096; ++i) bytes[i] = kPagePaint[i % 4];
    // Memory from aligned_alloc must be released with free, not delete, hence the deleter. The
    // block lives as long as the foundation, which lets PaintedDepth and ReadHandedOutMemory look
    // at it later.
    pageBlocks_.push_back({{static_cast<uint8_t*>(p), std::free}, size_t{pages} * 4096});
    pagesLeft_ -= pages;
    *memory = PointerToU32(p);
  }
  allocations_.push_back({"AllocatePages", pages * 4096, PointerToU32(p), status});
  return Record("AllocatePages", status, std::to_string(pages) + " pages of type " + std::to_string(memoryType));
}

EFI_STATUS PeiFoundation::ReportStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                                           const EFI_STATUS_CODE_DATA* data) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto f = InjectedFailure("ReportStatusCode")) return Record("ReportStatusCode", *f);
  StatusCodeRecord r;
  r.type = type;
  r.value = value;
  r.instance = instance;
  if (callerId) r.callerId = *callerId;
  if (data) {
    // The record's length is its header plus the data behind it. At most 64 KB is copied, whatever
    // the two size fields claim.
    size_t total = size_t{data->HeaderSize} + data->Size;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    r.data = std::vector<uint8_t>(bytes, bytes + std::min<size_t>(total, 0x10000));
  }
  r.virtualTimeUs = clock_();
  // The observer runs with the lock held and before the move, which would otherwise leave it a
  // record emptied of its data.
  if (statusCodeObserver_) statusCodeObserver_(r);
  statusCodes_.push_back(std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                      void* data) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto f = InjectedFailure("GetVariable", nullptr, name != nullptr ? DecodeName(name).value_or("") : ""))
    return Record("GetVariable", *f);
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return Record("GetVariable", EFI_INVALID_PARAMETER);
  std::optional<std::string> decoded = DecodeName(name);
  if (!decoded) return Record("GetVariable", EFI_INVALID_PARAMETER, "name is not printable UTF-16");
  for (const Variable& v : variables_) {
    if (v.name != *decoded || !SameGuid(v.guid, *guid)) continue;
    // Comes before the null check on data so that the usual two-step call works: for a 4-byte
    // variable, size 0 with a null buffer returns EFI_BUFFER_TOO_SMALL and sets the size to 4, and
    // a second call with 4 bytes gets the contents.
    if (*dataSize < v.bytes.size()) {
      *dataSize = static_cast<UINTN>(v.bytes.size());
      return Record("GetVariable", EFI_BUFFER_TOO_SMALL, *decoded);
    }
    if (data == nullptr && !v.bytes.empty()) return Record("GetVariable", EFI_INVALID_PARAMETER, *decoded);
    std::memcpy(data, v.bytes.data(), v.bytes.size());
    *dataSize = static_cast<UINTN>(v.bytes.size());
    if (attributes) *attributes = 0x7;  // non-volatile, boot-service and runtime access
    return Record("GetVariable", EFI_SUCCESS, *decoded);
  }
  return Record("GetVariable", EFI_NOT_FOUND, *decoded);
}

EFI_STATUS PeiFoundation::Stall(UINTN microseconds) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto f = InjectedFailure("Stall")) return Record("Stall", *f);
  }
  // The lock is released by now, so a waiting processor does not keep others out of the services;
  // the sum is atomic for the same reason. A stall that was made to fail adds no time.
  stalledUs_ += microseconds;
  stall_(microseconds);
  return EFI_SUCCESS;
}

// Returns a copy made under the lock, as the accessors after it do, so the caller can read it
// while processors go on calling services.
std::vector<StatusCodeRecord> PeiFoundation::StatusCodes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return statusCodes_;
}
std::vector<AllocationRecord> PeiFoundation::Allocations() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return allocations_;
}
std::vector<ServiceCallRecord> PeiFoundation::Calls() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return calls_;
}
std::vector<ServiceCallSite> PeiFoundation::CallSites() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return callSites_;
}
std::vector<uint8_t> PeiFoundation::HobListBytes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // hobEnd_ points at the start of the end HOB, so its size is added to include it.
  return std::vector<uint8_t>(hobList_, hobEnd_ + sizeof(EFI_HOB_GENERIC_HEADER));
}
uint32_t PeiFoundation::HobListAddress() const { return PointerToU32(hobList_); }

std::vector<InstalledPpi> PeiFoundation::InstalledPpis() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return installed_;
}

bool PeiFoundation::ReadHandedOutMemory(uint32_t address, uint32_t length, uint8_t* out) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto within = [&](const uint8_t* base, size_t bytes) {
    const uint64_t start = PointerToU32(base);
    // Uses 64-bit sums, because address + length can pass 4 GB: 0xFFFFFFFC + 8 would wrap to 4 and
    // seem to end below the limit.
    return uint64_t{address} >= start && uint64_t{address} + length <= start + bytes;
  };
  bool inside = within(poolStorage_.data(), poolStorage_.size()) || within(hobStorage_.data(), hobStorage_.size());
  // The range must fit in a single block; one that runs from one block into the next is refused
  // even if the two are adjacent.
  for (const PageBlock& block : pageBlocks_) inside = inside || within(block.memory.get(), block.bytes);
  if (!inside) return false;
  std::memcpy(out, U32ToPointer<const uint8_t>(address), length);
  return true;
}

std::optional<uint32_t> PeiFoundation::PaintedDepth(uint32_t top, uint32_t size) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Keeps top - size from wrapping below address 0.
  if (top < size) return std::nullopt;
  const uint32_t bottom = top - size;
  for (const PageBlock& block : pageBlocks_) {
    const uint32_t start = PointerToU32(block.memory.get());
    if (bottom < start || uint64_t{top} > uint64_t{start} + block.bytes) continue;
    const uint8_t* page = block.memory.get() + (bottom - start);
    // Scans upward from the lowest address, where a descending stack arrives last, so the first
    // byte without paint marks the greatest depth. With size 4096 and the first change at i =
    // 3840, the depth is 256. The offset from the block's start keeps the pattern in phase when
    // bottom is not a multiple of 4. A written byte that equals the paint goes unnoticed.
    for (uint32_t i = 0; i < size; ++i)
      if (page[i] != kPagePaint[(bottom - start + i) % 4]) return size - i;
    return 0;
  }
  return std::nullopt;
}

}  // namespace sim
