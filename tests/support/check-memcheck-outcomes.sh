#!/usr/bin/env bash
# The outcomes of support/memcheck.sh, with a stand-in for valgrind (TOVRA_VALGRIND) that writes
# what valgrind 3.19 writes into its log and exits as it does: a program stopped by SIGILL at an
# instruction valgrind does not know is skipped (77, said), a program with memcheck's errors
# fails, a clean run passes, and the program's own failure stays its failure.
#   check-memcheck-outcomes.sh MEMCHECK_SH
set -uo pipefail
memcheck=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/memcheck-outcomes.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The stand-in: its first argument after valgrind's options is the case.
cat >"$work/valgrind" <<'STANDIN'
#!/usr/bin/env bash
log=
for arg in "$@"; do
  case $arg in
    --log-file=*) log=${arg#--log-file=} ;;
    --*) ;;
    *) program=$arg; break ;;
  esac
done
echo "==7== Memcheck, a memory error detector" >"$log"
case $(basename "$program") in
  sigill)
    cat >>"$log" <<'TEXT'
vex amd64->IR: unhandled instruction bytes: 0xF 0x1 0xF9 0x48 0xC1 0xE2 0x20 0x48 0x9 0xD0
vex amd64->IR:   REX=0 REX.W=0 REX.R=0 REX.X=0 REX.B=0
==7== valgrind: Unrecognised instruction at address 0x1a6e3b24.
==7==    at 0x1A6E3B24: ??? (in /usr/lib/x86_64-linux-gnu/libhwy.so.1.0.3)
==7== Process terminating with default action of signal 4 (SIGILL)
==7==  Illegal opcode at address 0x1A6E3B24
TEXT
    exit 132 ;;
  errors)
    echo "==7== Conditional jump or move depends on uninitialised value(s)" >>"$log"
    echo "==7== ERROR SUMMARY: 1 errors from 1 contexts (suppressed: 0 from 0)" >>"$log"
    exit 42 ;;
  clean)
    echo "==7== ERROR SUMMARY: 0 errors from 0 contexts (suppressed: 0 from 0)" >>"$log"
    exit 0 ;;
  failing)
    echo "==7== ERROR SUMMARY: 0 errors from 0 contexts (suppressed: 0 from 0)" >>"$log"
    exit 3 ;;
esac
STANDIN
chmod +x "$work/valgrind"

failed=0
expect() {
  local case=$1 status=$2 said=$3 got output
  output=$(TOVRA_VALGRIND="$work/valgrind" bash "$memcheck" /dev/null "$work/$case" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || ! grep -q -- "$said" <<<"$output"; then
    echo "FAIL: $case: exit status $got (wanted $status), output:"
    echo "$output"
    failed=1
  else
    echo "PASS: $case: exit status $status, \"$said\""
  fi
}
expect sigill 77 "SKIPPED: valgrind cannot run"
expect errors 42 "memcheck: errors in"
expect clean 0 "ERROR SUMMARY: 0 errors"
expect failing 3 "failed under valgrind (exit status 3)"
exit $failed
