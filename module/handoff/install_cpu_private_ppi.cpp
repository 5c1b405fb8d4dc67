/*
 * Builds a PPI and its descriptor in pool memory and installs them. Neither may live on the stack,
 * because the PEI core keeps the descriptor's address rather than a copy.
 */
#include "handoff/cpu_private_ppi.h"
#include "lib/base_memory.h"
#include "lib/service_requests.h"
#include "platform/module_guids.h"

void InstallCpuPrivatePpi(const EFI_PEI_SERVICES** PeiServices, MP_SERVICES_CONTEXT* MpContext,
                          const CPU_INIT_CONTEXT* Context, CPU_INFO_HOB* CpuInfoHob, UINT8 WaitEach) {
  auto* ppi = static_cast<CPU_PRIVATE_PPI*>(AllocatePoolOrReport(PeiServices, sizeof(CPU_PRIVATE_PPI)));
  if (ppi == nullptr) return;
  auto* descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR*>(AllocatePoolOrReport(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  // PEI offers no service to free pool, so the block already allocated is simply left.
  if (descriptor == nullptr) return;
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = &gCpuPrivatePpiGuid;
  descriptor->Ppi = ppi;
  SetMem(ppi, sizeof(*ppi), 0);  // the padding after WaitEach too
  ppi->MpContext = MpContext;
  ppi->Policy = Context->Policy;
  ppi->S3ResumeData = Context->S3ResumeData;
  ppi->CpuInfoHob = CpuInfoHob;
  ppi->WaitEach = WaitEach;
  // Installing comes last, since it can notify listeners at once and they must find the PPI
  // filled.
  Services(PeiServices)->InstallPpi(PeiServices, descriptor);
}
