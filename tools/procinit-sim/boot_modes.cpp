/*
 * Turns a comma-separated list of boots into 32-bit mode numbers in the order given, and refuses
 * the whole list at the first item it cannot read.
 */
#include "tools/procinit-sim/boot_modes.h"

#include <sstream>

std::vector<uint32_t> ParseBootModes(const std::string& text) {
  std::vector<uint32_t> modes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "normal") {
      modes.push_back(0);
    } else if (item == "s3") {
      modes.push_back(0x11);
    } else {
      // "0x..." is hexadecimal, anything else decimal, as in machine descriptions.
      const bool hex = item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X');
      const std::string digits = hex ? item.substr(2) : item;
      size_t used = 0;
      unsigned long long value = 0;
      try {
        // std::stoull alone would take leading blanks, a sign or trailing text, so "-1" and
        // "12abc" are stopped here: used stays 0 and the item is refused below.
        if (!digits.empty() && digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos)
          value = std::stoull(digits, &used, hex ? 16 : 10);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used == 0 || value > 0xFFFFFFFFull)
        throw UsageError("--boot-mode: \"" + item + "\" is not normal, s3 or a boot-mode number");
      modes.push_back(static_cast<uint32_t>(value));
    }
  }
  // Only an empty text gets here without a mode; an empty item, as in "normal,,s3", was refused in
  // the loop.
  if (modes.empty()) throw UsageError("--boot-mode: names no boot");
  return modes;
}
