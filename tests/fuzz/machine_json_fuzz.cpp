// Fuzz target of procinit-sim's machine description reader: arbitrary bytes
// as a user's machine file. The reader must give a machine or a
// MachineFormatError (what the tool reports as a refusal); any other
// exception, a crash, a hang (libFuzzer's -timeout) or an allocation past
// libFuzzer's -malloc_limit_mb is a finding.
//
// Volume files the text names by a relative path are looked for in an empty
// directory of the fuzzer's own, so they are missing, never a file of the
// host's.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/machine/machine_json.h"

namespace {

const std::string& EmptyDirectory() {
  static const std::string path = [] {
    char pattern[] = "/tmp/machine-json-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const sim::MachineDescription machine = sim::ParseMachineDescription(text, EmptyDirectory());
    (void)machine;
  } catch (const sim::MachineFormatError&) {
    // A clear refusal: the tool prints it and exits with its usage status.
  }
  return 0;
}
