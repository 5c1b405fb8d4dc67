#!/bin/sh
# procinit-sim as a user runs it: every command line or machine file it
# cannot use ends with status 2 and one line on standard error, touching
# nothing; what it accepts ends with 0.
#
#   exit_status.sh PATH-TO-PROCINIT-SIM
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/expect.sh"
machine good.json '{"name": "one", "signature": "0x206a7"}'
machine huge.json '{"name": "one", "signature": 1e400}'
machine twice.json '{"name": "one", "signature": "0x206a7", "topology": {"packages": 1, "packages": 2}}'
machine typo.json '{"name": "one", "signature": "0x206a7", "topolgy": {}}'
machine broken.json '{"name": "one", "signature": "0x206a7",'
: > "$work/empty.json"
mkdir "$work/dir"

# Command lines it cannot use.
expect 2 'unknown command "frobnicate"' frobnicate
expect 2 '--bogus' --bogus
expect 2 '--bogus' run --bogus
expect 2 'missing\.json: cannot be read' run --machine missing.json
expect 2 'dir: is a directory' --machine dir
expect 2 'no preset named "sig-1-1p1c1t"' run --preset sig-1-1p1c1t
expect 2 'excludes' run --machine good.json --preset sig-206a7-1p4c2t
expect 2 '--boot-mode: "s4"' run --machine good.json --boot-mode normal,s4
expect 2 '--boot-mode: "010x"' run --machine good.json --boot-mode 010x
expect 2 '--boot-mode: "-1"' run --machine good.json --boot-mode=-1
expect 2 '--stuck-after' run --machine good.json --stuck-after 5
expect 2 '--stuck-after' run --machine good.json --stuck-after soon
expect 2 '--machine' run --machine
expect 2 '--repeat' bench --repeat 0
expect 2 'extra' presets extra
expect 2 '--json: cannot write' run --machine good.json --json no/such/dir/report.json

# Machine files it cannot read.
expect 2 'huge\.json: signature: 1e400 is too large a number' run --machine huge.json
expect 2 'twice\.json: topology: "packages" appears twice' run --machine twice.json
expect 2 'typo\.json: machine: unknown field "topolgy"' run --machine typo.json
expect 2 'broken\.json: not valid JSON' run --machine broken.json
expect 2 'empty\.json: not valid JSON' run --machine empty.json
# A refused machine leaves the report file it was to write alone.
echo kept > "$work/kept.json"
expect 2 'huge\.json' run --machine huge.json --json kept.json
[ "$(cat "$work/kept.json")" = kept ] || fail "the report file of a refused machine was overwritten"

# What it accepts: help, and run as the default command.
expect 0 '^usage:' help
expect 0 '^usage:' --help
expect 0 '^usage:' -h
expect 0 '^usage:' run --help
expect 0 'Every boot was clean' run --machine good.json
expect 0 'Every boot was clean' --machine good.json
expect 0 '^\{' --machine good.json --json -
expect 0 'Every boot was clean' --machine good.json --boot-mode normal,0x11 --json report.json
[ -s "$work/report.json" ] || { args="--json report.json"; fail "wrote no report"; }
expect 0 'sig-206a7-1p4c2t' presets

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "every exit status as expected"
