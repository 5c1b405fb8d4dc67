#!/bin/sh
# procinit-sim volume as a firmware engineer runs it: volumes built from raw
# update files and from JSON lists, shown with what the module's search
# answers; damaged volumes shown with where the walk ends; input it cannot
# use refused with status 2 and one line on standard error.
#
#   volume_tool.sh PATH-TO-PROCINIT-SIM
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Raw update files: header (version 1, revision, date, signature, checksum,
# loader revision, flags, data size, total size), zero data, and the checksum
# that makes the words sum to 0.
python3 - <<'PY'
import struct
def update(sig, flags, rev, data=0x3D0, total=None, version=1):
    total = 48 + data if total is None else total
    head = struct.pack("<IiIIIIIII12x", version, rev, 0x07132026, sig, 0, 1, flags, data, total)
    body = head + bytes(data)
    words = struct.unpack("<%dI" % (len(body) // 4), body)
    checksum = (-sum(words)) & 0xFFFFFFFF
    return body[:16] + struct.pack("<I", checksum) + body[20:]
open("a.bin", "wb").write(update(0x306A9, 0x12, 0x19) + update(0x206A7, 0x12, 0x2D))
open("b.bin", "wb").write(update(0x206D7, 0x6D, 0x710))
open("cut.bin", "wb").write((update(0x306A9, 0x12, 0x19) + update(0x206A7, 0x12, 0x2D))[:0x600])
open("odd.bin", "wb").write(update(0x306A9, 0x12, 1, data=0x3D4) + update(0x206A7, 0x12, 2))
open("short.bin", "wb").write(bytes(20))
open("text.bin", "wb").write(b"this is not a microcode update, only some text that is long enough\n")
PY
cat > list.json <<'JSON'
[{"signature": "0x306a9", "flags": "0x12", "revision": 3},
 {"signature": "0x206a6", "flags": "0x12", "revision": "0x80000001", "extended": [{"signature": "0x206a7", "flags": "0x02"}]},
 {"signature": "0x206a7", "flags": "0x02", "revision": 7, "patches": {"0x10": "01020304"}}]
JSON
printf '[{"signature": 1, "dataSize": 16}, {"signature": "0x206a7", "flags": 2, "headerVersion": 2}, {"signature": "0x206a7", "flags": 2}]' > version2.json
printf '[{"signature": 1, "dataSize": 16, "extended": [%s{"signature": 5}]}, {"signature": "0x206a7", "flags": 2}]' \
  "$(yes '{"signature": 4},' | head -19 | tr -d '\n')" > ext20.json
printf '[{"signature": 1, "dataSize": 16, "totalSize": 0}, {"signature": "0x206a7", "flags": 2}]' > step0.json
printf '[{"signature": 1, "flagz": 2}]' > typo.json
printf '[{"signature": 1},' > broken.json
printf '[{"signature": 1, "patches": {"0x2000": "00"}}]' > farpatch.json
printf '[{"signature": 1, "dataSize": "0xfffffff0"}]' > huge.json
mkdir dir

failures=0
fail() {
  echo "FAIL: procinit-sim $args: $1"
  sed 's/^/    stderr: /' err | head -5
  sed 's/^/    stdout: /' out | head -20
  failures=$((failures + 1))
}

# expect STATUS PATTERN ARGS...: the status; for 2, PATTERN (grep -E) on the
# one line of standard error and nothing on standard output; otherwise
# PATTERN on standard output and nothing on standard error.
expect() {
  want=$1 pattern=$2
  shift 2
  args="$*"
  "$tool" "$@" > out 2> err
  got=$?
  if [ "$got" -ne "$want" ]; then fail "exit status $got, expected $want"; return; fi
  if [ "$want" -eq 2 ]; then
    [ "$(wc -l < err)" -eq 1 ] || fail "standard error is not one line"
    [ -s out ] && fail "a refused command printed something"
    grep -Eq -- "$pattern" err || fail "standard error does not match /$pattern/"
  else
    [ -s err ] && fail "standard error is not empty"
    grep -Eq -- "$pattern" out || fail "standard output does not match /$pattern/"
  fi
}
# has PATTERN: the last command's standard output also has this line.
has() { grep -Eq -- "$1" out || fail "standard output does not match /$1/"; }

# Built from raw update files, in order; the search answers per processor.
expect 0 'raw\.fv: a volume of 4096 bytes' volume build -o raw.fv a.bin b.bin
expect 0 'search for signature 0x000206A7, platform ID 1: the update at 0x000460 \(its header matches\)' \
  volume show raw.fv --signature 0x206a7 --platform-id 1
has '^  0x000048  17088572-377F-44EF-8F4E-B09FFF46A070  size 0x000C18  the microcode file$'
has '^  0x000060  signature 0x000306A9  flags 0x12  revision 0x19 \(25\)  data 0x3D0  total 0x400  header version 1  checksum valid$'
has '^  0x000860  signature 0x000206D7  flags 0x6D  revision 0x710'
has 'the walk ends at 0x000C60: the next update would start at or past the end of the microcode file'
expect 0 'the update at 0x000860' volume show raw.fv --signature 0x206d7 --platform-id 0
expect 1 'platform ID 3: no update; the walk ends at 0x000C60' volume show raw.fv --signature 0x206a7 --platform-id 3
expect 0 'files from 0x48' volume show raw.fv
expect 0 'raw\.fv: a volume of 65536 bytes' volume build -o raw.fv --fv-length 0x10000 a.bin b.bin

# Built from a JSON list: signed revisions, extended signatures, patches.
expect 0 'a volume of 4096 bytes' volume build --output list.fv --json list.json
expect 0 'platform ID 1: the update at 0x000190 \(its extended signature 0 matches\)' \
  volume show list.fv --signature 0x206a7 --platform-id 1
has 'revision 0x80000001 \(-2147483647\)'
has '^            extended table at 0x0002C0, 1 signature, checksum valid$'
has '^              0x000206A7  flags 0x02  checksum valid$'
has '^  0x0002E0  signature 0x000206A7  flags 0x02  revision 0x7 \(7\)  data 0x100  total 0x130  header version 1  checksum NOT valid$'

# Damaged volumes: shown, with where and why the module's walk ends.
expect 0 'a volume' volume build -o v2.fv --json version2.json
expect 1 'no update; the walk ends at 0x0000A0: an update header whose HeaderVersion is not 1' \
  volume show v2.fv --signature 0x206a7 --platform-id 1
expect 0 'a volume' volume build -o ext20.fv --json ext20.json
expect 1 'no update; the walk ends at 0x0000A0: an extended signature table of 20 signatures or more' \
  volume show ext20.fv --signature 0x206a7 --platform-id 1
has 'extended table at 0x0000A0, 20 signatures \(20 or more: not read\)'
expect 0 'a volume' volume build -o step0.fv --json step0.json
expect 1 'the walk ends at 0x000060: an update whose size would not advance the walk' \
  volume show step0.fv --signature 0x206a7 --platform-id 1
# The microcode file's size byte cut to 0x20: its first update runs past it.
cp list.fv cutfile.fv && printf '\040\000\000' | dd of=cutfile.fv bs=1 seek=$((0x48 + 0x14)) conv=notrunc 2>/dev/null
expect 1 'the walk ends at 0x000060: an update header would run past the end of the microcode file' \
  volume show cutfile.fv --signature 0x206a7 --platform-id 1
# The microcode file renamed: the walk meets free space.
cp list.fv noname.fv && printf '\000' | dd of=noname.fv bs=1 seek=$((0x48)) conv=notrunc 2>/dev/null
expect 1 'no update; the walk ends at 0x000410: free space' volume show noname.fv --signature 0x206a7 --platform-id 1
has '^no microcode file; the walk ends at 0x000410: free space'

# Input it cannot use.
expect 2 'missing\.bin: cannot be read' volume build -o x.fv missing.bin
expect 2 'dir: is a directory' volume build -o x.fv dir
expect 2 'cut\.bin: the update at 0x400 is cut short' volume build -o x.fv cut.bin
expect 2 'odd\.bin: the update at 0x0: size 0x404 is not a multiple of 16' volume build -o x.fv odd.bin
expect 2 'text\.bin: the update at 0x0: header version 0x73696874 is not 1' volume build -o x.fv text.bin
expect 2 'typo\.json: update 0: unknown field "flagz"' volume build -o x.fv --json typo.json
expect 2 'broken\.json: not valid JSON' volume build -o x.fv --json broken.json
expect 2 'update 0: the patch at 0x2000 runs past' volume build -o x.fv --json farpatch.json
expect 2 'do not fit in one file' volume build -o x.fv --json huge.json
expect 2 '--fv-length: 0x800 does not hold' volume build -o x.fv --fv-length 0x800 a.bin b.bin
expect 2 '--fv-length: 0x1008 is not a multiple of 4 KB' volume build -o x.fv --fv-length 0x1008 a.bin b.bin
expect 2 'either raw update files or --json' volume build -o x.fv
expect 2 'excludes' volume build -o x.fv --json list.json a.bin
expect 2 '--output' volume build a.bin
expect 2 '--output: cannot write' volume build -o no/such/dir/x.fv a.bin
[ -e x.fv ] && { args="(refused builds)"; fail "a refused build wrote a volume"; }
expect 2 'missing\.fv: cannot be read' volume show missing.fv
expect 2 'short\.bin: is cut short: 20 bytes' volume show short.bin
expect 2 'text\.bin: not a firmware volume' volume show text.bin
expect 2 'a\.bin: not a firmware volume' volume show a.bin
head -c 4096 raw.fv > truncated.fv
expect 2 'truncated\.fv: is cut short: FvLength is 0x10000, the file has 0x1000 bytes' volume show truncated.fv
expect 2 '--signature requires --platform-id' volume show raw.fv --signature 0x206a7
expect 2 '--platform-id: 8 is out of range' volume show raw.fv --signature 0x206a7 --platform-id 8
expect 2 '--signature: "sig" is not a number' volume show raw.fv --signature sig --platform-id 1
expect 2 'subcommand is required' volume
expect 2 'subcommand is required' volume frobnicate

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "volume tool as expected"
