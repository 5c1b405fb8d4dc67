/*
 * Reads QEMU's memory map into a fixed array and reshapes it in place. A claim trims or splits the
 * RAM entries it overlaps and then appends its own, which leaves the map unordered, so sorting
 * belongs after the last claim. The top of low RAM depends on which entries are still typed as
 * RAM, so claims made earlier can lower it.
 */
#include "core/e820_map.h"

#include "core/fw_cfg.h"

namespace {

bool Append(E820Map* map, UINT64 base, UINT64 length, UINT32 type) {
  if (length == 0) return true;
  if (map->Count == kMaxE820Entries) return false;
  map->Entries[map->Count++] = {base, length, type};
  return true;
}

}  // namespace

const char* ReadQemuE820(E820Map* map) {
  map->Count = 0;
  FwCfgFile file;
  if (!FwCfgFind("etc/e820", &file)) return "no-etc/e820-in-fw_cfg";
  // Checked before the read, so the file cannot overrun Entries.
  if (file.Size % sizeof(E820Entry) != 0 || file.Size / sizeof(E820Entry) > kMaxE820Entries)
    return "etc/e820-malformed";
  map->Count = FwCfgRead(file, map->Entries, file.Size) / sizeof(E820Entry);
  return nullptr;
}

bool ClaimRange(E820Map* map, UINT64 base, UINT64 length, E820Type type) {
  const UINT64 end = base + length;
  // Fixed before the loop: pieces appended below start at the claim's end and need no second look.
  const UINT32 count = map->Count;
  for (UINT32 i = 0; i < count; ++i) {
    E820Entry& e = map->Entries[i];
    const UINT64 eEnd = e.Base + e.Length;
    if (e.Type != kE820Ram || eEnd <= base || e.Base >= end) continue;
    // What stays usable: the part below the claim here, the part above it
    // as a new entry.
    const UINT64 eBase = e.Base;
    // Claiming 0x30000-0x40000 from RAM at 0-0xA0000 leaves 0x30000 bytes here and appends
    // 0x40000-0xA0000.
    e.Length = base > eBase ? base - eBase : 0;
    if (eEnd > end && !Append(map, end, eEnd - end, kE820Ram)) return false;
  }
  // Drop the RAM entries the claim swallowed whole.
  UINT32 kept = 0;
  for (UINT32 i = 0; i < map->Count; ++i)
    if (map->Entries[i].Length != 0) map->Entries[kept++] = map->Entries[i];
  map->Count = kept;
  return Append(map, base, length, type);
}

void SortE820(E820Map* map) {
  for (UINT32 i = 1; i < map->Count; ++i) {
    const E820Entry e = map->Entries[i];
    UINT32 j = i;
    // The strict comparison keeps entries with equal bases in their order.
    for (; j > 0 && map->Entries[j - 1].Base > e.Base; --j) map->Entries[j] = map->Entries[j - 1];
    map->Entries[j] = e;
  }
}

UINT64 TopOfLowRam(const E820Map& map) {
  UINT64 top = 0;
  for (UINT32 i = 0; i < map.Count; ++i) {
    const E820Entry& e = map.Entries[i];
    const UINT64 end = e.Base + e.Length;
    // An entry ending exactly at 4 GB counts; one that crosses it is passed over whole, not cut.
    if (e.Type == kE820Ram && end <= (UINT64{1} << 32) && end > top) top = end;
  }
  return top;
}

UINT64 QemuTopOfLowRam() {
  static E820Map map;
  return ReadQemuE820(&map) == nullptr ? TopOfLowRam(map) : 0;
}
