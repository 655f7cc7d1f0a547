#!/usr/bin/env bash
# Compiler flags that would break the bits are refused, with a message that
# says so: by ./configure (flags of the fast-math family on the command line,
# and a compiler that fuses a * b + c in spite of src/vekra.h's pragmas) and
# by src/vekra.h itself (#error on the modes compilers announce by macro).
# Flags that keep the bits (gcc's -O3 -march=native -mfma, with or without
# -ffp-contract=fast, which the pragmas override) pass: the first is
# check-contraction.sh's build.
# Usage (from the repository root): bash tools/native/check-flags.sh
set -u
cd "$(dirname "$0")/../.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; rm -f src/*.o src/*.so' EXIT
status=0
report() { printf '%-72s %s\n' "$1" "$2"; [ "$2" = ok ] || status=1; }

# R CMD INSTALL with a user Makevars; expect "refused" (with the message) or "passes"
install_case() {
  local expect=$1 message=$2 makevars=$3
  printf '%s\n' "$makevars" >"$tmp/Makevars"
  mkdir -p "$tmp/lib"
  R_MAKEVARS_USER="$tmp/Makevars" R CMD INSTALL --no-test-load -l "$tmp/lib" . >"$tmp/log" 2>&1
  local rc=$?
  local label="R CMD INSTALL, $(echo "$makevars" | tr '\n' ' ')"
  if [ "$expect" = refused ]; then
    if [ $rc -ne 0 ] && grep -q -F -- "$message" "$tmp/log"; then report "$label" ok
    else report "$label" "NOT REFUSED AS EXPECTED"; sed 's/^/    /' "$tmp/log" | head -20; fi
  else
    if [ $rc -eq 0 ] && grep -q -F -- "$message" "$tmp/log"; then report "$label" ok
    else report "$label" "DID NOT BUILD"; sed 's/^/    /' "$tmp/log" | head -20; fi
  fi
}

install_case refused "vekra cannot be built with -fassociative-math" "CXX17FLAGS = -O2 -fassociative-math"
install_case refused "vekra cannot be built with -fassociative-math" \
  "CXX17FLAGS = -O2 -fassociative-math -fno-signed-zeros -fno-trapping-math"
install_case refused "vekra cannot be built with -ffast-math" "CXX17FLAGS = -O2 -ffast-math"
install_case refused "vekra cannot be built with -Ofast" "CXX17FLAGS = -Ofast"
install_case refused "vekra cannot be built with -freciprocal-math" "CXX17FLAGS = -O2 -freciprocal-math"
# a compiler whose contraction the pragmas do not stop: g++ without __GNUC__
# skips vekra.h's pragma, as clang with -ffp-contract=fast ignores its own
install_case refused "vekra cannot be built with a compiler that fuses a * b + c" \
  "CXX17 = g++ -U__GNUC__
CXX17FLAGS = -O2 -mfma"
# configure passes these; -O3 -march=native -mfma without -ffp-contract=fast
# is check-contraction.sh's build, which checks the same message
install_case passes "keeps every operation rounded on its own" \
  "CXX17FLAGS = -O3 -march=native -mfma -ffp-contract=fast"

# vekra.h on its own, for flags that reach the compiler past configure
for flags in "-fassociative-math -fno-signed-zeros -fno-trapping-math" "-freciprocal-math" \
             "-fno-signed-zeros" "-ffinite-math-only" "-ffast-math"; do
  if g++ -std=gnu++17 $(R CMD config --cppflags) $flags -fsyntax-only src/robust.cpp \
       >"$tmp/log" 2>&1; then
    report "vekra.h with $flags" "COMPILED"
  elif grep -q "vekra cannot be compiled with" "$tmp/log"; then
    report "vekra.h with $flags" ok
  else
    report "vekra.h with $flags" "FAILED WITHOUT vekra's MESSAGE"; head -5 "$tmp/log"
  fi
done
exit $status
