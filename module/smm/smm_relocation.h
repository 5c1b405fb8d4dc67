// The SMM base relocation of an S3 resume, and the SMBASE plan handed on
// in CPU_SMM_BASES_HOB on every boot.
#pragma once

#include "entry/cpu_init_context.h"
#include "platform/cpu_info_hob.h"
#include "platform/cpu_smm_bases_hob.h"
#include "platform/pei_services.h"

struct MP_SERVICES_CONTEXT;

// The bytes the relocation borrows: the stub's place at 0x38000, then the
// default save-state area at 0x3FC00.
constexpr UINT32 kRelocationSaveBufferSize = 0x490;

// Plans every processor's SMBASE, fills the SMRAM fields of CPU_INFO_HOB
// (when there is one) and creates CPU_SMM_BASES_HOB; on an S3 resume with
// resume data it also relocates every processor, one at a time, and then
// programs the per-package range registers. Reports the SMM-initialization
// progress code first.
void RelocateSmmBases(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi,
                      MP_SERVICES_CONTEXT* Context, const CPU_INIT_CONTEXT* Init, CPU_INFO_HOB* CpuInfoHob);

// Saves the 0x90 bytes at 0x38000 and the 0x400 at 0x3FC00 into Buffer (of
// kRelocationSaveBufferSize bytes), then lays the stub at 0x38000, patched
// for the layout of Plan and, when the calling processor has SMRR, to
// program it.
void PrepareSmmRelocationStub(UINT8* Buffer, const CPU_SMM_BASES_HOB* Plan);
// Gives both areas back from Buffer.
void RestoreSmmRelocationArea(const UINT8* Buffer);

// AP_PROCEDURE, on the processor to relocate: the stub's new SMBASE is
// Argument; an SMI to itself runs the stub; it waits for the stub's done
// flag (no time-out: an SMI that never arrives keeps it waiting) and counts
// itself in the stub's relocation counter.
void SmmRelocateThisCpu(UINT32 CpuNumber, UINT32 NewSmbase);
