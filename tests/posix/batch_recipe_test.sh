#!/usr/bin/env bash
# Runs the README's recipe for converting a tree of installations over scratch directories, one
# of which fails, and checks each directory's line and file. Run as root, the recipe runs as the
# unprivileged user 65534, so that a read-only file really is one.
# The program is copied whole into scratch space, with a wrapper that starts it under the
# emulator for a cross build, since user 65534 may not reach into the build tree.
# Usage: batch_recipe_test.sh PROGRAM SOURCE_DIR [EMULATOR...]
set -euo pipefail
program=$1
source_dir=$2
shift 2
export LC_ALL=C

recipe=$(sed -n '/^<!-- batch recipe/,/^```$/p' "$source_dir/README.md" | sed '1,2d;$d')
[ -n "$recipe" ] || { echo "no batch recipe in README.md" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
tree=$scratch/installations
mkdir -p "$scratch/bin" "$tree/a" "$tree/b" "$tree/c" "$tree/d/deeper"
if [ $# -gt 0 ]; then
    cp "$program" "$scratch/bin/parmconv.target"
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$*" "$scratch/bin/parmconv.target" \
        >"$scratch/bin/parmconv"
    chmod 755 "$scratch/bin/parmconv"
else
    cp "$program" "$scratch/bin/parmconv"
fi
sample=$source_dir/samples/calparm.dat
converted=$source_dir/samples/calparm.dat.converted
cp "$sample" "$tree/a/calparm.dat"
cp "$converted" "$tree/b/calparm.dat"
cp "$sample" "$tree/c/calparm.dat"
chmod 444 "$tree/c/calparm.dat"
cp "$sample" "$tree/d/deeper/CALPARM.DAT"

script=${recipe//\/srv\/installations/$tree}
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$tree"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
output=$(PATH=$scratch/bin:$PATH "${as_user[@]}" bash -c "$script")

expected="$tree/a: OK. You're in business. The Parm file is now compatible.
$tree/b: The Parm file is already compatible.
$tree/c: FAILED (status 1): Unable to open Parm file calparm.dat: Permission denied
$tree/d/deeper: OK. You're in business. The Parm file is now compatible."
if [ "$output" != "$expected" ]; then
    printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$output" >&2
    exit 1
fi
cmp "$tree/a/calparm.dat" "$converted"
cmp "$tree/b/calparm.dat" "$converted"
cmp "$tree/c/calparm.dat" "$sample"
cmp "$tree/d/deeper/CALPARM.DAT" "$converted"
[ "$(ls -A "$tree/d/deeper")" = CALPARM.DAT ]
echo "batch recipe: every directory's outcome as expected"
