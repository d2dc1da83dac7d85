#!/usr/bin/env bash
# Runs the README's batch file for converting a tree of installations on Windows, under wine's
# cmd, over scratch directories (one of which must fail), and checks each directory's line and
# file. Usage: batch_recipe_test.sh WINE_RUN PREFIX PROGRAM SOURCE_DIR
set -euo pipefail
wine_run=$1 prefix=$2 program=$3 source_dir=$4
export LC_ALL=C

recipe=$(sed -n '/^<!-- windows batch recipe/,/^```$/p' "$source_dir/README.md" | sed '1,2d;$d')
[ -n "$recipe" ] || { echo "no Windows batch recipe in README.md" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
windows() { local path=${1//\//\\}; printf 'Z:%s' "$path"; }
tree=$scratch/installations
mkdir -p "$scratch/bin" "$tree/a" "$tree/b" "$tree/c" "$tree/d/deeper"
cp "$program" "$scratch/bin/parmconv.exe"
printf '%s\n' "$recipe" | sed 's/$/\r/' >"$scratch/convert-all.bat"  # cmd wants CRLF
sample=$source_dir/samples/calparm.dat
converted=$source_dir/samples/calparm.dat.converted
cp "$sample" "$tree/a/calparm.dat"
cp "$converted" "$tree/b/calparm.dat"
cp "$sample" "$tree/c/calparm.dat"
chmod a-w "$tree/c/calparm.dat"  # wine shows the read-only attribute
cp "$sample" "$tree/d/deeper/CALPARM.DAT"

output=$(cd "$scratch" && WINEPATH=$(windows "$scratch/bin") "$wine_run" "$prefix" cmd /c \
    "$(windows "$scratch/convert-all.bat")" "$(windows "$tree")" 2>&1 | tr -d '\r')
# The reason is the system's text for ERROR_ACCESS_DENIED, as wine words it.
converted_line="OK. You're in business. The Parm file is now compatible."
expected="$converted_line
  $(windows "$tree/a"): status 0
The Parm file is already compatible.
  $(windows "$tree/b"): status 0
Unable to open Parm file calparm.dat: Access denied
  $(windows "$tree/c"): status 1
$converted_line
  $(windows "$tree/d/deeper"): status 0"
if [ "$output" != "$expected" ]; then
    printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$output" >&2
    exit 1
fi
cmp "$tree/a/calparm.dat" "$converted"
cmp "$tree/b/calparm.dat" "$converted"
cmp "$tree/c/calparm.dat" "$sample"
cmp "$tree/d/deeper/CALPARM.DAT" "$converted"
echo "Windows batch recipe: every directory's outcome as expected"
