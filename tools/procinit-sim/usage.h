// What `procinit-sim help` (and --help) prints.
#pragma once

inline constexpr const char kUsage[] = R"(usage:
  procinit-sim [run] [--machine FILE | --preset NAME] [--boot-mode normal|s3|N[,...]]
                     [--json FILE|-] [--stuck-after MS]
  procinit-sim presets
  procinit-sim bench [--repeat N]
  procinit-sim help

  run       boot the module on a machine and report what it did (the default command)
  presets   list the built-in machines
  bench     host time of boots at 1, 8, 64 and 255 processors and of a dispatch round
  help      print this text (so do --help and -h)

run:
  --machine FILE      the machine description to boot (docs/machine-format.md)
  --preset NAME       a built-in machine instead; the default preset when neither is given
  --boot-mode LIST    normal, s3 or a number ("0x..." hexadecimal); a comma-separated
                      list boots in sequence; default: the machine's own boot mode
  --json FILE|-       also write the report as JSON to FILE; "-": only the JSON, to
                      standard output (docs/report-format.md)
  --stuck-after MS    host milliseconds without progress before a boot counts as
                      stuck, 10 to 600000 (default 10000)
bench:
  --repeat N          boots per size, the median shown, 1 to 100 (default 3)

exit status: 0 every boot was clean, 1 one was not, 2 the command line or the
machine description could not be used, or the report not written
)";
