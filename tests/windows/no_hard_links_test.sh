#!/usr/bin/env bash
# parmconv-all.exe --backup where the volume keeps no hard links (FAT, exFAT, some shares): the
# backup is a copy, with the old file's bytes and time of writing; a copy that a stopped run
# left is taken as this run's; and --restore puts the copy back. Wine has links wherever Linux
# has them, so a wineserver of this test's own prefix is run under strace, which makes every
# link fail with EOPNOTSUPP; wine reports no volume as keeping hard links.
# Usage: no_hard_links_test.sh WINE_RUN PROGRAM SOURCE_DIR
set -euo pipefail
wine_run=$1 program=$2 source_dir=$3
export LC_ALL=C.UTF-8

scratch=$(mktemp -d)
prefix=$scratch/prefix
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
trap 'WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true; rm -rf "$scratch"' EXIT
fail() { printf '%s\n' "$*" >&2; exit 1; }
windows() { local path=${1//\//\\}; printf 'Z:%s' "$path"; }

"$wine_run" "$prefix" cmd /c exit
WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
# The server's socket, in the directory that wine makes for it under /tmp.
server=$(printf 'server-%x-%x' "$(stat -c %d "$prefix")" "$(stat -c %i "$prefix")")
listening() { compgen -G "/tmp/wine*/$server/socket" >/dev/null || compgen -G "/tmp/.wine-*/$server/socket" >/dev/null; }
WINEPREFIX=$prefix strace -f -o "$scratch/trace" -e trace=link,linkat \
    -e inject=link,linkat:error=EOPNOTSUPP "$wineserver" -f -p30 2>"$scratch/server" &
for _ in $(seq 600); do listening && break; sleep 0.1; done
listening || fail "the traced wineserver did not start"

site=$scratch/site
mkdir "$site"
cp "$source_dir/samples/calparm.dat" "$site/calparm.dat"
touch -d '2020-02-02 02:02:02' "$site/calparm.dat"
run() { (cd "$scratch" && "$wine_run" "$prefix" "$program" "$@" "$(windows "$site")" 2>&1 |
    tr -d '\r'); }

output=$(run --backup)
[ "$output" = "$(printf '%s: converted; backed up as calparm.dat.bak\n1 installation: 1 converted, 0 already compatible, 0 failed' "$(windows "$site")")" ] ||
    fail "--backup: $output"
grep -q '^[0-9]* *link[a-z]*(.*(INJECTED)' "$scratch/trace" || fail "no link was refused: $(cat "$scratch/trace")"
cmp "$site/calparm.dat" "$source_dir/samples/calparm.dat.converted"
cmp "$site/calparm.dat.bak" "$source_dir/samples/calparm.dat"
[ "$(stat -c '%h %Y' "$site/calparm.dat.bak")" = "1 $(date -d '2020-02-02 02:02:02' +%s)" ] ||
    fail "the copy's links and time: $(stat -c '%h %y' "$site/calparm.dat.bak")"

output=$(run --restore)
case $output in *": restored"*) ;; *) fail "--restore: $output" ;; esac
cmp "$site/calparm.dat" "$source_dir/samples/calparm.dat"
[ ! -e "$site/calparm.dat.bak" ] || fail "--restore left the backup"

# A copy that a stopped run left beside the file is that run's backup: the run finishes.
cp -p "$site/calparm.dat" "$site/calparm.dat.bak"
output=$(run --backup)
case $output in *": converted; backed up as calparm.dat.bak"*) ;; *) fail "after a stopped run: $output" ;; esac
cmp "$site/calparm.dat.bak" "$source_dir/samples/calparm.dat"
echo "parmconv-all.exe --backup without hard links: a copy kept, taken again, and put back"
