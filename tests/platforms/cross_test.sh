#!/usr/bin/env bash
# Builds a small program for another CPU (or for 32-bit x86) and runs it
# there, under qemu-user or natively: the decoder check, and two units of one
# tree (base64 and raw) recreated, verified and read back, the tree then
# compared with the original, bytes and bits. With --large-files (32-bit
# builds) a sparse file past 2 GiB stands where an entry goes and as an
# extra, and the generator, built the same way, takes one as its input.
# Exits 77 (skipped) with the reason when the toolchain or the emulator is
# not installed.
#   cross_test.sh --cxx "COMPILER FLAGS" [--run RUNNER] [--expect KERNEL]
#                 [--large-files] QUENNATE SOURCE_DIR
set -euo pipefail

cxx="" run="" expect="" large=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cxx) cxx=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
    --expect) expect=$2; shift 2 ;;
    --large-files) large=1; shift ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { echo "usage: $0 --cxx CXX [--run RUNNER] [--expect KERNEL] [--large-files] QUENNATE SOURCE" >&2; exit 2; }
quennate=$1 source=$2

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

compiler=${cxx%% *}
command -v "$compiler" >/dev/null || skip "$compiler is not installed (./build.sh test installs it as root)"
if [ -n "$run" ]; then
  command -v "${run%% *}" >/dev/null || skip "${run%% *} is not installed (qemu-user)"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# The toolchain must link a C++ program at all (for -m32, the multilib
# libraries).
printf '#include <string>\nint main() { return std::string("x").size() == 1 ? 0 : 1; }\n' >probe.cpp
if ! $cxx probe.cpp -o probe 2>probe.err; then
  # Debian's cross compilers and gcc-multilib exclude each other, and with
  # gcc-multilib goes the /usr/include/asm link that -m32 looks for; the
  # host's asm headers serve both word sizes.
  multiarch=$(g++ -print-multiarch 2>/dev/null || true)
  if [[ " $cxx " == *" -m32 "* ]] && [ -d "/usr/include/$multiarch/asm" ] &&
     $cxx -idirafter "/usr/include/$multiarch" probe.cpp -o probe 2>probe.err; then
    cxx="$cxx -idirafter /usr/include/$multiarch"
  else
    skip "$cxx cannot link a C++ program: $(head -c 300 probe.err)"
  fi
fi
$run ./probe || skip "${run:-the host} cannot run what $compiler builds"

# Files of each size class around the decoder's blocks and the stored runs
# of text, a file of several runs, bits of every kind, an empty directory.
mkdir -p tree/sub/deeper "tree/with space" tree/empty
for size in 0 1 2 3 4 31 32 33 47 48 49 100 1000 49140 49141 100000 300001; do
  head -c "$size" /dev/urandom >"tree/sub/f$size"
done
printf 'hello\n' >"tree/with space/hello.txt"
head -c 5000 /dev/urandom >tree/sub/deeper/run.sh
chmod 0755 tree/sub/deeper/run.sh
chmod 0600 tree/sub/f1000
chmod 0640 "tree/with space/hello.txt"
"$quennate" -q -s --stem cross_base64 tree unit >/dev/null
"$quennate" -q -s --raw --stem cross_raw tree unit >/dev/null

flags="-std=c++17 -O1 -Wall -Wextra -Wpedantic -Werror"
$cxx $flags -I unit unit/_cross_base64.cpp unit/_cross_raw.cpp unit/_cross_raw.data.cpp \
  "$source/tests/platforms/round_trip_main.cpp" -o round_trip
$cxx $flags -I "$source/runtime" "$source/tests/platforms/decoder_check.cpp" -o decoder_check

echo "== the decoder"
if [ -n "$expect" ]; then
  $run ./decoder_check --expect "$expect" || fail "the decoder check"
else
  $run ./decoder_check || fail "the decoder check"
fi

# Every file and directory below $1 with its bits and bytes, one line each.
listing() {
  (cd "$1" && find . -mindepth 1 \( -type d -printf '%P/ %m\n' \) -o \( -type f -printf '%P %m ' -exec sh -c 'cksum <"$1" | cut -d" " -f1' _ {} \; \) | LC_ALL=C sort)
}

echo "== round trip"
want=$(listing tree)
mkdir out
$run ./round_trip out || fail "the round trip"
for form in base64 raw; do
  [ "$(listing "out/$form")" = "$want" ] || fail "the $form tree differs from the original"
done

if [ $large = 1 ]; then
  echo "== files past 2 GiB"
  for form in base64 raw; do
    # Where an entry goes, and as an extra the walk removes.
    rm -f "out/$form/sub/f100"
    truncate -s 3G "out/$form/sub/f100" "out/$form/sub/extra.big"
  done
  $run ./round_trip out remove-extra || fail "the round trip over files past 2 GiB"
  for form in base64 raw; do
    [ "$(listing "out/$form")" = "$want" ] || fail "the $form tree differs after the files past 2 GiB"
  done
  # The generator, built by its own CMake files for the same target, walks
  # and stats a file past 2 GiB.
  flags_only=${cxx#"$compiler"}
  cmake -S "$source" -B generator -G Ninja -DQUENNATE_TESTS=OFF -DQUENNATE_INSTALL=OFF \
    -DCMAKE_CXX_COMPILER="$(command -v "$compiler")" -DCMAKE_CXX_FLAGS="$flags_only -O0" \
    -DQUENNATE_OUTPUT_DIR="$scratch/generator/output" >/dev/null
  cmake --build generator --target quennate >/dev/null
  cp generator/output/quennate quennate
  mkdir big
  truncate -s 2600M big/sparse.bin
  printf 'small' >big/small.txt
  chmod 0644 big/sparse.bin big/small.txt
  listed=$($run ./quennate --list big) || fail "the generator's listing of a file past 2 GiB"
  [ "$listed" = "$(printf 'small.txt\t5\t0644\nsparse.bin\t2726297600\t0644')" ] ||
    fail "the generator lists $listed"
  if $run ./quennate -s big gen 2>err.txt; then fail "a base64 unit past the compilers' limit was made"; fi
  grep -q "too much to embed in one unit" err.txt || fail "the generator said $(cat err.txt)"
fi
echo "passed"
