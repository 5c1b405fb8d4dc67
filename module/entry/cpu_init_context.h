// CPU_INIT_CONTEXT: what the entry gathers for every subsystem. It lives in
// the entry's frame until the entry returns; its address is the Argument of
// most per-processor procedures, which only read it.
#pragma once

#include "platform/cpu_feature_words.h"
#include "platform/types.h"

struct CPU_POLICY;
struct CPU_INFO_RECORD;
struct MICROCODE_UPDATE_HEADER;
struct MP_SERVICES_CONTEXT;
struct MTRR_SETTINGS_TABLE;

struct CPU_INIT_CONTEXT {
  UINT32 BootMode;                     // from GetBootMode
  CPU_FEATURE_WORDS* CommonFeatures;   // AND of every processor's words, in the entry's frame
  CPU_FEATURE_WORDS* CpuFeatures;      // CpuCount entries, indexed by processor number
  CPU_INFO_RECORD* CpuInfoRecords;     // first record of CPU_INFO_HOB
  UINT32 S3ResumeData;                 // CpuS3Resume on an S3 resume, else 0
  UINT8* SetupData;                    // the entry's own copy of "Setup"; null when the pool failed
  CPU_POLICY* Policy;                  // null when the variables could not be read
  void* S3Idtr;                        // halting IDT descriptor, S3 only; null when not built
  UINT32 BspSignature;                 // CPUID 1 EAX of the BSP, stepping included
  UINT32 BspPlatformId;                // 0 to 7
  MICROCODE_UPDATE_HEADER* MicrocodeUpdate;
  UINT8 MicrocodeSiblingPass;
  MP_SERVICES_CONTEXT* MpContext;
  MTRR_SETTINGS_TABLE* MtrrTable;
  // The lock of every CMOS access the processors make while they run the
  // power-management set-up at once (see lib/cmos.h): 0 free, 1 held.
  volatile UINT32 CmosLock;
};
