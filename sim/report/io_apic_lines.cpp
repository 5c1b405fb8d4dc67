/*
 * Turns a JSON object of I/O APIC registers, with hex text for both index and value, into readable
 * lines. Registers below the redirection table are listed first as plain values; the rest are
 * paired into 64-bit entries, each giving one line even if only one half was written.
 */
#include "sim/report/io_apic_lines.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>

namespace sim {

namespace {

// Base 16 accepts text with or without "0x"; text that doesn't start as a hex number makes stoul
// throw.
uint32_t Hex(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); }

std::string HexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

// Registers 0x10 + 2n (bits 31:0) and 0x11 + 2n (bits 63:32) hold entry n.
constexpr uint32_t kFirstRedirectionRegister = 0x10;

// For example, 0x1a930 has vector 0x30, delivery mode 1 in bits 10:8, and bits 11, 13, 15 and 16
// set: "lowest priority, vector 0x30, masked, level, active low, logical".
std::string LowHalf(uint32_t low) {
  static const char* const kDelivery[8] = {"fixed", "lowest priority", "SMI",      "reserved (3)",
                                           "NMI",   "INIT",            "reserved (6)", "ExtINT"};
  return std::string(kDelivery[(low >> 8) & 7]) + ", vector " + HexText(low & 0xFF) +
         ((low & (1u << 16)) ? ", masked" : ", unmasked") + ((low & (1u << 15)) ? ", level" : ", edge") +
         ((low & (1u << 13)) ? ", active low" : ", active high") + ((low & (1u << 11)) ? ", logical" : ", physical");
}

}  // namespace

std::vector<std::string> IoApicLines(const nlohmann::json& ioApic) {
  struct Entry {
    // An empty optional means the register wasn't in the input, which differs from one that holds
    // zero.
    std::optional<uint32_t> low, high;
  };
  // Numeric keys put the lines in register order; as text, "0x10" would sort before "0x2".
  std::map<uint32_t, Entry> entries;
  std::map<uint32_t, uint32_t> others;
  for (auto it = ioApic.begin(); it != ioApic.end(); ++it) {
    const uint32_t index = Hex(it.key());
    const uint32_t value = Hex(it.value().get<std::string>());
    // This test also keeps the subtractions below from wrapping.
    if (index < kFirstRedirectionRegister) {
      others[index] = value;
    } else if ((index - kFirstRedirectionRegister) % 2 == 0) {
      // Even distances are low halves and odd ones high halves: 0x14 and 0x15 both give entry 2.
      entries[(index - kFirstRedirectionRegister) / 2].low = value;
    } else {
      entries[(index - kFirstRedirectionRegister) / 2].high = value;
    }
  }
  std::vector<std::string> lines;
  for (auto [index, value] : others) lines.push_back("register " + HexText(index) + " = " + HexText(value));
  for (const auto& [n, e] : entries) {
    const uint32_t first = kFirstRedirectionRegister + 2 * n;
    std::string line = "redirection entry " + std::to_string(n) + ": ";
    line += e.low ? LowHalf(*e.low) : "delivery not written";
    // The destination is the top byte of the high half, so 0x03000000 reads as 0x3.
    line += e.high ? ", destination " + HexText(*e.high >> 24) : ", destination not written";
    line += " (";
    // The raw values follow in brackets, only for the halves that were present.
    if (e.low) line += "[" + HexText(first) + "] = " + HexText(*e.low);
    if (e.low && e.high) line += ", ";
    if (e.high) line += "[" + HexText(first + 1) + "] = " + HexText(*e.high);
    lines.push_back(line + ")");
  }
  return lines;
}

}  // namespace sim
