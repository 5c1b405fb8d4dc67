// What `procinit-sim help` (and --help) prints.
#pragma once

// Holds the whole help text as one raw string, which main prints unchanged for the help command
// and for --help in place of what CLI11 would generate. Nothing ties it to the options declared in
// main, so a changed option, default or range, such as 10 to 600000 for --stuck-after, has to be
// changed in both places. Line breaks and leading blanks are printed as typed, and the text starts
// right after the opening parenthesis so that no empty line comes first. A closing parenthesis
// directly followed by a double quote would end the string early.
inline constexpr const char kUsage[] = R"(usage:
  procinit-sim [run] [--machine FILE | --preset NAME] [--boot-mode normal|s3|N[,...]]
                     [--json FILE|-] [--trace FILE] [--stuck-after MS]
  procinit-sim presets
  procinit-sim bench [--repeat N]
  procinit-sim diff OLD NEW [--json] [--boot-mode LIST] [--stuck-after MS]
  procinit-sim sweep-services [--preset NAME]... [--pass alone|later|both] [--verbose]
  procinit-sim sweep-topologies [--seed N] [--verbose]
  procinit-sim volume build --output FILE (--json LIST | UPDATE-FILE...) [--fv-length N]
  procinit-sim volume show FILE [--signature N --platform-id N]
  procinit-sim help

  run       boot the module on a machine and report what it did (the default command)
  presets   list the built-in machines
  bench     host time of boots at 1, 8, 64 and 255 processors and of a dispatch round
  diff      what differs between two boots, each a report (run --json) or a
            machine description booted on the spot (docs/diff-and-trace.md)
  sweep-services    fail every PEI service call of a boot in turn; count the boots that held
  sweep-topologies  boot generated topologies normally and from S3; check the invariants
  volume    build a firmware volume with a microcode file, or show one (docs/volume-tool.md)
  help      print this text (so do --help and -h)

run:
  --machine FILE      the machine description to boot (docs/machine-format.md)
  --preset NAME       a built-in machine instead; the default preset when neither is given
  --boot-mode LIST    normal, s3 or a number ("0x..." hexadecimal); a comma-separated
                      list boots in sequence; default: the machine's own boot mode
  --json FILE|-       also write the report as JSON to FILE; "-": only the JSON, to
                      standard output (docs/report-format.md)
  --trace FILE        also write the boots' timeline to FILE in the trace-event
                      JSON format, one track per processor (docs/diff-and-trace.md)
  --stuck-after MS    host milliseconds without progress before a boot counts as
                      stuck, 10 to 600000 (default 10000)
bench:
  --repeat N          boots per size, the median shown, 1 to 100 (default 3)
diff:
  OLD NEW             two reports or machine descriptions (told apart by content)
  --json              the comparison as JSON on standard output
  --boot-mode LIST    for a machine description: the boots to run, as for run
sweep-services (docs/testing.md):
  --preset NAME       sweep this preset, normal and S3 (repeatable; default: every preset)
  --pass WHICH        alone: each call fails by itself; later: it and every later call
                      of its service fail; both (default)
  --verbose           print every boot, not only those that did not hold
sweep-topologies (docs/testing.md):
  --seed N            the seed the machines are generated from (default 1)
  --verbose           print every machine, not only those that did not hold
volume build:
  --output FILE       the volume to write: one microcode file holding the updates
  UPDATE-FILE...      raw update files (headers and data back to back), in order
  --json LIST         instead, a JSON list of synthetic updates
  --fv-length N       the volume's length; default: the 4-KB blocks that hold it
volume show:
  FILE                a volume: its files, every update the search reaches, and
                      where its walk ends
  --signature N       with --platform-id: what the module's search of this
  --platform-id N     volume answers for that processor (exit status 1: nothing)

exit status: 0 every boot was clean (sweeps: held), 1 one was not, 2 the
command line or the machine description could not be used, or the report not
written; diff: 0 the boots agree, 1 they differ, 2 the command line or an
input could not be used; volume: 0 done, 1 the search found no update, 2 the
command line or an input file could not be used, or the volume not written
)";
