#!/usr/bin/env bash
# Builds the Windows programs with MinGW-w64 and runs them under wine: units
# generated here from trees of Linux names, compiled for Windows with the
# check program beside this script, run in a temporary wine prefix.
#
#   run_windows_tests.sh QUENNATE SCRATCH
#
# Exits 77 (CTest's skip) with the reason when MinGW-w64 or wine is not
# installed or wine cannot start; fails on any failed case.
set -euo pipefail

quennate=$1
work=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runtime=$(cd "$here/../../runtime" && pwd)

skip() {
  echo "skipped: $*"
  exit 77
}

compiler=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)
[ -n "$compiler" ] || skip "MinGW-w64 is not installed (apt-get install g++-mingw-w64-x86-64-posix)"
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null; then wine=$(command -v "$candidate"); break; fi
done
[ -n "$wine" ] || skip "wine is not installed (apt-get install wine64 wine)"

rm -rf "$work"
mkdir -p "$work/tree/sub" "$work/tree/empty" "$work/bad/x" "$work/twins/D" "$work/gen"
trap 'rm -rf "$work"' EXIT
# The tree: a file, a read-only one, one large enough for several pieces,
# an empty directory.
printf 'hello\n' >"$work/tree/a.txt"
printf 'ro' >"$work/tree/sub/ro.txt"
chmod 0444 "$work/tree/sub/ro.txt"
head -c 100000 /dev/urandom >"$work/tree/sub/big.bin"
# Names Linux holds and Windows cannot: a device name, names equal but for case.
printf y >"$work/bad/ok.txt"
printf x >"$work/bad/x/CON.txt"
printf a >"$work/twins/d.txt"
printf b >"$work/twins/D/x"
printf c >"$work/twins/D.TXT"
"$quennate" -q --stem tree "$work/tree" "$work/gen"
"$quennate" -q --stem bad_names "$work/bad" "$work/gen"
"$quennate" -q --stem case_twins "$work/twins" "$work/gen"

# The units compile for Windows without a warning.
"$compiler" -std=c++17 -O1 -Wall -Wextra -Wpedantic -Werror -I"$work/gen" -I"$runtime" \
  "$here/windows_unit_check.cpp" "$work/gen/_tree.cpp" "$work/gen/_bad_names.cpp" "$work/gen/_case_twins.cpp" \
  -static -o "$work/windows_unit_check.exe"

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# wine's first start makes the prefix; a wine that cannot start is a skip.
if ! timeout 120 "$wine" cmd /c exit >/dev/null 2>&1; then
  skip "wine ($wine) cannot start here"
fi
mkdir -p "$work/scratch/planted" "$work/scratch/outside"
ln -s ../outside "$work/scratch/planted/sub"
status=0
timeout 300 "$wine" "$work/windows_unit_check.exe" "Z:${work//\//\\}\\scratch" | tee "$work/log" || status=$?
grep -q '^0 failed' "$work/log" || status=1
[ -z "$(ls -A "$work/scratch/outside")" ] || { echo "written through the planted link"; status=1; }
exit "$status"
