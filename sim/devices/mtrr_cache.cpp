/*
 * Checks MTRR and CR0 writes against the hardware's rules, logs those that succeed, and turns a
 * processor's registers into a map of memory types. MsrWrite asks Refusal first, then the MSR
 * file, and records the change only after both accept it. The register values live in the MSR
 * file, so EffectiveMap reads them there and not from the log; the mutex guards the log alone.
 */
#include "sim/devices/mtrr_cache.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "sim/common/hex.h"

namespace sim {

namespace {

constexpr uint32_t kCapability = 0xFE;
constexpr uint32_t kDefaultType = 0x2FF;
constexpr uint32_t kNoEvictMode = 0x2E0;
constexpr uint32_t kPrefetchControl = 0x1A4;  // no rules of its own here, but its writes belong to the record
constexpr uint32_t kFirstVariable = 0x200;
constexpr uint32_t kVariableEnd = 0x240;  // 32 pairs at most
constexpr uint32_t kFixed[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

bool IsFixed(uint32_t index) { return std::find(std::begin(kFixed), std::end(kFixed), index) != std::end(kFixed); }

// Where the eight ranges of a fixed MTRR start and how long each is.
void FixedLayout(uint32_t index, uint64_t* base, uint64_t* size) {
  // For example, 0x259 starts at 0xA0000 in steps of 16 KB, and 0x269 at 0xC8000 in steps of 4 KB.
  if (index == 0x250) {
    *base = 0, *size = 0x10000;
  } else if (index == 0x258 || index == 0x259) {
    *base = 0x80000 + (index - 0x258) * 0x20000, *size = 0x4000;
  } else {
    *base = 0xC0000 + (index - 0x268) * 0x8000, *size = 0x1000;
  }
}

}  // namespace

const char* MemoryTypeName(uint8_t type) {
  switch (type) {
    case kTypeUncacheable:
      return "UC";
    case kTypeWriteCombining:
      return "WC";
    case kTypeWriteThrough:
      return "WT";
    case kTypeWriteProtected:
      return "WP";
    case kTypeWriteBack:
      return "WB";
    default:
      return "mixed";
  }
}

// Shifting a 64-bit value by 64 is undefined, so such a width gets an all-ones mask; a width of 36
// gives 0xFFFFFFFFF.
MtrrCache::MtrrCache(const MachineDescription& machine, MsrFile& msrs, const std::atomic<uint64_t>& clockUs)
    : msrs_(msrs),
      clockUs_(clockUs),
      addressMask_(machine.physicalAddressBits >= 64 ? ~0ull : (1ull << machine.physicalAddressBits) - 1) {}

bool MtrrCache::Owns(uint32_t index) {
  return (index >= kFirstVariable && index < kVariableEnd) || IsFixed(index) || index == kDefaultType ||
         index == kNoEvictMode || index == kPrefetchControl;
}

// Where Peek yields nothing the register counts as 0, so without a capability register there are
// no fixed ranges, no write combining and no variable pairs.
uint64_t MtrrCache::Read(uint32_t cpu, uint32_t index) const { return msrs_.Peek(cpu, index).value_or(0); }

std::string MtrrCache::Refusal(uint32_t cpu, uint32_t index, uint64_t value) const {
  const uint64_t capability = Read(cpu, kCapability);
  const bool writeCombining = (capability & 0x400) != 0;
  auto typeRefused = [&](uint64_t type) -> std::string {
    if (type == kTypeUncacheable || type == kTypeWriteThrough || type == kTypeWriteProtected ||
        type == kTypeWriteBack || (type == kTypeWriteCombining && writeCombining))
      return "";
    return "reserved memory type " + Hex(type);
  };
  const uint64_t aboveWidth = ~addressMask_;
  if (index == kDefaultType) {
    // 0xCFF leaves the type in bits 7:0 and the two enable bits, 10 (fixed ranges) and 11 (all
    // MTRRs).
    if (value & ~0xCFFull) return "reserved bits " + Hex(value & ~0xCFFull) + " of the default type register";
    return typeRefused(value & 0xFF);
  }
  if (IsFixed(index)) {
    if ((capability & 0x100) == 0) return "no fixed-range MTRRs";
    // Each byte types its own range, and one bad byte refuses the whole register.
    for (int byte = 0; byte < 8; ++byte) {
      std::string why = typeRefused(value >> (8 * byte) & 0xFF);
      if (!why.empty()) return why;
    }
    return "";
  }
  if (index >= kFirstVariable && index < kVariableEnd) {
    // The low byte of the capability counts pairs, two registers each: with 10 pairs the last one
    // accepted is 0x213.
    if (index >= kFirstVariable + 2 * (capability & 0xFF)) return "beyond the variable MTRRs of MSR 0xFE";
    if (value & aboveWidth) return "bits at or above the physical address width";
    if ((index & 1) == 0) {
      if (value & 0xF00) return "reserved bits 11:8 of a base register";
      return typeRefused(value & 0xFF);
    }
    // Bit 11 is left out of the test because it is the bit that makes the pair valid.
    if (value & 0x7FF) return "reserved bits 10:0 of a mask register";
    return "";
  }
  return "";
}

void MtrrCache::Record(const SimProcessor& cpu, CacheEvent::Kind kind, uint32_t msr, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  CacheEvent event;
  // Taken under the lock, so the number equals the event's position in the list.
  event.sequence = events_.size();
  event.virtualTimeUs = clockUs_.load();
  event.cpu = cpu.index;
  event.apicId = cpu.described.apicId;
  event.kind = kind;
  event.msr = msr;
  event.value = value;
  events_.push_back(event);
}

bool MtrrCache::MsrWrite(const SimProcessor& cpu, uint32_t index, uint64_t value) {
  // For a register the machine lacks the rules are skipped, so that the fault comes from the MSR
  // file and is not recorded here as a bad value.
  if (msrs_.Implemented(index)) {
    std::string why = Refusal(cpu.index, index, value);
    if (!why.empty()) {
      msrs_.RecordFault(cpu.index, true, index, value, why);
      return false;
    }
  }
  if (!msrs_.Write(cpu.index, index, value)) return false;
  Record(cpu, CacheEvent::Kind::Msr, index, value);
  return true;
}

bool MtrrCache::WriteCr0(SimProcessor& cpu, uint32_t value) {
  const uint32_t cd = 1u << 30, nw = 1u << 29;
  if ((value & nw) && !(value & cd)) return false;
  Record(cpu, CacheEvent::Kind::Cr0, 0, value);
  cpu.cr0 = value;
  return true;
}

void MtrrCache::Instruction(const SimProcessor& cpu, CacheOperation operation) {
  Record(cpu, operation == CacheOperation::Wbinvd ? CacheEvent::Kind::Wbinvd : CacheEvent::Kind::Invd, 0, 0);
}

std::vector<CacheEvent> MtrrCache::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<MemoryRange> MtrrCache::EffectiveMap(uint32_t cpu) const {
  // A 64-bit width would end at 2^64, which no uint64_t holds: the map of
  // such a machine stops at 2^63.
  const uint64_t top = addressMask_ == ~0ull ? 1ull << 63 : addressMask_ + 1;
  const uint64_t defaultType = Read(cpu, kDefaultType);
  std::vector<MemoryRange> pieces;
  // With bit 11 clear the MTRRs are off and all memory is uncacheable, whatever the ranges hold.
  if ((defaultType & 0x800) == 0) return {{0, top, kTypeUncacheable}};
  const uint64_t capability = Read(cpu, kCapability);
  const bool fixed = (defaultType & 0x400) != 0 && (capability & 0x100) != 0;

  struct Variable {
    uint64_t base, mask, end;
    uint8_t type;
  };
  std::vector<Variable> variables;
  // Holds the addresses where the type may change, so that one lookup at the start of a piece
  // serves up to the next bound. With fixed ranges on, the variable ones matter only from 1 MB.
  std::set<uint64_t> bounds{fixed ? 0x100000ull : 0ull, top};
  for (uint32_t pair = 0; pair < (capability & 0xFF); ++pair) {
    uint64_t base = Read(cpu, kFirstVariable + 2 * pair), mask = Read(cpu, kFirstVariable + 2 * pair + 1);
    if ((mask & 0x800) == 0) continue;
    Variable v;
    v.mask = mask & addressMask_ & ~0xFFFull;
    v.base = base & v.mask;
    v.type = static_cast<uint8_t>(base & 0xFF);
    // A range is taken as contiguous from the mask's lowest set bit.
    const uint64_t size = v.mask == 0 ? top : v.mask & (~v.mask + 1);
    // With a width of 36, a mask register of 0xFC0000800 leaves 0xFC0000000, whose lowest set bit
    // makes the range 1 GB long. An empty mask matches every address and so reaches to the top.
    v.end = v.base + size;
    variables.push_back(v);
    bounds.insert(v.base);
    bounds.insert(v.end);
  }
  auto typeAt = [&](uint64_t address) -> uint8_t {
    // A set, so that overlapping ranges of the same type count once. Uncacheable beats everything,
    // write-through beats write-back, and other mixtures have no defined result; the default type
    // applies only where no range matches.
    std::set<uint8_t> types;
    for (const Variable& v : variables)
      if ((address & v.mask) == v.base) types.insert(v.type);
    if (types.empty()) return static_cast<uint8_t>(defaultType & 0xFF);
    if (types.count(kTypeUncacheable)) return kTypeUncacheable;
    if (types.size() == 1) return *types.begin();
    if (types == std::set<uint8_t>{kTypeWriteThrough, kTypeWriteBack}) return kTypeWriteThrough;
    return kMixedType;
  };

  // The table lists the registers in address order and their ranges join up from 0 to 1 MB, so the
  // pieces come out ascending, as the merge below needs.
  if (fixed)
    for (uint32_t index : kFixed) {
      uint64_t base = 0, size = 0;
      FixedLayout(index, &base, &size);
      const uint64_t value = Read(cpu, index);
      for (int k = 0; k < 8; ++k)
        pieces.push_back({base + k * size, base + (k + 1) * size, static_cast<uint8_t>(value >> (8 * k) & 0xFF)});
    }
  const uint64_t from = fixed ? 0x100000 : 0;
  for (auto it = bounds.begin(); it != bounds.end(); ++it) {
    auto next = std::next(it);
    if (next == bounds.end() || *it >= top) break;
    // No piece is lost here, because 1 MB is itself a bound whenever the fixed ranges are on.
    if (*it < from) continue;
    pieces.push_back({*it, std::min(*next, top), typeAt(*it)});
  }
  std::vector<MemoryRange> merged;
  for (const MemoryRange& piece : pieces) {
    if (!merged.empty() && merged.back().type == piece.type && merged.back().end == piece.base)
      merged.back().end = piece.end;
    else
      merged.push_back(piece);
  }
  return merged;
}

}  // namespace sim
