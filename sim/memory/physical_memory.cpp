/*
 * Backs the simulated physical address space with host buffers for low memory, flash, one optional
 * saved-data block and SMRAM. Map turns a physical range into a host pointer and PhysicalOf goes
 * the other way, so both must know the same regions. Reads in the window between kWindowBase and
 * kWindowEnd have no buffer: Read32 answers them itself and records per processor how they were
 * walked. One mutex guards that record and the creation of SMRAM.
 */
#include "sim/memory/physical_memory.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
constexpr uint32_t kSmramSize = 0x800000;
// The sum is taken in 64 bits, so a range ending at 4 GiB does not wrap: 0xFFFFFFFC + 4 gives
// 0x100000000, not 0.
bool Inside(uint32_t address, uint32_t length, uint64_t base, uint64_t size) {
  return address >= base && uint64_t{address} + length <= base + size;
}
bool Overlaps(uint32_t address, uint64_t length, uint64_t base, uint64_t size) {
  return address < base + size && base < address + length;
}
}  // namespace

PhysicalMemory::PhysicalMemory(uint32_t processorCount, uint32_t smramBase)
    : low_(kLowMemorySize, 0), flash_(kFlashSize, 0xFF), smramBase_(smramBase), walks_(processorCount) {}

// The whole range must lie in one region; one that straddles a border gives null.
void* PhysicalMemory::Map(uint32_t address, uint32_t length) {
  if (Inside(address, length, 0, kLowMemorySize)) return low_.data() + address;
  if (Inside(address, length, kFlashBase, kFlashSize)) return flash_.data() + (address - kFlashBase);
  if (!saved_.empty() && Inside(address, length, savedBase_, saved_.size())) return saved_.data() + (address - savedBase_);
  if (Inside(address, length, smramBase_, kSmramSize)) {
    // SMRAM is allocated on first use, and the lock keeps two processors from each creating it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!smram_) {
      smram_ = std::make_unique<uint8_t[]>(kSmramSize);
      std::memset(smram_.get(), 0, kSmramSize);
    }
    return smram_.get() + (address - smramBase_);
  }
  return nullptr;
}

bool PhysicalMemory::PhysicalOf(const void* host, uint32_t* address) const {
  // Compared as integers, since ordering pointers into different buffers is unspecified in C++.
  const auto at = reinterpret_cast<uintptr_t>(host);
  auto inside = [at](const uint8_t* base, size_t size) {
    return at >= reinterpret_cast<uintptr_t>(base) && at - reinterpret_cast<uintptr_t>(base) < size;
  };
  if (inside(low_.data(), low_.size())) {
    *address = static_cast<uint32_t>(at - reinterpret_cast<uintptr_t>(low_.data()));
    return true;
  }
  if (inside(flash_.data(), flash_.size())) {
    *address = kFlashBase + static_cast<uint32_t>(at - reinterpret_cast<uintptr_t>(flash_.data()));
    return true;
  }
  if (!saved_.empty() && inside(saved_.data(), saved_.size())) {
    *address = savedBase_ + static_cast<uint32_t>(at - reinterpret_cast<uintptr_t>(saved_.data()));
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (smram_ && inside(smram_.get(), kSmramSize)) {
    *address = smramBase_ + static_cast<uint32_t>(at - reinterpret_cast<uintptr_t>(smram_.get()));
    return true;
  }
  return false;
}

bool PhysicalMemory::ProgramFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
  // The size test catches lengths that the cast to 32 bits would cut down to a fitting value.
  if (!Inside(address, static_cast<uint32_t>(bytes.size()), kFlashBase, kFlashSize) || bytes.size() > kFlashSize) return false;
  std::copy(bytes.begin(), bytes.end(), flash_.begin() + (address - kFlashBase));
  return true;
}

bool PhysicalMemory::PlaceSavedData(uint32_t address, const std::vector<uint8_t>& bytes) {
  const uint64_t length = bytes.size();
  if (length == 0 || uint64_t{address} + length > 0x100000000ull) return false;
  if (Inside(address, static_cast<uint32_t>(length), 0, kLowMemorySize)) {
    std::copy(bytes.begin(), bytes.end(), low_.begin() + address);
    return true;
  }
  // Outside low memory the block must touch no other region, and only one is accepted, so pointers
  // Map gave into saved_ stay valid.
  if (Overlaps(address, length, 0, kLowMemorySize) || Overlaps(address, length, kFlashBase, kFlashSize) ||
      Overlaps(address, length, smramBase_, kSmramSize) || Overlaps(address, length, kWindowBase, kWindowEnd - kWindowBase) ||
      !saved_.empty())
    return false;
  savedBase_ = address;
  saved_ = bytes;
  return true;
}

bool PhysicalMemory::Read32(uint32_t cpu, uint32_t address, uint32_t* value) {
  if (Inside(address, 4, kWindowBase, kWindowEnd - kWindowBase)) {
    std::lock_guard<std::mutex> lock(mutex_);
    WindowWalk& w = walks_.at(cpu);
    // Another processor is still mid-walk, so both walks are marked as overlapped.
    if (walker_ >= 0 && walker_ != static_cast<int>(cpu)) {
      w.overlapped = true;
      walks_.at(static_cast<size_t>(walker_)).overlapped = true;
    }
    // A walk ends with its read of the last line.
    walker_ = address + 0x40 >= kWindowEnd ? -1 : static_cast<int>(cpu);
    if (w.reads == 0) {
      // Later reads must each step by 0x40: after base + 0x40 only base + 0x80 keeps the walk
      // ascending.
      w.firstAddress = address;
    } else if (address != w.lastAddress + 0x40) {
      w.ascending = false;
    }
    w.lastAddress = address;
    ++w.reads;
    *value = address;  // memory holds nothing in particular; the read is what counts
    return true;
  }
  void* p = Map(address, 4);
  if (p == nullptr) return false;
  std::memcpy(value, p, 4);
  return true;
}

std::vector<WindowWalk> PhysicalMemory::Walks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return walks_;
}

}  // namespace sim
