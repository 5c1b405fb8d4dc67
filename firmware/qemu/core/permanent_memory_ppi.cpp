#include "core/permanent_memory_ppi.h"

namespace {
UINT32 gNoInterface = 0;  // the PPI has no interface; any non-null will do
}  // namespace

const EFI_GUID gPermanentMemoryInstalledPpiGuid = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};

const EFI_PEI_PPI_DESCRIPTOR gPermanentMemoryPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPermanentMemoryInstalledPpiGuid,
    &gNoInterface};
