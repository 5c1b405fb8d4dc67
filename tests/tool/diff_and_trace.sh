#!/bin/sh
# procinit-sim diff, run --trace and the progress line as a user runs them:
# the exit status a script relies on (diff: 0 agree, 1 differ, 2 input it
# cannot use, with one line on standard error), a trace any JSON reader
# loads, and nothing on standard error when it is not a terminal.
#
#   diff_and_trace.sh PATH-TO-PROCINIT-SIM
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/expect.sh"
board='"name": "board", "signature": "0x206a7", "topology": {"coresPerPackage": 2, "threadsPerCore": 2}'
machine board.json "{$board}"
machine prefetcher-off.json "{$board, \"variables\": {\"Setup\": {\"patches\": {\"0x38\": \"01\"}}}}"
machine typo.json '{"name": "board", "signature": "0x206a7", "topolgy": {}}'
machine not-a-list.json '{"machine": {}, "boots": 3}'
machine truncated.json '{"machine": {}, "boots": [{"processors": ['

expect 0 'clean' run --machine board.json --json board-report.json --trace board-trace.json
# Reports, machines, and one of each: told apart by what they hold.
expect 0 '^The boots agree\.$' diff board-report.json board-report.json
expect 0 '^The boots agree\.$' diff board.json board-report.json
expect 1 'MSR 0x1a4 PREFETCH_CONTROL: 0x3 -> 0x2' diff board.json prefetcher-off.json
expect 1 '"agree": false' diff board-report.json prefetcher-off.json --json
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/out" 2> "$work/err" ||
  { args="diff --json"; fail "not JSON"; }
expect 0 'The boots agree' diff board.json board.json --boot-mode normal,s3

# Input it cannot use.
expect 2 'missing\.json: cannot be read' diff missing.json board.json
expect 2 'typo\.json: machine: unknown field "topolgy"' diff board.json typo.json
expect 2 'not-a-list\.json: not a boot report' diff not-a-list.json board-report.json
expect 2 'truncated\.json: not valid JSON' diff board-report.json truncated.json
expect 2 'required' diff board.json
expect 2 '--boot-mode: "s5"' diff board.json board.json --boot-mode s5
expect 2 '--trace: cannot write' run --machine board.json --trace no/such/dir/trace.json

# The trace: what a trace viewer loads.
python3 - "$work/board-trace.json" <<'PY' || { args="run --trace"; failures=$((failures + 1)); }
import json, sys
events = json.load(open(sys.argv[1]))["traceEvents"]
tracks = {e["tid"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
assert tracks == {0, 1, 2, 3}, tracks
assert any(e["ph"] == "X" and e["cat"] == "procedure" for e in events)
PY

# Long work on a terminal shows its progress; `script` gives it one.
if command -v script > /dev/null; then
  script -qc "cd '$work' && '$tool' run --machine board.json --boot-mode normal,s3 > /dev/null" /dev/null > "$work/tty" 2>&1
  grep -q 'run board: 2/2 boot, mode 0x11' "$work/tty" || { args="run on a terminal"; fail "no progress line"; }
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "diff, trace and progress as expected"
