#!/usr/bin/env bash
# A wine prefix cut off while it was made (an empty system32, as a time-out on a busy machine
# leaves it) is made again by wine-run, and the program runs in it.
# Usage: wine_prefix_test.sh WINE_RUN PROGRAM SOURCE_DIR
set -euo pipefail
wine_run=$1 program=$2 source_dir=$3
export LC_ALL=C.UTF-8

scratch=$(mktemp -d)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
trap 'WINEPREFIX=$scratch/prefix "$wineserver" -k 2>/dev/null || true; rm -rf "$scratch"' EXIT
# A prefix made, its server ended, and its system32 emptied, as a cut-off making leaves it.
"$wine_run" "$scratch/prefix" cmd /c exit
WINEPREFIX=$scratch/prefix "$wineserver" -k 2>/dev/null || true
rm -rf "$scratch/prefix/drive_c/windows/system32" "$scratch/prefix/.made"
mkdir -p "$scratch/prefix/drive_c/windows/system32" "$scratch/site"
cp "$source_dir/samples/calparm.dat" "$scratch/site/calparm.dat"
output=$(cd "$scratch/site" && "$wine_run" "$scratch/prefix" "$program" 2>&1 | tr -d '\r') || true
fail() { printf '%s\n' "$*" >&2; exit 1; }
[ "$output" = "OK. You're in business. The Parm file is now compatible." ] ||
    fail "in a half-made prefix: $output"
cmp "$scratch/site/calparm.dat" "$source_dir/samples/calparm.dat.converted"
echo "wine-run: a half-made prefix made again, and the program run in it"
