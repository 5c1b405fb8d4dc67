// Local APIC and I/O APIC registers the MP services touch.
#pragma once

#include "platform/types.h"

constexpr UINT32 kLocalApicBase = 0xFEE00000;
constexpr UINT32 kApicIdRegister = 0xFEE00020;
constexpr UINT32 kApicVersionRegister = 0xFEE00030;
constexpr UINT32 kIcrLow = 0xFEE00300;
constexpr UINT32 kIcrHigh = 0xFEE00310;
constexpr UINT32 kSpuriousVector = 0xFEE000F0;
constexpr UINT32 kLvtLint0 = 0xFEE00350;
constexpr UINT32 kLvtLint1 = 0xFEE00360;

constexpr UINT32 MSR_X2APIC_ID = 0x802;
constexpr UINT32 MSR_X2APIC_VERSION = 0x803;
constexpr UINT32 MSR_X2APIC_SVR = 0x80F;
constexpr UINT32 MSR_X2APIC_ICR = 0x830;
constexpr UINT32 MSR_X2APIC_LINT0 = 0x835;
constexpr UINT32 MSR_X2APIC_LINT1 = 0x836;

constexpr UINT32 kApicBaseBsp = 1u << 8;
constexpr UINT32 kApicBaseX2Apic = 1u << 10;
constexpr UINT32 kApicBaseEnable = 1u << 11;

// Interrupt command values: INIT (level assert), start-up with its vector,
// and SMI (delivery mode 2, level assert, vector 0).
constexpr UINT32 kIcrInit = 0x4500;
constexpr UINT32 kIcrStartup = 0x4600;
constexpr UINT32 kIcrSmi = 0x4200;
// The bits of the low half a command write keeps as they were in x2APIC
// mode (reserved), and of the high half in xAPIC mode (below the
// destination byte).
constexpr UINT32 kIcrLowKeptBits = 0xFFF32000u;
constexpr UINT32 kIcrHighKeptBits = 0x00FFFFFFu;
constexpr UINT32 kIcrAllExcludingSelf = 0xC0000;

constexpr UINT32 kIoApicIndex = 0xFEC00000;
constexpr UINT32 kIoApicData = 0xFEC00010;
