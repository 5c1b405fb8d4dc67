/*
 * Defines the volume command with its build and show subcommands, and runs the one that was
 * parsed. AddVolumeCommand binds the options to fields of the VolumeCommand, so that object must
 * stay alive through parsing and be the one given to RunVolumeCommand. Numbers are kept as text
 * until the run, so a bad one is reported as a VolumeInputError like any other bad input. Building
 * assembles the whole volume in memory before the output is opened; showing passes the file's
 * bytes and an optional processor on to ShowVolume.
 */
#include "tools/volume/volume_command.h"

#include <fstream>
#include <iostream>

#include "tools/volume/volume_assembler.h"
#include "tools/volume/volume_show.h"

namespace volume_tool {

namespace {

// "0x..." is hexadecimal, anything else decimal.
uint32_t ParseU32(const std::string& text, const std::string& option, uint32_t max) {
  // A bare "0x" is not taken as hexadecimal, and is then refused for its x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Ten digits are enough for 4294967295 and keep std::stoull from overflowing. The character test
  // refuses signs and spaces, which std::stoull would accept.
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    throw VolumeInputError(option + ": \"" + text + "\" is not a number");
  const unsigned long long value = std::stoull(digits, nullptr, hex ? 16 : 10);
  if (value > max)
    throw VolumeInputError(option + ": " + text + " is out of range (at most " + std::to_string(max) + ")");
  return static_cast<uint32_t>(value);
}

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> bytes = ReadInputFile(path);
  return std::string(bytes.begin(), bytes.end());
}

int Build(const VolumeCommand& c) {
  const uint32_t fvLength = c.fvLength.empty() ? 0 : ParseU32(c.fvLength, "--fv-length", 0xFFFFFFFF);
  // True when both are empty or both are given, so exactly one source remains.
  if (c.list.empty() == c.updateFiles.empty())
    throw VolumeInputError("volume build: give either raw update files or --json LIST");
  std::vector<uint8_t> volume;
  if (!c.list.empty()) {
    volume = VolumeFromSyntheticUpdates(ParseSyntheticUpdates(ReadText(c.list), c.list), fvLength);
  } else {
    std::vector<std::vector<uint8_t>> files;
    for (const std::string& path : c.updateFiles) {
      files.push_back(ReadInputFile(path));
      // Checked file by file, so that a message names the file and an offset within it.
      CheckRawUpdates(files.back(), path);
    }
    volume = VolumeFromRawUpdates(files, fvLength);
  }
  // Opening truncates the file, so it waits until the input has been accepted: refused input
  // leaves an earlier output as it was.
  std::ofstream out(c.output, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(volume.data()), static_cast<std::streamsize>(volume.size()));
  // Closing flushes what is still buffered, and a failure there shows only in the state tested
  // afterwards.
  out.close();
  if (!out) throw VolumeInputError("--output: cannot write " + c.output);
  std::cout << c.output << ": a volume of " << volume.size() << " bytes\n";
  return 0;
}

int Show(const VolumeCommand& c) {
  std::optional<ProcessorQuery> query;
  if (!c.signature.empty()) {
    query =
        ProcessorQuery{ParseU32(c.signature, "--signature", 0xFFFFFFFF), ParseU32(c.platformId, "--platform-id", 7)};
  }
  return ShowVolume(ReadInputFile(c.volume), c.volume, query, std::cout);
}

}  // namespace

void AddVolumeCommand(CLI::App& app, VolumeCommand& c) {
  c.command = app.add_subcommand("volume", "Build a firmware volume with a microcode file, or show one");
  // Exactly one subcommand is required, which lets RunVolumeCommand take "not build" as show.
  c.command->require_subcommand(1, 1);
  c.build = c.command->add_subcommand("build", "Build a volume from raw update files or a JSON list of updates");
  c.build->add_option("--output,-o", c.output, "The volume file to write")->required();
  auto* list = c.build->add_option("--json", c.list, "A JSON list of synthetic updates");
  c.build->add_option("updates", c.updateFiles, "Raw update files: headers and data back to back")->excludes(list);
  c.build->add_option("--fv-length", c.fvLength, "The volume's length (default: the 4-KB blocks that hold it)");
  c.show = c.command->add_subcommand("show", "Show a volume's files and updates, and what the search answers");
  c.show->add_option("volume", c.volume, "The volume file")->required();
  auto* signature = c.show->add_option("--signature", c.signature, "A processor's CPUID 1 EAX");
  auto* platform = c.show->add_option("--platform-id", c.platformId, "Its platform ID, 0 to 7");
  // Each option needs the other, so Show can test the signature alone to know that both were
  // given.
  signature->needs(platform);
  platform->needs(signature);
}

int RunVolumeCommand(const VolumeCommand& c) { return c.build->parsed() ? Build(c) : Show(c); }

}  // namespace volume_tool
