#!/usr/bin/env bash
# The fast native-code checks, one after the other, each with its time:
# fuzz self-test, user interrupts of long calls, compiler flags that break
# the bits, valgrind over the representative calls, and the ASan+UBSan build
# (test suite, a fuzz run of 30000 calls, gctorture), where the fuzz run and
# gctorture are done once, under the sanitizers.
# Usage (from the repository root): bash tools/native/native-checks.sh
# VEKRA_LIB=<library> uses the package already installed there instead of
# installing it again (CI passes the one that R CMD check installed).
# Add --full-valgrind to run the whole test suite under valgrind as well
# (about 13 minutes more here).
set -uo pipefail
cd "$(dirname "$0")/../.."
lib=$(mktemp -d)
status=0
step() {
  local name=$1; shift
  local t0=$(date +%s)
  echo "== $name"
  "$@" || { echo "FAILED: $name"; status=1; }
  echo "-- $name: $(( $(date +%s) - t0 )) s"
}
if [ -n "${VEKRA_LIB:-}" ] && [ -d "$VEKRA_LIB/vekra" ]; then
  lib=$VEKRA_LIB
else
  step install bash -c "R CMD INSTALL --preclean --no-test-load -l \"$lib\" . >/dev/null 2>&1"
fi
step "fuzz self-test" Rscript tools/native/fuzz.R --calls=500 --selftest=1 --timeout=10 --lib="$lib"
step "interrupts of long twins" Rscript tools/native/interrupt.R "$lib"
step "compiler flags that break the bits are refused" bash tools/native/check-flags.sh
step "valgrind, representative calls" bash tools/native/valgrind-tests.sh --quick "$lib"
if [ "${1:-}" = "--full-valgrind" ]; then
  step "valgrind, test suite" bash tools/native/valgrind-tests.sh "$lib"
fi
step "ASan+UBSan build" bash tools/native/asan.sh
exit $status
