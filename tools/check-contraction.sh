#!/usr/bin/env bash
# Builds the library with flags that invite contraction (-O3 -march=native
# -mfma) and fails if the shared object contains a fused multiply-add.
set -eu
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r src "$tmp/src"
rm -f "$tmp"/src/*.o "$tmp"/src/*.so
cat >"$tmp/Makevars" <<'MK'
CXX17FLAGS = -O3 -march=native -mfma
CXXFLAGS = -O3 -march=native -mfma
MK
(cd "$tmp/src" && R_MAKEVARS_USER="$tmp/Makevars" R CMD SHLIB -o vekra.so *.cpp >/dev/null)
fused=$(objdump -d "$tmp/src/vekra.so" | grep -c -E 'vfn?m(add|sub)[0-9]*[sp]d' || true)
echo "fused multiply-add instructions: $fused"
[ "$fused" -eq 0 ]
