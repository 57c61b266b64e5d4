#!/usr/bin/env bash
# The generator on Windows: quennate.exe built with MinGW-w64 by the
# project's own CMake files, run under wine on a fixture tree given by
# Windows paths. Its units must be the very text the Linux generator writes
# for the tree (both forms); they are compiled with MinGW-w64 into a program
# that recreates the tree under wine, which is then compared with the
# fixture. Failures must say what failed, exit non-zero and leave nothing.
#
#   run_windows_generator_tests.sh QUENNATE SCRATCH
#
# QUENNATE is the Linux generator. Exits 77 (CTest's skip) with the reason
# when MinGW-w64, wine, cmake or ninja is missing or wine cannot start.
set -euo pipefail

quennate=$1
work=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

skip() {
  echo "skipped: $*"
  exit 77
}

compiler=$(command -v x86_64-w64-mingw32-g++-posix || true)
[ -n "$compiler" ] || skip "MinGW-w64 (posix threads) is not installed (apt-get install g++-mingw-w64-x86-64-posix)"
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null; then wine=$(command -v "$candidate"); break; fi
done
[ -n "$wine" ] || skip "wine is not installed (apt-get install wine64 wine)"
command -v cmake >/dev/null && command -v ninja >/dev/null || skip "cmake or ninja is not installed"

rm -rf "$work"
mkdir -p "$work"
# wineserver first, which would otherwise save the prefix it is removed from.
trap 'WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
trap 'echo "FAILED: line $LINENO stopped the test: $BASH_COMMAND"' ERR
cd "$work"

# The generator for Windows, as docs/platforms.md says to build it.
cmake -S "$root" -B build-win -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER="$compiler" \
  -DQUENNATE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >build-win.log 2>&1 || { cat build-win.log; exit 1; }
cmake --build build-win -j 4 --target quennate >>build-win.log 2>&1 || { cat build-win.log; exit 1; }
exe=$work/build-win/output/quennate.exe
[ -f "$exe" ] || { echo "no quennate.exe"; exit 1; }

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
if ! timeout 120 "$wine" cmd /c exit >/dev/null 2>&1; then
  skip "wine ($wine) cannot start here"
fi

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
pass() { echo "ok $*"; }
# A Linux path below $work as Windows sees it (wine's Z: drive).
win() { printf 'Z:%s' "${1//\//\\}"; }
# quennate.exe under wine, its output and errors kept apart.
generate_on_windows() { timeout 300 "$wine" "$exe" "$@"; }

# The fixture: nested directories, an empty file, a binary file of every
# byte value, a name with a space and letters beyond ASCII, a read-only file
# and an empty directory.
e_acute=$(printf '\303\251')
a_grave=$(printf '\303\240')
fancy="d${e_acute}j${a_grave} vu.txt"
mkdir -p tree/sub/deeper tree/emptydir
printf 'hello\n' >tree/a.txt
: >tree/empty.txt
for ((i = 0; i < 256; ++i)); do printf "\\$(printf %03o "$i")"; done >tree/sub/every_byte.bin
for ((i = 0; i < 40; ++i)); do cat tree/sub/every_byte.bin; done >tree/sub/bigger.bin
printf 'd%sj%s' "$e_acute" "$a_grave" >"tree/sub/$fancy"
printf ro >tree/sub/deeper/ro.txt
chmod 0444 tree/sub/deeper/ro.txt

# ---- The same units as the Linux generator writes -----------------------------

"$quennate" -q --stem gtree tree linux
generate_on_windows -q --stem gtree "$(win "$work/tree")" "$(win "$work/windows")"
if diff -r linux windows >/dev/null; then pass "base64 unit identical"; else fail "base64 unit differs"; fi
# The raw form: its data file named as both compiles see it.
data="$work/windows/_rtree.bin"
"$quennate" -q --raw --data-path "$data" --stem rtree tree linux
generate_on_windows -q --raw --data-path "$data" --stem rtree "$(win "$work/tree")" "$(win "$work/windows")"
if diff -r linux windows >/dev/null; then pass "raw unit identical"; else fail "raw unit differs"; fi
[ -z "$(ls -A windows | grep -v '^_[gr]tree\.')" ] || fail "more than the units left in OUTDIR: $(ls -A windows)"

# Listings, with exclusions read by the generator's own matcher on Windows
# and by fnmatch on Linux.
exclusions=(--exclude '*.bin' --exclude 'sub/d[!a-c]*' --exclude '/a.tx?' --exclude 'deeper/')
"$quennate" --list "${exclusions[@]}" tree >list.linux
generate_on_windows --list "${exclusions[@]}" "$(win "$work/tree")" >list.windows
if cmp -s list.linux list.windows; then pass "listing with exclusions identical"; else
  fail "listing differs"; diff list.linux list.windows || true; fi

# Links as the POSIX walk takes them: one to a file embedded as that file,
# one to a directory not entered. (wine lists no dangling or looping link
# at all, so those are not compared here.)
mkdir -p links/real
printf 'linked\n' >links/real/file
ln -s real/file links/to_file
ln -s real links/to_directory
"$quennate" -q --list links >links.linux
generate_on_windows -q --list "$(win "$work/links")" >links.windows
if cmp -s links.linux links.windows; then pass "links listed as on Linux"; else
  fail "links listed otherwise"; diff links.linux links.windows || true; fi

# Windows spellings of the paths: "/" separators, drive-relative, root-
# relative, and names beyond ASCII (the stem made from one).
# A letter past Latin-1 too, which no narrow code page conversion keeps.
tree_letter=$(printf '\346\240\221')
named="arbre-${e_acute}${tree_letter}"
cp -r tree "$named"
"$quennate" -q --depfile "linux-$named/deps.d" "$named" "linux-$named"
generate_on_windows -q --depfile "windows-$named\\deps.d" "$named" "windows-$named"
if diff <(cd "linux-$named" && cat _arbre.hpp _arbre.cpp) <(cd "windows-$named" && cat _arbre.hpp _arbre.cpp) \
    >/dev/null; then pass "names beyond ASCII in INPUT and OUTDIR"; else
  fail "names beyond ASCII: $(ls "windows-$named" 2>&1)"; fi
# Its "\" separators as "/"; "\ " is Make's escaped space.
if cmp -s <(sed "s|linux-|windows-|g" "linux-$named/deps.d") <(sed -E 's|\\([^ ])|/\1|g' "windows-$named/deps.d"); then
  pass "dependency file naming them"; else fail "dependency file"; diff "linux-$named/deps.d" "windows-$named/deps.d" || true; fi
# (wine starts in $work, so "Z:name" and "\\path" land there.)
generate_on_windows -q --stem gtree "Z:/${work#/}/tree" "Z:drive-relative"
generate_on_windows -q --stem gtree "$(win "$work/tree")\\" "${work//\//\\}\\root-relative"
for spelling in drive-relative root-relative; do
  if [ -d "$spelling" ] && diff -r <(cd linux && cat _gtree.hpp _gtree.cpp) <(cd "$spelling" && cat _gtree.hpp _gtree.cpp) \
      >/dev/null; then pass "paths spelt $spelling"; else fail "paths spelt $spelling: $(ls -A 2>&1)"; fi
done

# The documented difference: Windows has no execute bits to read.
mkdir -p exec_tree
printf '#!/bin/sh\n' >exec_tree/run.sh
chmod 0755 exec_tree/run.sh
if [ "$(generate_on_windows --list "$(win "$work/exec_tree")")" = "$(printf 'run.sh\t10\t0644')" ]; then
  pass "execute bits read as 0644"; else fail "execute bits: $(generate_on_windows --list "$(win "$work/exec_tree")")"; fi

# ---- A unit made on Windows recreates the tree there ---------------------------

"$compiler" -std=c++17 -O1 -Wall -Wextra -Wpedantic -Werror -Iwindows "$here/windows_generator_round_trip.cpp" \
  windows/_gtree.cpp windows/_rtree.cpp windows/_rtree.data.cpp -static -o round_trip.exe
mkdir -p restored
timeout 300 "$wine" round_trip.exe "$(win "$work/restored")" | tee round_trip.log || true
grep -q '^0 failed' round_trip.log || fail "round trip under wine"
for form in b64 raw; do
  if diff -r tree "restored/$form" >/dev/null; then pass "$form tree recreated byte for byte"; else
    fail "$form tree differs"; diff -r tree "restored/$form" || true; fi
  # The read-only attribute, which wine keeps as the owner's write bit.
  mode=$(stat -c %a "restored/$form/sub/deeper/ro.txt")
  if (( (8#$mode & 8#200) == 0 )); then pass "$form: the read-only file read-only"; else
    fail "$form: the read-only file is $mode"; fi
done

# ---- Outputs replaced, kept, and nothing left ----------------------------------

stamp_of() { stat -c '%i %Y' "$@"; }
before=$(stamp_of windows/_gtree.hpp windows/_gtree.cpp)
touch windows/.quennate-out-AbC123  # what a killed run leaves
generate_on_windows -q --stem gtree "$(win "$work/tree")" "$(win "$work/windows")"
[ "$(stamp_of windows/_gtree.hpp windows/_gtree.cpp)" = "$before" ] && pass "unchanged units left untouched" ||
  fail "unchanged units were rewritten"
[ ! -e windows/.quennate-out-AbC123 ] && pass "a killed run's temporary swept" || fail "stale temporary kept"
# A changed input replaces the source, also over a read-only old one.
chmod 0444 windows/_gtree.cpp
printf 'hello again\n' >tree/a.txt
generate_on_windows -q --stem gtree "$(win "$work/tree")" "$(win "$work/windows")"
"$quennate" -q --stem gtree tree linux
if cmp -s linux/_gtree.cpp windows/_gtree.cpp; then pass "a changed unit replaced"; else fail "a changed unit not replaced"; fi
leftovers=$(ls -A windows | grep -v '^_[gr]tree\.' || true)
[ -z "$leftovers" ] && pass "no temporaries or lock file left" || fail "left in OUTDIR: $leftovers"

# Two runs into one OUTDIR at once take its lock in turn (LockFileEx).
rm -rf together
generate_on_windows -q --stem gtree "$(win "$work/tree")" "$(win "$work/together")" & first=$!
generate_on_windows -q --stem gtree "$(win "$work/tree")" "$(win "$work/together")" & second=$!
status=0
wait "$first" || status=$?
wait "$second" || status=$?
if [ "$status" -eq 0 ] && cmp -s linux/_gtree.cpp together/_gtree.cpp && [ "$(ls -A together | wc -l)" -eq 2 ]; then
  pass "two runs at once"; else fail "two runs at once: exit $status, left $(ls -A together)"; fi

# Ctrl-C (wine turns SIGINT into the console's event) takes the temporary
# away and ends the run as Windows does (STATUS_CONTROL_C_EXIT, 58 as a
# byte). A sparse input large enough to be caught writing.
mkdir -p large interrupted
truncate -s 800M large/zeros.bin
# (wine itself, not through timeout, which would not pass SIGINT on here.)
"$wine" "$exe" -q "$(win "$work/large")" "$(win "$work/interrupted")" & run=$!
for ((i = 0; i < 400; ++i)); do
  [ -n "$(ls -A interrupted)" ] && break
  sleep 0.05
done
kill -INT "$run"
status=0
wait "$run" || status=$?
if [ "$status" -ne 0 ] && [ -z "$(ls -A interrupted)" ]; then pass "Ctrl-C leaves nothing"; else
  fail "Ctrl-C: exit $status, left $(ls -A interrupted)"; fi
rm -rf large

# ---- Errors: a clear message, a non-zero exit, nothing left behind --------------

# expect_failure NAME TEXT ARGS...: quennate.exe fails with TEXT in its message.
expect_failure() {
  local name=$1 text=$2
  shift 2
  local status=0
  generate_on_windows "$@" >/dev/null 2>error.txt || status=$?
  if [ "$status" -ne 0 ] && grep -qF -- "$text" error.txt; then pass "$name"; else
    fail "$name: exit $status, said: $(cat error.txt)"; fi
}
expect_failure "missing INPUT" "cannot read input (stat): No such file or directory [$(win "$work/missing-${e_acute}")]" \
  "$(win "$work/missing-${e_acute}")" "$(win "$work/out-missing")"
[ ! -e out-missing ] || fail "missing INPUT: OUTDIR made"
: >a-file
expect_failure "OUTDIR a file" "cannot create output directory, a file stands there" \
  "$(win "$work/tree")" "$(win "$work/a-file")"
expect_failure "OUTDIR below a file" "cannot create output directory, a file stands there" \
  "$(win "$work/tree")" "$(win "$work/a-file/units")"
[ ! -s a-file ] || fail "the file in OUTDIR's way changed"
mkdir -p blocked/_tree.cpp
expect_failure "a directory where the source goes" "cannot replace, a directory stands there" \
  --stem tree "$(win "$work/tree")" "$(win "$work/blocked")"
[ "$(ls -A blocked)" = "_tree.cpp" ] && [ -z "$(ls -A blocked/_tree.cpp)" ] && pass "nothing left in that OUTDIR" ||
  fail "left in the blocked OUTDIR: $(ls -A blocked)"
expect_failure "--archive" "not supported on Windows" -a "$(win "$work/tree")" "$(win "$work/archive-out")"
expect_failure "--stamp" "not supported on Windows" --stamp "$(win "$work/stamp")" "$(win "$work/tree")"
[ ! -e archive-out ] && [ ! -e stamp ] || fail "refused runs left files"

echo "$failures failed"
[ "$failures" -eq 0 ]
