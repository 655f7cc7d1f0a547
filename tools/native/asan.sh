#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer build of the package, then
# the test suite, a short fuzz run and gctorture over the representative
# calls against it. R itself is not rebuilt: the sanitizer runtime is
# preloaded into the R process.
# Usage (from the repository root):
#   bash tools/native/asan.sh [STEP] [fuzz calls, default 30000]
# STEP is all (the default: the four below, one after the other), build,
# tests, fuzz or gctorture. The steps after build use the library ASAN_LIB,
# where build installed the package, so that CI builds once and runs the
# other three side by side.
# Exits non-zero when a sanitizer reports anything or a test fails.
set -uo pipefail
cd "$(dirname "$0")/../.."
step=all
case "${1:-}" in all | build | tests | fuzz | gctorture) step=$1; shift ;; esac
calls=${1:-30000}
work=$(mktemp -d)
# a library of this run's own unless ASAN_LIB names one (two runs at once
# must not share it)
lib=${ASAN_LIB:-$work/lib}
# SAN_CC=clang builds with clang 14 instead of gcc (its UBSan checks more
# integer arithmetic); the runtime preloaded into R must be that compiler's.
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
if [ "${SAN_CC:-gcc}" = clang ]; then
  cc="clang"; cxx="clang++"; san="$san -shared-libasan"
  preload=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
  lib=${ASAN_LIB:-$work/lib-clang}
else
  cc="gcc"; cxx="g++"
  preload=$(gcc -print-file-name=libasan.so)
fi
[ -f "$preload" ] || { echo "the sanitizer runtime was not found ($preload)"; exit 1; }
mkdir -p "$lib"
cat >"$work/Makevars" <<MK
CC = $cc $san
CXX = $cxx $san
CXX17 = $cxx $san
CFLAGS = -g -O1
CXXFLAGS = -g -O1
CXX17FLAGS = -g -O1
LDFLAGS = $san
MK
# Allocations beyond 4 GiB fail (return NULL to R, which raises its own
# error) instead of aborting: the fuzzer asks for results that large.
export ASAN_OPTIONS=detect_leaks=0,allocator_may_return_null=1,max_allocation_size_mb=4096,abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1,print_stacktrace=1
if [ "$step" = all ] || [ "$step" = build ]; then
  echo "== build with $san"
  LD_PRELOAD=$preload R_MAKEVARS_USER="$work/Makevars" \
    R CMD INSTALL --preclean --no-test-load -l "$lib" . >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
  rm -f src/*.o src/*.so
  grep -c -- "-fsanitize=address" "$work/install.log" | sed 's/^/compile lines with -fsanitize: /'
  nm -D "$lib/vekra/libs/vekra.so" | grep -c __asan_report | sed 's/^/asan report hooks in vekra.so: /'
  [ "$step" = build ] && exit 0
fi
[ -d "$lib/vekra" ] || { echo "no sanitizer build of vekra in $lib (run the build step first)"; exit 1; }
status=0
# The statistical test files (simulations, fits against nlme, metafor and
# emmeans, Bioconductor blocks) reach the native code only through calls
# that the other files make too; they run in the plain suite only, where
# every file runs. Here the other files run, on NOT_CRAN=false (the tests
# that CRAN skips are skipped), through tools/run-tests.R in
# ASAN_TEST_JOBS processes (default one).
statistical="random-groups|random-bootstrap|oneway-centers|hetero-lm|hetero-model|hetero-inference|pairwise|oneway-tests|many-blocks|oneway-model"
# The cluster tests (a fifth of this suite's time, most of it starting
# sanitized R workers) test R code: what the workers run is oneway_core() on
# their columns, the native code of every in-process fit that test-fits,
# test-many and test-many-native make here; they too run in the plain suite
# only.
plain_only="$statistical|cluster"
if [ "$step" = all ] || [ "$step" = tests ]; then
  echo "== test suite (all files but $plain_only)"
  LD_PRELOAD=$preload VEKRA_LIB="$lib" VEKRA_TEST_SKIP="$plain_only" VEKRA_TEST_LOGS=1 VEKRA_TEST_TIMES=1 \
    VEKRA_TEST_JOBS=${ASAN_TEST_JOBS:-1} \
    NOT_CRAN=false Rscript tools/run-tests.R >"$work/tests.log" 2>&1 || status=1
  tail -n 2 "$work/tests.log"
fi
if [ "$step" = all ] || [ "$step" = fuzz ]; then
  echo "== fuzz, $calls calls"
  Rscript tools/native/fuzz.R --calls="$calls" --lib="$lib" --mem-mb=0 --preload="$preload" \
    --out="$work/fuzz" 2>&1 | tee "$work/fuzz.log" | tail -n 40
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
fi
if [ "$step" = all ] || [ "$step" = gctorture ]; then
  echo "== gctorture, the representative calls (a use after an unprotected"
  echo "   collection is a heap-use-after-free here)"
  LD_PRELOAD=$preload Rscript tools/native/gctorture.R "$lib" >"$work/gct.log" 2>&1 || status=1
  tail -n 1 "$work/gct.log"
fi
# sanitizer reports go to the children's stderr, kept by the driver
reports=$(cat "$work/tests.log" "$work/gct.log" "$work"/fuzz/*.err 2>/dev/null |
  grep -E -c 'ERROR: AddressSanitizer|runtime error:' || true)
echo "sanitizer reports: $reports"
if [ "$reports" -gt 0 ]; then
  cat "$work/tests.log" "$work/gct.log" "$work"/fuzz/*.err 2>/dev/null | grep -E -A 12 'ERROR: AddressSanitizer|runtime error:' | head -n 60
  status=1
fi
exit $status
