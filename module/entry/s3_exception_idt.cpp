// The halting exception table of an S3 resume: any exception during the
// resume stops the processor with the vector number in AL.
#include "arch/access.h"
#include "entry/entry_steps.h"
#include "lib/service_requests.h"

namespace {

constexpr UINT32 kVectorCount = 19;
constexpr UINT32 kStubSize = 6;
constexpr UINT32 kTableBlockSize = 0xA0;
constexpr UINT32 kGateOffset = 8;  // the PEI services pointer sits at block offset 4
constexpr UINT16 kInterruptGate32 = 0x8E00;

struct IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT16 Attributes;
  UINT16 OffsetHigh;
};
static_assert(sizeof(IDT_GATE) == 8);

struct __attribute__((packed)) IDT_DESCRIPTOR {
  UINT16 Limit;
  UINT32 Base;
};
static_assert(sizeof(IDT_DESCRIPTOR) == 6);
static_assert(kGateOffset + kVectorCount * sizeof(IDT_GATE) <= kTableBlockSize);

}  // namespace

void InstallS3ExceptionIdt(const EFI_PEI_SERVICES** PeiServices, void** IdtrOut) {
  UINT16 codeSelector = ReadCodeSegment();

  auto* stubs = static_cast<UINT8*>(AllocatePoolOrReport(PeiServices, kVectorCount * kStubSize));
  if (stubs == nullptr) return;
  for (UINT32 v = 0; v < kVectorCount; ++v) {
    UINT8* stub = stubs + v * kStubSize;
    stub[0] = 0xB0;  // mov al, v
    stub[1] = static_cast<UINT8>(v);
    stub[2] = 0xFA;  // cli
    stub[3] = 0xF4;  // hlt
    stub[4] = 0xEB;  // jmp back to the cli
    stub[5] = 0xFC;
  }

  auto* block = static_cast<UINT8*>(AllocatePoolOrReport(PeiServices, kTableBlockSize));
  if (block == nullptr) return;
  UINT32 servicesPointer = PointerToU32(PeiServices);
  __builtin_memcpy(block + 4, &servicesPointer, 4);
  for (UINT32 v = 0; v < kVectorCount; ++v) {
    UINT32 handler = PointerToU32(stubs + v * kStubSize);
    IDT_GATE gate = {static_cast<UINT16>(handler), codeSelector, kInterruptGate32, static_cast<UINT16>(handler >> 16)};
    __builtin_memcpy(block + kGateOffset + v * sizeof(IDT_GATE), &gate, sizeof(gate));
  }

  auto* idtr = static_cast<IDT_DESCRIPTOR*>(AllocatePoolOrReport(PeiServices, sizeof(IDT_DESCRIPTOR)));
  if (idtr == nullptr) return;
  idtr->Limit = kVectorCount * sizeof(IDT_GATE) - 1;
  idtr->Base = PointerToU32(block + kGateOffset);
  *IdtrOut = idtr;
}
