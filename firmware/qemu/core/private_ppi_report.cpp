/*
 * Looks up the first installed PPI with the private GUID and prints its descriptor and fields
 * through the pointers the database hands back.
 */
#include "core/private_ppi_report.h"

#include "core/ppi_database.h"
#include "core/report_line.h"
#include "platform/cpu_private_ppi.h"
#include "platform/module_guids.h"

void ReportPrivatePpi() {
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  void* interface = nullptr;
  const EFI_STATUS status = PpiLocate(&gCpuPrivatePpiGuid, 0, &descriptor, &interface);
  ReportLine line("private-ppi");
  line.Hex("status", status);
  // Returning here still ends the line, through its destructor, with the status as its one field;
  // a null interface stops here too, since the fields are read through it.
  if (status != EFI_SUCCESS || interface == nullptr) return;
  const auto* ppi = static_cast<const CPU_PRIVATE_PPI*>(interface);
  line.Hex("descriptor", PointerToU32(descriptor))
      .Hex("flags", descriptor->Flags)
      .Hex("interface", PointerToU32(interface))
      .Hex("mp-context", PointerToU32(ppi->MpContext))
      .Hex("policy", PointerToU32(ppi->Policy))
      .Hex("s3-resume-data", ppi->S3ResumeData)
      .Hex("cpu-info-hob", PointerToU32(ppi->CpuInfoHob))
      .Hex("wait-each", ppi->WaitEach, 2);
}
