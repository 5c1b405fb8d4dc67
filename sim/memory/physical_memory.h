// The physical memory the module addresses by number: low memory, SMRAM,
// the flash part and the memory window read once per package. Anything else
// is unbacked, and an access there stops the boot with a diagnosis.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

constexpr uint32_t kLowMemorySize = 0xA0000;  // 640 KB below the legacy video hole
constexpr uint32_t kFlashBase = 0xFF800000;   // 8 MB of flash ending at 4 GB
constexpr uint32_t kFlashSize = 0x00800000;
constexpr uint32_t kWindowBase = 0x10000000;  // 24 MB read through ReadPhysical32 only
constexpr uint32_t kWindowEnd = 0x11800000;

// What one processor read from the window.
struct WindowWalk {
  uint32_t reads = 0;
  uint32_t firstAddress = 0;
  uint32_t lastAddress = 0;
  bool ascending = true;        // every read above the one before, 0x40 apart
  bool overlapped = false;      // another processor was walking at the same time
};

class PhysicalMemory {
 public:
  PhysicalMemory(uint32_t processorCount, uint32_t smramBase);

  // Host pointer for [address, address + length), or null when unbacked.
  void* Map(uint32_t address, uint32_t length);
  // The physical address of a host pointer Map gave out, or false when the
  // pointer lies in no memory Map hands out (the inverse of Map).
  bool PhysicalOf(const void* host, uint32_t* address) const;
  // Lays bytes into the flash part at a physical address (false: they do not fit).
  bool ProgramFlash(uint32_t address, const std::vector<uint8_t>& bytes);
  // Lays what another firmware phase saved for an S3 resume at its physical
  // address: into low memory when it lies there, else into memory of its
  // own, backed for exactly these bytes, where it touches no other memory
  // and ends by 4 GB. False, and nothing laid, anywhere else (SMRAM, the
  // flash part, the window, or across the edge of one).
  bool PlaceSavedData(uint32_t address, const std::vector<uint8_t>& bytes);
  // A 32-bit read; false when unbacked.
  bool Read32(uint32_t cpu, uint32_t address, uint32_t* value);

  uint8_t* Low() { return low_.data(); }
  std::vector<WindowWalk> Walks() const;

 private:
  std::vector<uint8_t> low_;
  std::vector<uint8_t> flash_;
  uint32_t smramBase_;
  std::unique_ptr<uint8_t[]> smram_;
  uint32_t savedBase_ = 0;
  std::vector<uint8_t> saved_;  // PlaceSavedData's memory of its own; empty: none
  mutable std::mutex mutex_;
  std::vector<WindowWalk> walks_;
  int walker_ = -1;  // the processor whose walk is in progress
};

}  // namespace sim
