// The PEI Foundation as the module reaches it: the services table, PPI and
// notification descriptors, and the three PPIs it consumes. All calls use the
// platform's C calling convention on IA32 (arguments on the stack, caller pops).
#pragma once

#include "platform/guid.h"
#include "platform/types.h"

struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

// Extended data attached to a status code: a header followed by the payload.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;  // size of this header, 20
  UINT16 Size;        // size of the payload that follows
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);

typedef EFI_STATUS (*EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* PpiList);
typedef EFI_STATUS (*EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN Instance,
                                         EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, void** Ppi);
typedef EFI_STATUS (*EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                         const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
typedef EFI_STATUS (*EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices, UINT32* BootMode);
typedef EFI_STATUS (*EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES** PeiServices, void** HobList);
typedef EFI_STATUS (*EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES** PeiServices, UINT16 Type, UINT16 Length,
                                         void** Hob);
typedef EFI_STATUS (*EFI_PEI_ALLOCATE_PAGES)(const EFI_PEI_SERVICES** PeiServices, UINT32 MemoryType, UINTN Pages,
                                             UINT64* Memory);
typedef EFI_STATUS (*EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES** PeiServices, UINTN Size, void** Buffer);
typedef EFI_STATUS (*EFI_PEI_REPORT_STATUS_CODE)(const EFI_PEI_SERVICES** PeiServices, UINT32 Type, UINT32 Value,
                                                 UINT32 Instance, const EFI_GUID* CallerId,
                                                 const EFI_STATUS_CODE_DATA* Data);
typedef void (*EFI_PEI_UNUSED_SERVICE)(void);

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// The services table. Only the entries the module calls carry a type; the
// others keep their slots so that every used entry sits at its offset.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;                 // 0x18
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;            // 0x1C
  EFI_PEI_LOCATE_PPI LocatePpi;                   // 0x20
  EFI_PEI_NOTIFY_PPI NotifyPpi;                   // 0x24
  EFI_PEI_GET_BOOT_MODE GetBootMode;              // 0x28
  EFI_PEI_UNUSED_SERVICE SetBootMode;             // 0x2C
  EFI_PEI_GET_HOB_LIST GetHobList;                // 0x30
  EFI_PEI_CREATE_HOB CreateHob;                   // 0x34
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;       // 0x38
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;         // 0x3C
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;      // 0x40
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;        // 0x44
  EFI_PEI_ALLOCATE_PAGES AllocatePages;           // 0x48
  EFI_PEI_ALLOCATE_POOL AllocatePool;             // 0x4C
  EFI_PEI_UNUSED_SERVICE CopyMem;                 // 0x50
  EFI_PEI_UNUSED_SERVICE SetMem;                  // 0x54
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;    // 0x58
  EFI_PEI_UNUSED_SERVICE ResetSystem;             // 0x5C
};
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x28);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 0x48);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C);
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 0x58);

// Descriptor flags.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  void* Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);

typedef EFI_STATUS (*EFI_PEIM_NOTIFY_ENTRY_POINT)(const EFI_PEI_SERVICES** PeiServices,
                                                  const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);

struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);

// EFI_PEI_STALL_PPI: Stall is the second member.
struct EFI_PEI_STALL_PPI;
typedef EFI_STATUS (*EFI_PEI_STALL)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* This,
                                    UINTN Microseconds);
struct EFI_PEI_STALL_PPI {
  UINTN Resolution;
  EFI_PEI_STALL Stall;
};
static_assert(offsetof(EFI_PEI_STALL_PPI, Stall) == 4);

// EFI_PEI_READ_ONLY_VARIABLE_PPI: GetVariable is the first member.
typedef EFI_STATUS (*EFI_PEI_GET_VARIABLE)(const EFI_PEI_SERVICES** PeiServices, const CHAR16* VariableName,
                                           const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                           void* Data);
struct EFI_PEI_READ_ONLY_VARIABLE_PPI {
  EFI_PEI_GET_VARIABLE GetVariable;
  EFI_PEI_UNUSED_SERVICE GetNextVariableName;
};
static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE_PPI, GetVariable) == 0);

// Memory type of AllocatePages used by the module: boot-services data.
constexpr UINT32 EfiBootServicesData = 4;

// Convenience for callers: the table behind the double pointer the PEI
// Foundation hands out.
inline const EFI_PEI_SERVICES* Services(const EFI_PEI_SERVICES** peiServices) { return *peiServices; }
