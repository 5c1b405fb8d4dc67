# What the shell tests of procinit-sim share, sourced after they set `tool`
# (the procinit-sim to run) and `work` (a scratch folder): `machine` writes a
# machine file there, `expect` runs the tool in it and judges its exit status
# and output, `failures` counts what did not hold.

machine() { printf '%s\n' "$2" > "$work/$1"; }

failures=0
fail() {
  echo "FAIL: procinit-sim $args: $1"
  sed 's/^/    stderr: /' "$work/err" | head -5
  failures=$((failures + 1))
}

# expect STATUS PATTERN ARGS...: the status, PATTERN (grep -E) on standard
# error for status 2 or on standard output otherwise. Standard error is a
# file here, not a terminal, so a progress line would show up in it too.
expect() {
  want=$1 pattern=$2
  shift 2
  args="$*"
  (cd "$work" && "$tool" "$@") > "$work/out" 2> "$work/err"
  got=$?
  if [ "$got" -ne "$want" ]; then fail "exit status $got, expected $want"; return; fi
  if [ "$want" -eq 2 ]; then
    [ "$(wc -l < "$work/err")" -eq 1 ] || fail "standard error is not one line"
    [ -s "$work/out" ] && fail "a refused command printed something"
    grep -Eq -- "$pattern" "$work/err" || fail "standard error does not match /$pattern/"
  else
    [ -s "$work/err" ] && fail "standard error is not empty (not a terminal: no progress)"
    grep -Eq -- "$pattern" "$work/out" || fail "standard output does not match /$pattern/"
  fi
}
