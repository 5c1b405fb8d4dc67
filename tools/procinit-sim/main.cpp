// procinit-sim: boots the module on a described machine and says what came
// out of it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sim/machine/machine_json.h"
#include "sim/machine/presets.h"
#include "sim/platform/boot_runner.h"
#include "sim/report/report.h"
#include "sim/report/trace_events.h"
#include "tools/procinit-sim/bench.h"
#include "tools/procinit-sim/boot_modes.h"
#include "tools/procinit-sim/diff_command.h"
#include "tools/procinit-sim/progress.h"
#include "tools/procinit-sim/usage.h"
#include "tools/sweep/sweep_command.h"
#include "tools/volume/volume_assembler.h"
#include "tools/volume/volume_command.h"

namespace {

// Opened before the boot, so that a file that cannot be written costs no boot.
std::unique_ptr<std::ofstream> OpenOutput(const std::string& path, const char* option) {
  auto file = std::make_unique<std::ofstream>(path);
  if (!*file) throw UsageError(std::string(option) + ": cannot write " + path);
  return file;
}

// Closes before testing the stream, because the text may sit in the buffer until then and a full
// disk would show only at the flush. The file cannot be written again after this call.
void Finish(std::ofstream& file, const std::string& text, const std::string& path, const char* option) {
  file << text;
  file.close();
  if (!file) throw UsageError(std::string(option) + ": cannot write " + path);
}

// Does the whole `run` command: options, machine, output files, boots, then the outputs. Returns 0
// when the report calls the boots clean and 1 when it does not; input or output it cannot use
// leaves as an exception, which main turns into status 2.
int Run(const std::string& machineFile, const std::string& preset, const std::string& bootModes,
        const std::string& jsonOut, const std::string& traceOut, int stuckAfterMs) {
  sim::BootOptions options;
  if (!bootModes.empty()) options.bootModes = ParseBootModes(bootModes);
  options.stuckAfter = std::chrono::milliseconds(stuckAfterMs);
  // The command line excludes giving both a file and a preset, so no choice between them is lost
  // here. Loading comes before the output files are opened, since opening truncates them: a
  // machine that is refused leaves an earlier report in place.
  sim::MachineDescription machine = machineFile.empty()
                                        ? sim::LoadPreset(preset.empty() ? sim::kDefaultPreset : preset)
                                        : sim::LoadMachineFile(machineFile);
  // A null pointer means that no such file was asked for. For --json that includes "-", which goes
  // to standard output and must not create a file of that name.
  std::unique_ptr<std::ofstream> jsonFile, traceFile;
  if (!jsonOut.empty() && jsonOut != "-") jsonFile = OpenOutput(jsonOut, "--json");
  if (!traceOut.empty()) traceFile = OpenOutput(traceOut, "--trace");

  Progress progress("run " + machine.name, options.bootModes.size());
  // The callback holds progress by reference, so it may be called only while this function runs;
  // RunBootSequence is the one place that gets it.
  options.bootBegins = [&](size_t, uint32_t mode) { progress.Step("boot, mode " + sim::HexString(mode)); };
  sim::SequenceResult result = sim::RunBootSequence(machine, options);
  // The progress line shares the terminal with the report, so it has to be gone before the first
  // line of output.
  progress.Clear();
  nlohmann::json report = sim::BuildJsonReport(result);
  // Whatever the boots did, stuck or not: the trace shows how far they got.
  if (traceFile) Finish(*traceFile, sim::BuildTraceEvents(result).dump() + "\n", traceOut, "--trace");
  // With "-" the text report is left out, so that standard output holds one JSON document that
  // another program can parse. With a file name both are produced: text on standard output, JSON
  // in the file.
  if (jsonOut == "-") {
    std::cout << report.dump(2) << "\n";
  } else {
    std::cout << sim::RenderTextReport(report);
    if (jsonFile) Finish(*jsonFile, report.dump(2) + "\n", jsonOut, "--json");
  }
  return report["clean"].get<bool>() ? 0 : 1;
}

// Parses every embedded description in full to get its processor count and description, but boots
// nothing.
int ListPresets() {
  for (const auto& preset : sim::EmbeddedPresets()) {
    sim::MachineDescription m = sim::ParseMachineDescription(preset.json);
    std::printf("%-26s %3zu processors  %s%s\n", preset.name, m.processors.size(), m.description.c_str(),
                std::string(preset.name) == sim::kDefaultPreset ? "  (default)" : "");
  }
  return 0;
}

// Messages are one line: a file name or field with a line break in it is
// shown escaped.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there,
      // compare below 0x20 and turn into a question mark.
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

// The one way out for a command line or input that cannot be used: the message goes to standard
// error, so standard output stays free for results, and the returned 2 becomes the exit status.
int Refuse(const std::string& why) {
  std::fprintf(stderr, "procinit-sim: %s\n", OneLine(why).c_str());
  return 2;
}

}  // namespace

// Puts the default command in place, declares all commands to CLI11, parses, and hands over to the
// one that was named. CLI11 stores values through references to the local variables below, so they
// must outlive the parse, and their initial values are the defaults when an option is absent.
int main(int argc, char** argv) {
  // `run` is the default command: a command line that starts with an option
  // (or is empty) runs.
  std::vector<std::string> args(argv + 1, argv + argc);
  // "procinit-sim --json -" becomes "run --json -", and "--help" alone becomes "run --help". After
  // this args[0] exists, which the command check further down relies on.
  if (args.empty() || args[0].rfind("-", 0) == 0) args.insert(args.begin(), "run");

  CLI::App app{"procinit-sim: boot the processor-initialization module on a simulated machine"};
  // Exactly one command per command line; the chain of parsed() tests below depends on it.
  app.require_subcommand(1, 1);

  std::string machineFile, preset, bootModes, jsonOut, traceOut;
  int stuckAfterMs = 10000;
  CLI::App* run = app.add_subcommand("run", "Boot the module and report what it did (the default)");
  auto* machineOpt = run->add_option("--machine", machineFile, "Machine description (JSON file)");
  // Giving --preset together with --machine is a parse error, so Run sees at most one of the two
  // filled in.
  run->add_option("--preset", preset, "Built-in machine (see: procinit-sim presets)")->excludes(machineOpt);
  run->add_option("--boot-mode", bootModes, "normal, s3 or a number; a comma-separated list boots in sequence");
  run->add_option("--json", jsonOut, "Write the machine-readable report to FILE, or to standard output with -");
  run->add_option("--trace", traceOut, "Write the boots' timeline to FILE (trace-event JSON, docs/diff-and-trace.md)");
  run->add_option("--stuck-after", stuckAfterMs, "Host milliseconds without progress before a boot counts as stuck")
      ->check(CLI::Range(10, 600000));
  CLI::App* presets = app.add_subcommand("presets", "List the built-in machines");
  int repeats = 3;
  CLI::App* bench = app.add_subcommand("bench", "Time whole boots at 1, 8, 64 and 255 processors and a dispatch round");
  bench->add_option("--repeat", repeats, "Boots per size (the median is shown)")->check(CLI::Range(1, 100));
  DiffOptions diffOptions;
  int diffStuckAfterMs = 10000;
  CLI::App* diff = app.add_subcommand("diff", "What differs between two boots (reports or machine descriptions)");
  diff->add_option("old", diffOptions.oldFile, "A report (run --json) or a machine description")->required();
  diff->add_option("new", diffOptions.newFile, "A report (run --json) or a machine description")->required();
  diff->add_flag("--json", diffOptions.json, "The comparison as JSON on standard output");
  diff->add_option("--boot-mode", diffOptions.bootModes, "For a machine description: the boots to run, as for run");
  diff->add_option("--stuck-after", diffStuckAfterMs, "For a machine description: as for run")
      ->check(CLI::Range(10, 600000));
  std::vector<std::string> sweepPresets;
  std::string sweepPasses = "both";
  // One variable serves both sweeps, since only one command can be parsed.
  bool verbose = false;
  CLI::App* sweepServices =
      app.add_subcommand("sweep-services", "Boot once per PEI service call with that call failing; count the boots that held");
  sweepServices->add_option("--preset", sweepPresets, "Sweep this preset (repeatable; default: every preset)");
  sweepServices->add_option("--pass", sweepPasses, "alone, later or both (default)")
      ->check(CLI::IsMember({"alone", "later", "both"}));
  sweepServices->add_flag("--verbose", verbose, "Print every boot, not only those that did not hold");
  uint64_t sweepSeed = 1;
  CLI::App* sweepTopologies =
      app.add_subcommand("sweep-topologies", "Boot every generated topology normally and from S3; check the invariants");
  sweepTopologies->add_option("--seed", sweepSeed, "Seed of the generated machines (default 1)");
  sweepTopologies->add_flag("--verbose", verbose, "Print every machine, not only those that did not hold");
  volume_tool::VolumeCommand volume;
  volume_tool::AddVolumeCommand(app, volume);
  CLI::App* help = app.add_subcommand("help", "Print the usage");

  // Checked before CLI11 parses, to give an unknown command its own message. A new command has to
  // be added to this set as well as to the app, or it is refused here.
  static const std::set<std::string> commands = {"run", "presets", "bench", "diff", "volume", "sweep-services", "sweep-topologies", "help"};
  if (!commands.count(args[0])) return Refuse("unknown command \"" + args[0] + "\" (procinit-sim help shows the usage)");
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a request for help as a ParseError with exit code 0. The hand-written usage is
    // printed in place of the help text CLI11 would generate.
    if (e.get_exit_code() == 0) {  // --help or -h, anywhere
      std::fputs(kUsage, stdout);
      return 0;
    }
    return Refuse(std::string(e.what()) + " (procinit-sim help shows the usage)");
  }
  // Input errors from any command end up as one line on standard error and status 2, which keeps
  // them apart from status 1, a result that was not clean.
  try {
    if (help->parsed()) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (presets->parsed()) return ListPresets();
    if (bench->parsed()) return RunBench(repeats);
    if (diff->parsed()) {
      diffOptions.stuckAfter = std::chrono::milliseconds(diffStuckAfterMs);
      return RunDiff(diffOptions);
    }
    if (sweepServices->parsed()) {
      for (const std::string& p : sweepPresets) sim::LoadPreset(p);  // an unknown name is refused before any boot
      return sweep::RunServiceSweep(sweepPresets, sweepPasses, verbose);
    }
    if (sweepTopologies->parsed()) return sweep::RunTopologySweep(sweepSeed, verbose);
    if (volume.command->parsed()) return volume_tool::RunVolumeCommand(volume);
    // Every other command has returned by now, so the one that was parsed is `run`.
    return Run(machineFile, preset, bootModes, jsonOut, traceOut, stuckAfterMs);
  } catch (const sim::MachineFormatError& e) {
    return Refuse(e.what());
  } catch (const UsageError& e) {
    return Refuse(e.what());
  } catch (const volume_tool::VolumeInputError& e) {
    return Refuse(e.what());
  } catch (const std::bad_alloc&) {
    return Refuse("out of memory");
  }
}
