#!/usr/bin/env bash
# Builds the package twice, with R's default flags and with flags that invite
# contraction (-O3 -march=native -mfma), fails if the second shared object
# contains a fused multiply-add, and compares the bits of every entry point's
# results between the two builds (tools/native/battery.R).
# DEFAULT_LIB=<library> takes the default build from there (a package
# installed with R's default flags) instead of building it again.
set -eu
cd "$(dirname "$0")/../.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/default" "$tmp/fma"
cat >"$tmp/Makevars" <<'MK'
CXX17FLAGS = -O3 -march=native -mfma
CXXFLAGS = -O3 -march=native -mfma
MK
default=${DEFAULT_LIB:-$tmp/default}
if [ -z "${DEFAULT_LIB:-}" ]; then
  R CMD INSTALL --preclean --no-test-load -l "$default" . >"$tmp/default.log" 2>&1 ||
    { cat "$tmp/default.log"; exit 1; }
fi
[ -d "$default/vekra" ] || { echo "vekra is not installed in $default"; exit 1; }
R_MAKEVARS_USER="$tmp/Makevars" R CMD INSTALL --preclean --no-test-load -l "$tmp/fma" . \
  >"$tmp/fma.log" 2>&1 || { cat "$tmp/fma.log"; exit 1; }
rm -f src/*.o src/*.so
grep -q -- '-mfma' "$tmp/fma.log" || { echo "the FMA build did not take the flags"; exit 1; }
# configure passes these flags (this build stands for that case of check-flags.sh)
grep -q "keeps every operation rounded on its own" "$tmp/fma.log" ||
  { echo "configure did not report that the FMA build keeps every operation rounded"; exit 1; }
fused=$(objdump -d "$tmp/fma/vekra/libs/vekra.so" | grep -c -E 'vfn?m(add|sub)[0-9]*[sp]d' || true)
echo "fused multiply-add instructions in the -O3 -march=native -mfma build: $fused"
a=$(Rscript tools/native/battery.R "$default")
b=$(Rscript tools/native/battery.R "$tmp/fma")
echo "results of the default build: $a"
echo "results of the FMA build:     $b"
[ "$fused" -eq 0 ] && [ "$a" = "$b" ]
