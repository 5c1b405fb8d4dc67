// The SMI handler that relocates one processor's SMBASE: 0x90 bytes of
// 16-bit SMM code, copied to the default entry point 0x38000 and patched
// there. It runs with CS based at the default SMBASE 0x30000 and flat data
// segments, so CS:0xFEF8 is the SMBASE field of the save state.
//
// On each SMI it writes the new SMBASE (patched before every SMI) into the
// save state and 1 at new SMBASE + 0x8004, writes the reserved region's base
// into the save state at 0xFEEC, clears two parts of the reserved region
// while its relocation counter is 0 (only the first processor relocated),
// programs the SMRR pair when patched for it, sets its done flag and
// resumes; at RSM the processor takes the new SMBASE.
#pragma once

#include "platform/types.h"

constexpr UINT32 kSmmRelocationStubSize = 0x90;

// Immediates and bytes the relocation patches, as offsets into the stub.
constexpr UINT32 kStubNewSmbase = 0x02;              // u32: the SMBASE of the processor now relocated
constexpr UINT32 kStubSmbaseField = 0x07;            // u16: save-state offset of the SMBASE field
constexpr UINT32 kStubReservedRegionBase = 0x1D;     // u32: ReservedRegionBase
constexpr UINT32 kStubReservedRegionField = 0x22;    // u16: save-state offset that receives it
constexpr UINT32 kStubRelocationCounter = 0x29;      // u16: processors relocated so far
constexpr UINT32 kStubSmrrSkip = 0x61;               // EB 24, or 90 90 to program SMRR
constexpr UINT32 kStubSmrrBaseMsr = 0x65;            // u32: 0x1F2; the mask MSR is the next one
constexpr UINT32 kStubSmrrBaseLow = 0x6B;            // u32
constexpr UINT32 kStubSmrrBaseHigh = 0x71;           // u32
constexpr UINT32 kStubSmrrMaskLow = 0x7B;            // u32
constexpr UINT32 kStubSmrrMaskHigh = 0x81;           // u32
constexpr UINT32 kStubDoneFlag = 0x8F;               // u8: set by the stub before RSM

inline constexpr UINT8 kSmmRelocationStub[kSmmRelocationStubSize] = {
    0x66, 0xB8, 0x00, 0x00, 0x00, 0x00,              // 00 mov eax, new SMBASE
    0xBB, 0x00, 0x00,                                // 06 mov bx, SMBASE field
    0x66, 0x2E, 0x89, 0x07,                          // 09 mov cs:[bx], eax
    0x66, 0xBB, 0x01, 0x00, 0x00, 0x00,              // 0D mov ebx, 1
    0x67, 0x66, 0x89, 0x98, 0x04, 0x80, 0x00, 0x00,  // 13 mov [eax + 0x8004], ebx
    0x66, 0xB8, 0xFF, 0xFF, 0xFF, 0xFF,              // 1B mov eax, reserved region base
    0xBB, 0x00, 0x00,                                // 21 mov bx, its save-state field
    0x66, 0x2E, 0x89, 0x07,                          // 24 mov cs:[bx], eax
    0xBB, 0x00, 0x00,                                // 28 mov bx, relocation counter
    0x0B, 0xDB,                                      // 2B or bx, bx
    0x75, 0x32,                                      // 2D jnz 0x61: not the first processor
    0x66, 0x89, 0xC3,                                // 2F mov ebx, eax
    0x66, 0x8B, 0xF8,                                // 32 mov edi, eax
    0x66, 0x81, 0xC7, 0x00, 0x00, 0x10, 0x00,        // 35 add edi, 0x100000
    0x66, 0xB9, 0x00, 0x20, 0x00, 0x00,              // 3C mov ecx, 0x2000
    0x66, 0x33, 0xC0,                                // 42 xor eax, eax
    0x66, 0x67, 0xAB,                                // 45 stosd [edi]
    0x67, 0xE2, 0xFA,                                // 48 loop 0x45 (ecx)
    0x66, 0x89, 0xDF,                                // 4B mov edi, ebx
    0x66, 0x81, 0xC7, 0x00, 0x00, 0x20, 0x00,        // 4E add edi, 0x200000
    0x66, 0xB9, 0x00, 0x00, 0x08, 0x00,              // 55 mov ecx, 0x80000
    0x66, 0x67, 0xAB,                                // 5B stosd [edi]
    0x67, 0xE2, 0xFA,                                // 5E loop 0x5B (ecx)
    0xEB, 0x24,                                      // 61 jmp 0x87: no SMRR
    0x66, 0xB9, 0x00, 0x00, 0x00, 0x00,              // 63 mov ecx, SMRR base MSR
    0x66, 0xB8, 0x00, 0x00, 0x00, 0x00,              // 69 mov eax, base low
    0x66, 0xBA, 0x00, 0x00, 0x00, 0x00,              // 6F mov edx, base high
    0x0F, 0x30,                                      // 75 wrmsr
    0x66, 0x41,                                      // 77 inc ecx: the mask MSR
    0x66, 0xB8, 0x00, 0x00, 0x00, 0x00,              // 79 mov eax, mask low
    0x66, 0xBA, 0x00, 0x00, 0x00, 0x00,              // 7F mov edx, mask high
    0x0F, 0x30,                                      // 85 wrmsr
    0xB0, 0x01,                                      // 87 mov al, 1
    0x2E, 0xA2, 0x8F, 0x80,                          // 89 mov cs:[0x808F], al: done
    0x0F, 0xAA,                                      // 8D rsm
    0x00,                                            // 8F the done flag
};

// Each patched place sits where its instruction puts its immediate.
static_assert(kSmmRelocationStub[kStubNewSmbase - 2] == 0x66 && kSmmRelocationStub[kStubNewSmbase - 1] == 0xB8);
static_assert(kSmmRelocationStub[kStubSmbaseField - 1] == 0xBB);
static_assert(kSmmRelocationStub[kStubReservedRegionBase - 2] == 0x66 &&
              kSmmRelocationStub[kStubReservedRegionBase - 1] == 0xB8);
static_assert(kSmmRelocationStub[kStubReservedRegionField - 1] == 0xBB);
static_assert(kSmmRelocationStub[kStubRelocationCounter - 1] == 0xBB);
static_assert(kSmmRelocationStub[kStubSmrrSkip] == 0xEB && kStubSmrrSkip + 2 + kSmmRelocationStub[kStubSmrrSkip + 1] == 0x87);
static_assert(kSmmRelocationStub[kStubSmrrBaseMsr - 2] == 0x66 && kSmmRelocationStub[kStubSmrrBaseMsr - 1] == 0xB9);
static_assert(kSmmRelocationStub[kStubSmrrBaseLow - 2] == 0x66 && kSmmRelocationStub[kStubSmrrBaseLow - 1] == 0xB8);
static_assert(kSmmRelocationStub[kStubSmrrBaseHigh - 2] == 0x66 && kSmmRelocationStub[kStubSmrrBaseHigh - 1] == 0xBA);
static_assert(kSmmRelocationStub[kStubSmrrMaskLow - 2] == 0x66 && kSmmRelocationStub[kStubSmrrMaskLow - 1] == 0xB8);
static_assert(kSmmRelocationStub[kStubSmrrMaskHigh - 2] == 0x66 && kSmmRelocationStub[kStubSmrrMaskHigh - 1] == 0xBA);
static_assert(kSmmRelocationStub[kStubDoneFlag - 8] == 0xB0 && kSmmRelocationStub[kStubDoneFlag - 5] == 0xA2 &&
              kSmmRelocationStub[kStubDoneFlag - 2] == 0x0F && kSmmRelocationStub[kStubDoneFlag - 1] == 0xAA);
// The done-flag store addresses the flag itself: CS:0x808F is 0x38000 + 0x8F.
static_assert(kSmmRelocationStub[0x8B] + (kSmmRelocationStub[0x8C] << 8) == 0x8000 + kStubDoneFlag);
// The counter test jumps to the SMRR step, past the clearing.
static_assert(kSmmRelocationStub[0x2D] == 0x75 && 0x2F + kSmmRelocationStub[0x2E] == kStubSmrrSkip);
