#!/usr/bin/env bash
# The fast native-code checks: fuzz self-test, user interrupts of long calls,
# compiler flags that break the bits, valgrind over the representative calls,
# and, against the ASan+UBSan build, the test suite (all but the statistical
# files and the cluster tests), a fuzz run of 30000 calls and gctorture; each is done once. Up to
# VEKRA_JOBS steps run at a time (default: the cores this script may run
# on), the sanitizer suite first; the output of each is printed whole when
# all have ended, with its time.
# Usage (from the repository root): bash tools/native/native-checks.sh
# VEKRA_LIB=<library> uses the package already installed there with R's
# default flags, ASAN_LIB=<library> the sanitizer build already installed
# there by `asan.sh build`, instead of installing them again (CI passes the
# ones it shares between its checks).
# Add --full-valgrind to run the whole test suite under valgrind as well
# (about 13 minutes more here).
set -uo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
status=0
slots=${VEKRA_JOBS:-$(nproc)}

# run NAME CMD...: the command in the foreground, its output and time printed
run() {
  local name=$1; shift
  local t0=$(date +%s)
  echo "== $name"
  "$@" || { echo "FAILED: $name"; status=1; }
  echo "-- $name: $(( $(date +%s) - t0 )) s"
}
lib=${VEKRA_LIB:-}
if [ -z "$lib" ] || [ ! -d "$lib/vekra" ]; then
  lib=$work/lib; mkdir -p "$lib"
  run install bash -c "R CMD INSTALL --preclean --no-test-load -l \"$lib\" . >\"$work/install.log\" 2>&1 || { cat \"$work/install.log\"; exit 1; }; rm -f src/*.o src/*.so"
fi
export ASAN_LIB=${ASAN_LIB:-}
if [ -z "$ASAN_LIB" ] || [ ! -d "$ASAN_LIB/vekra" ]; then
  export ASAN_LIB=$work/asan-lib
  run "ASan+UBSan build" bash tools/native/asan.sh build
fi

# step NAME CMD...: the command in the background once fewer than $slots
# steps run; its output goes to a log, printed by finish
names=()
step() {
  local name=$1; shift
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n; done
  local n=${#names[@]}
  names+=("$name")
  ( t0=$(date +%s)
    "$@" >"$work/step-$n.log" 2>&1; rc=$?
    echo "-- $name: $(( $(date +%s) - t0 )) s" >>"$work/step-$n.log"
    echo "$rc" >"$work/step-$n.rc" ) &
}
# Two kinds of steps. Those that give processes a fixed time (the sanitizer
# suite, whose interrupt tests time their children; the interrupt
# latencies; the planted hang of the fuzz self-test) run at normal priority,
# the sanitizer suite first (in ASAN_TEST_JOBS processes). The others (the fuzz run,
# refused flags, valgrind, gctorture) run at nice 10 and take what the timed
# ones leave of the cores. VEKRA_ASAN_DONE=<file> is created when the
# sanitizer suite has ended (CI starts the plain suite then).
step "ASan+UBSan: test suite" bash -c 'bash tools/native/asan.sh tests; rc=$?
  [ -z "${VEKRA_ASAN_DONE:-}" ] || touch "$VEKRA_ASAN_DONE"; exit $rc'
step "ASan+UBSan: fuzz, 30000 calls" nice -n 10 bash tools/native/asan.sh fuzz
step "compiler flags that break the bits are refused" nice -n 10 bash tools/native/check-flags.sh
step "valgrind, representative calls" nice -n 10 bash tools/native/valgrind-tests.sh --quick "$lib"
step "ASan+UBSan: gctorture" nice -n 10 bash tools/native/asan.sh gctorture
step "interrupts of long twins" Rscript tools/native/interrupt.R "$lib"
step "fuzz self-test" Rscript tools/native/fuzz.R --calls=500 --selftest=1 --timeout=10 --lib="$lib"
if [ "${1:-}" = "--full-valgrind" ]; then
  step "valgrind, test suite" bash tools/native/valgrind-tests.sh "$lib"
fi
wait
for n in "${!names[@]}"; do
  echo "== ${names[$n]}"
  cat "$work/step-$n.log"
  if [ "$(cat "$work/step-$n.rc" 2>/dev/null)" != 0 ]; then
    echo "FAILED: ${names[$n]}"; status=1
  fi
done
exit $status
