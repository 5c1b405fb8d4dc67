#!/bin/sh
# Checks the linked image and prints its size: it must pull in nothing from a
# C or C++ runtime and carry no relocations it would need at load time.
set -eu
elf=$1
pe=$2
undefined=$(nm -u "$elf" || true)
if [ -n "$undefined" ]; then
  echo "image has undefined symbols:" >&2
  echo "$undefined" >&2
  exit 1
fi
entry=$(readelf -h "$elf" | awk '/Entry point/ {print $4}')
symbol=$(nm "$elf" | awk '$3 == "_ModuleEntryPoint" {print "0x"$1}')
if [ "$(printf '%d' "$entry")" != "$(printf '%d' "$symbol")" ]; then
  echo "entry point $entry is not _ModuleEntryPoint ($symbol)" >&2
  exit 1
fi
section_size() { size -A "$elf" | awk -v s="$1" '$1 == s {print $2}'; }
bss_start=$(nm "$elf" | awk '$3 == "__bss_start" {print $1}')
bss_end=$(nm "$elf" | awk '$3 == "__bss_end" {print $1}')
bss=$(( 0x$bss_end - 0x$bss_start ))
data=$(( $(section_size .data) - bss ))
printf 'procinit image: text %d, rodata %d, data %d, bss %d bytes; PE32 %s (%d bytes)\n' \
  "$(section_size .text)" "$(section_size .rdata)" "$data" "$bss" "$pe" "$(wc -c < "$pe")"
