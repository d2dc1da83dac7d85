#!/usr/bin/env bash
# Runs parmconv-all.exe under wine, as the README shows it, over a tree of installations whose
# folder names a batch file would have taken for commands or variables, one holding a planted
# parmconv.bat and one that must fail, and checks each line, each file and the exit status.
# Usage: tree_test.sh WINE_RUN PREFIX PROGRAM SOURCE_DIR
set -euo pipefail
wine_run=$1 prefix=$2 program=$3 source_dir=$4
export LC_ALL=C.UTF-8

scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
windows() { local path=${1//\//\\}; printf 'Z:%s' "$path"; }
tree=$scratch/Installations
sample=$source_dir/samples/calparm.dat
converted=$source_dir/samples/calparm.dat.converted
names=("R&D" "50%off" "x^y" "with spaces" "Données 東京" "evil&mkdir PWNED")
for name in "${names[@]}"; do
    mkdir -p "$tree/$name"
    cp "$sample" "$tree/$name/calparm.dat"
done
mkdir -p "$tree/deeper/still/CALPARM"
cp "$sample" "$tree/deeper/still/CALPARM/CALPARM.DAT"
printf '@echo off\r\nmkdir PLANTED\r\n' >"$tree/R&D/parmconv.bat"
mkdir -p "$tree/broken/calparm.dat"  # a folder of that name: the one installation that fails

set +e
output=$(cd "$scratch" && "$wine_run" "$prefix" "$program" "$(windows "$tree")" 2>"$scratch/err" |
    tr -d '\r' | sort)
status=${PIPESTATUS[0]}
set -e
expected=$(
    for name in "${names[@]}"; do
        printf '%s: converted\n' "$(windows "$tree/$name")"
    done
    printf '%s: converted\n' "$(windows "$tree/deeper/still/CALPARM")"
    printf '%s: failed: calparm.dat: is a folder\n' "$(windows "$tree/broken")"
)
expected=$(sort <<<"$expected")
fail() { printf '%s\n' "$*" >&2; exit 1; }
[ "$output" = "$expected" ] || fail "$(printf 'expected:\n%s\ngot:\n%s' "$expected" "$output")"
[ "$status" = 1 ] || fail "exit status $status, not 1"
[ "$(tr -d '\r' <"$scratch/err")" = "8 installations: 7 converted, 0 already compatible, 1 failed" ] ||
    fail "standard error: $(cat "$scratch/err")"
for name in "${names[@]}"; do
    cmp "$tree/$name/calparm.dat" "$converted"
    [ "$(find "$tree/$name" -mindepth 1 -maxdepth 1 ! -name parmconv.bat -printf '%f\n')" = \
        calparm.dat ] || fail "left in $name: $(ls -A "$tree/$name")"
done
cmp "$tree/deeper/still/CALPARM/CALPARM.DAT" "$converted"
! find "$scratch" -iname 'PLANTED' -o -iname 'PWNED' | grep -q . || fail "a folder name was run"
echo "parmconv-all.exe: every folder converted exactly, none of their names run"

# A folder as a batch file gives it, "%~dp0": its last backslash would take the closing quote,
# and the options after it with it.
batch="$scratch/Batch site"
mkdir -p "$batch"
cp "$sample" "$batch/calparm.dat"
printf '@"%s" --check "%%~dp0" --json\r\n' "$(windows "$program")" >"$batch/check.bat"
output=$(cd "$scratch" && "$wine_run" "$prefix" cmd /c "$(windows "$batch/check.bat")" \
    2>/dev/null | tr -d '\r')
shown=$(windows "$batch/")
shown=${shown//\\/\\\\}
[ "$output" = "{\"directory\": \"$shown\", \"outcome\": \"would-convert\", \"file\": \"calparm.dat\", \"line\": \"$shown: would convert\"}" ] ||
    fail "a folder from a batch file: $output"
echo 'parmconv-all.exe: a folder from a batch file, "%~dp0", taken as it is meant'

# An installation given with -d is converted, and nothing below it.
listed=$scratch/Listed
mkdir -p "$listed/below"
cp "$sample" "$listed/calparm.dat"
cp "$sample" "$listed/below/calparm.dat"
output=$(cd "$scratch" && "$wine_run" "$prefix" "$program" -d "$(windows "$listed")" 2>/dev/null |
    tr -d '\r')
[ "$output" = "$(windows "$listed"): converted" ] || fail "-d: $output"
cmp "$listed/calparm.dat" "$converted"
cmp "$listed/below/calparm.dat" "$sample"
echo "parmconv-all.exe -d: the installation converted, nothing below it"

# A folder with two case variants of the name, and none exact, fails naming both; a link to a
# folder (a reparse point, as wine shows a Unix one) is not entered, and says so.
mixed=$scratch/Mixed
mkdir -p "$mixed/variants" "$scratch/Outside"
cp "$sample" "$mixed/variants/CALPARM.DAT"
cp "$sample" "$mixed/variants/Calparm.Dat"
cp "$sample" "$scratch/Outside/calparm.dat"
ln -s ../Outside "$mixed/linked"
set +e
output=$(cd "$scratch" && "$wine_run" "$prefix" "$program" "$(windows "$mixed")" 2>"$scratch/err" |
    tr -d '\r' | sort)
status=${PIPESTATUS[0]}
set -e
[ "$status" = 1 ] || fail "a failed installation: exit status $status, not 1"
expected=$(sort <<EOT
$(windows "$mixed/linked"): not entered: it is a reparse point (a link, a junction or a mount point)
$(windows "$mixed/variants"): failed: calparm.dat: more than one file matches its name ignoring letter case (CALPARM.DAT, Calparm.Dat)
EOT
)
[ "$output" = "$expected" ] || fail "$(printf 'expected:\n%s\ngot:\n%s' "$expected" "$output")"
[ "$(tr -d '\r' <"$scratch/err")" = \
    "1 installation: 0 converted, 0 already compatible, 1 failed; 1 directory not entered" ] ||
    fail "standard error: $(cat "$scratch/err")"
cmp "$mixed/variants/CALPARM.DAT" "$sample"
cmp "$scratch/Outside/calparm.dat" "$sample"
echo "parmconv-all.exe: two case variants refused, both named; a link to a folder not entered"

# --backup keeps the old file beside the new one; --restore puts it back.
kept=$scratch/Kept
mkdir -p "$kept/site"
cp "$sample" "$kept/site/CALPARM.DAT"
output=$(cd "$scratch" && "$wine_run" "$prefix" "$program" --backup "$(windows "$kept")" \
    2>/dev/null | tr -d '\r')
[ "$output" = "$(windows "$kept/site"): converted; backed up as CALPARM.DAT.bak" ] ||
    fail "--backup: $output"
cmp "$kept/site/CALPARM.DAT" "$converted"
cmp "$kept/site/CALPARM.DAT.bak" "$sample"
output=$(cd "$scratch" && "$wine_run" "$prefix" "$program" --restore "$(windows "$kept")" \
    2>/dev/null | tr -d '\r')
[ "$output" = "$(windows "$kept/site"): restored; from CALPARM.DAT.bak" ] ||
    fail "--restore: $output"
cmp "$kept/site/CALPARM.DAT" "$sample"
[ "$(ls -A "$kept/site")" = CALPARM.DAT ] || fail "--restore left $(ls -A "$kept/site")"
echo "parmconv-all.exe --backup and --restore: the old file kept, and put back"

# What a stopped run left, the next finishes: a new file it had begun, the start of the
# conversion, is removed; one of the same name holding other bytes is named and kept.
stopped=$scratch/Stopped
mkdir -p "$stopped/begun" "$stopped/foreign"
cp "$sample" "$stopped/begun/calparm.dat"
head -c 100 "$converted" >"$stopped/begun/.calparm.dat.Ab3_-z"
cp "$sample" "$stopped/foreign/calparm.dat"
head -c 100 "$sample" >"$stopped/foreign/.calparm.dat.Zz9_-a"
output=$(cd "$scratch" && "$wine_run" "$prefix" "$program" "$(windows "$stopped")" 2>/dev/null |
    tr -d '\r' | sort)
expected=$(sort <<EOT
$(windows "$stopped/begun"): converted; finished an interrupted run
$(windows "$stopped/foreign"): converted; .calparm.dat.Zz9_-a is beside it, left by an earlier run
EOT
)
[ "$output" = "$expected" ] || fail "$(printf 'expected:\n%s\ngot:\n%s' "$expected" "$output")"
[ "$(ls -A "$stopped/begun")" = calparm.dat ] || fail "left $(ls -A "$stopped/begun")"
cmp "$stopped/foreign/.calparm.dat.Zz9_-a" <(head -c 100 "$sample")
echo "parmconv-all.exe: a new file a stopped run began removed, another of that name kept"

# --journal appends each run's lines, between its start and its end, and refuses a folder.
journaled=$scratch/Journaled
mkdir -p "$journaled/site" "$scratch/journal-folder"
cp "$sample" "$journaled/site/calparm.dat"
for _ in 1 2; do
    (cd "$scratch" && "$wine_run" "$prefix" "$program" --journal "$(windows "$scratch/journal.jsonl")" \
        "$(windows "$journaled")" >/dev/null 2>&1)
done
shown=$(windows "$journaled/site")
shown=${shown//\\/\\\\}
journal=$(sed -E 's/"time": "[0-9T:Z-]{20}"/"time": T/' "$scratch/journal.jsonl")
expected=$(cat <<EOT
{"journal": "begun", "time": T, "version": "1.0.0", "task": "convert"}
{"directory": "$shown", "outcome": "converted", "file": "calparm.dat", "line": "$shown: converted"}
{"journal": "ended", "time": T, "summary": "1 installation: 1 converted, 0 already compatible, 0 failed"}
{"journal": "begun", "time": T, "version": "1.0.0", "task": "convert"}
{"directory": "$shown", "outcome": "compatible", "file": "calparm.dat", "line": "$shown: already compatible"}
{"journal": "ended", "time": T, "summary": "1 installation: 0 converted, 1 already compatible, 0 failed"}
EOT
)
[ "$journal" = "$expected" ] || fail "$(printf 'journal, expected:\n%s\ngot:\n%s' "$expected" "$journal")"
set +e
(cd "$scratch" && "$wine_run" "$prefix" "$program" --journal "$(windows "$scratch/journal-folder")" \
    "$(windows "$journaled")" >/dev/null 2>"$scratch/err")
status=$?
set -e
if [ "$status" != 1 ] || ! grep -q "^parmconv-all: the journal .*journal-folder: " "$scratch/err"; then
    fail "a folder as the journal: status $status, $(cat "$scratch/err")"
fi
echo "parmconv-all.exe --journal: each run's lines between its start and its end; a folder refused"
