// The feature words of every processor, their AND, and the least-featured
// processor, which the entry makes the BSP.
#pragma once

#include "mp/mp_context.h"
#include "platform/cpu_feature_words.h"

// An AP_PROCEDURE: fills entry CpuNumber of the array at FeatureArray.
void GatherFeatureWords(UINT32 CpuNumber, UINT32 FeatureArray);

// Every processor fills its entry of FeatureArray (CpuCount entries); CommonOut
// gets the AND of all of them. Returns the number of the processor whose
// words 0 to 5 carry the fewest set bits, the lowest number winning a tie;
// 0xFFFFFFFF only when CpuCount is 0.
UINT32 CollectCpuFeatures(UINT8 CpuCount, MP_SERVICES_CONTEXT* MpContext, CPU_FEATURE_WORDS* FeatureArray,
                          CPU_FEATURE_WORDS* CommonOut);

UINT8 CountBits32(UINT32 Value);
