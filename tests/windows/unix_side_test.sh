#!/usr/bin/env bash
# Runs parmconv.exe under wine in directories made from the Unix side, for what a Windows
# program cannot make under wine: several variants of the name in one directory (possible on a
# case-sensitive NTFS directory), and a symbolic link (wine's CreateSymbolicLinkW makes none).
# Usage: unix_side_test.sh WINE_RUN PREFIX PROGRAM SOURCE_DIR
set -euo pipefail
wine_run=$1 prefix=$2 program=$3 source_dir=$4
sample=$source_dir/samples/calparm.dat
converted=$source_dir/samples/calparm.dat.converted
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "unix_side_test: $*" >&2; exit 1; }

# Runs the program in the directory; its outputs go to DIR.out, DIR.err and DIR.status.
convert() {
    local status=0
    (cd "$1" && exec "$wine_run" "$prefix" "$program") >"$1.out" 2>"$1.err" || status=$?
    echo "$status" >"$1.status"
}

mkdir "$scratch/variants"
cp "$sample" "$scratch/variants/CALPARM.DAT"
cp "$sample" "$scratch/variants/Calparm.Dat"
convert "$scratch/variants"
[ "$(cat "$scratch/variants.status")" = 1 ] || fail "variants: status $(cat "$scratch/variants.status")"
[ "$(cat "$scratch/variants.out")" = "Unable to open Parm file " ] || fail "variants: output"
err=$(cat "$scratch/variants.err")
[[ $err == "calparm.dat: more than one file matches its name ignoring letter case ("* &&
   $err == *CALPARM.DAT* && $err == *Calparm.Dat* ]] || fail "variants: $err"
cmp "$scratch/variants/CALPARM.DAT" "$sample"
cmp "$scratch/variants/Calparm.Dat" "$sample"
[ "$(find "$scratch/variants" -mindepth 1 -maxdepth 1 | wc -l)" = 2 ] ||
    fail "variants: left $(ls -A "$scratch/variants")"
echo "two variants of the name: refused, both named, both unchanged"

mkdir "$scratch/exact"
cp "$sample" "$scratch/exact/calparm.dat"
cp "$sample" "$scratch/exact/CALPARM.DAT"
convert "$scratch/exact"
[ "$(cat "$scratch/exact.status")" = 0 ] || fail "exact: $(cat "$scratch/exact.err")"
cmp "$scratch/exact/calparm.dat" "$converted"
cmp "$scratch/exact/CALPARM.DAT" "$sample"
echo "the exact name beside a variant: the exact one converted, the other unchanged"

mkdir -p "$scratch/link/data"
cp "$sample" "$scratch/link/data/real.dat"
ln -s data/real.dat "$scratch/link/calparm.dat"
convert "$scratch/link"
[ "$(cat "$scratch/link.status")" = 0 ] || fail "link: $(cat "$scratch/link.err")"
[ "$(readlink "$scratch/link/calparm.dat")" = data/real.dat ] || fail "link: the link is gone"
cmp "$scratch/link/data/real.dat" "$converted"
[ "$(ls -A "$scratch/link/data")" = real.dat ] || fail "link: left $(ls -A "$scratch/link/data")"
echo "a symbolic link: kept, and the file it leads to converted beside it"

# A path longer than MAX_PATH to the file itself cannot be shown here: wine's
# GetFinalPathNameByHandleW answers ERROR_MORE_DATA for any path longer than MAX_PATH, whatever
# the buffer, where Windows fills the program's buffer of 32767 characters in the \\?\ form.
