#include "lib/global_smi.h"

#include "arch/access.h"
#include "arch/image_data.h"

namespace {
// Writable static data of the image. When the image runs in place from the
// flash part these stores do not stick: the valid flag then always reads 0
// and the function answers the live bit.
MODULE_IMAGE_DATA volatile UINT8 gSmiCacheValid = 0;
MODULE_IMAGE_DATA volatile UINT8 gSmiCachedBit = 0;
}  // namespace

UINT8 GetGlobalSmiEnable() {
  UINT8 live = static_cast<UINT8>(IoRead32(kSmiControlPort) & 1);
  if (gSmiCacheValid != 0 && live == 1) gSmiCacheValid = 0;
  if (gSmiCacheValid != 0) return gSmiCachedBit;
  gSmiCachedBit = live;
  gSmiCacheValid = 1;
  return live;
}

void DisableGlobalSmi() { IoWrite32(kSmiControlPort, IoRead32(kSmiControlPort) & ~3u); }

void EnableGlobalSmi() { IoWrite32(kSmiControlPort, (IoRead32(kSmiControlPort) & ~2u) | 1u); }
