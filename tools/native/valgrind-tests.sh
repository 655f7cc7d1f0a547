#!/usr/bin/env bash
# The test suite under valgrind memcheck. Fails when valgrind reports any
# error (R's own included, through --error-exitcode) and prints the errors
# whose stack passes through the package's library.
# Usage (from the repository root): bash tools/native/valgrind-tests.sh [--quick] [LIB]
# LIB defaults to a fresh install in a temporary library. --quick runs, in
# place of the test suite, the representative and the failing calls of every
# entry point (the table of tests/testthat/helper-calls.R).
set -uo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)"; exit 1; }
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
lib=${1:-}
if [ -z "$lib" ]; then
  lib="$work/lib"; mkdir -p "$lib"
  R CMD INSTALL --preclean --no-test-load -l "$lib" . >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
fi
cat >"$work/tests.R" <<'RS'
lib <- Sys.getenv("VEKRA_LIB")
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"))
library(vekra, lib.loc = lib)
r <- as.data.frame(testthat::test_dir("tests/testthat", package = "vekra",
     load_package = "installed", reporter = "summary", stop_on_failure = FALSE))
f <- sum(r$failed) + sum(r$error)
cat(sprintf("%d passed, %d failed\n", sum(r$passed), f))
if (f > 0) quit(status = 2)
RS
if [ $quick -eq 1 ]; then
  # the calls are generated outside valgrind, where R's random draws are slow
  Rscript -e 'source("tests/testthat/helper-calls.R"); calls <- representative_calls()
    saveRDS(list(calls = calls, failing = failing_calls(calls)), commandArgs(TRUE)[1])' \
    "$work/calls.rds" || exit 1
  cat >"$work/tests.R" <<'RS'
suppressMessages(library(vekra, lib.loc = Sys.getenv("VEKRA_LIB")))
source("tests/testthat/helper-calls.R")
table <- readRDS(Sys.getenv("VEKRA_CALLS"))
for (call in table$calls) invisible(invoke_entry(call))
errs <- 0
for (call in table$failing) errs <- errs + inherits(tryCatch(invoke_entry(call), error = identity), "error")
cat(sprintf("%d passed, %d failed\n", length(table$calls) + errs, length(table$failing) - errs))
RS
fi
start=$(date +%s)
VEKRA_LIB="$lib" VEKRA_CALLS="$work/calls.rds" R -d "valgrind --error-exitcode=1 --leak-check=no --track-origins=yes --log-file=$work/vg.%p.log" \
  --vanilla -f "$work/tests.R" >"$work/out.log" 2>&1
status=$?
end=$(date +%s)
grep -E '^[0-9]+ passed, [0-9]+ failed' "$work/out.log" || tail -n 20 "$work/out.log"
main_log=$(ls -S "$work"/vg.*.log | head -n 1)
summary=$(grep "ERROR SUMMARY" "$main_log" | tail -n 1)
echo "valgrind ($((end - start)) s): ${summary#*== }"
in_pkg=$(awk '/^==[0-9]+== [A-Z]/{blk=$0; next} /vekra\.so/{print blk}' "$main_log" | sort -u)
if [ -n "$in_pkg" ]; then
  echo "errors with vekra.so on the stack:"; echo "$in_pkg"
fi
exit $status
