#!/usr/bin/env bash
# Builds quennate, its acceptance test and its test suite.
#   ./build.sh              build output/quennate, output/quennate_test, output/restore_trial
#   ./build.sh run          build those, then run the acceptance test from output/
#   ./build.sh test         build everything, then run the whole suite (again under ASan and UBSan, less the build-fit cases)
#   ./build.sh install DIR  build the generator, then install it and its CMake package below DIR
#   ./build.sh regenerate   rewrite generated/ from the fixture set (after changing the runtime)
# Run as root on Debian or Ubuntu, it installs the packages the command needs
# and lacks; otherwise it names them in one apt-get line and stops.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

# What each command needs, as "program package" pairs: the build, and the
# suite on top of it (GoogleTest is a header, checked apart).
build_needs=("cmake cmake" "ninja ninja-build" "g++ g++")
# The suite's filesystem that fails late is built with libfuse3 (found
# through pkg-config) and mounted with fuse3; the raw form's tests link
# clang's ThinLTO with lld.
suite_needs=("clang++ clang" "make make" "meson meson" "setpriv util-linux" "unshare util-linux"
             "pkg-config pkg-config" "fusermount3 fuse3" "strace strace" "ld.lld lld")

# What the suite's tests on other CPUs and on 32-bit x86 use: installed
# when root can, never required (those tests skip, naming what they lack).
# The versioned cross compilers, since the unversioned ones exclude
# gcc-multilib; g++-12-multilib gives -m32.
optional_needs=("aarch64-linux-gnu-g++-12 g++-12-aarch64-linux-gnu" "s390x-linux-gnu-g++-12 g++-12-s390x-linux-gnu"
                "arm-linux-gnueabihf-g++-12 g++-12-arm-linux-gnueabihf" "qemu-aarch64 qemu-user")

# optional_prerequisites: installs what of optional_needs is missing, when
# run by root where apt-get is; says so when that fails, and goes on.
optional_prerequisites() {
  [ "$EUID" = 0 ] && command -v apt-get >/dev/null || return 0
  local wanted=() pair
  for pair in "${optional_needs[@]}"; do
    command -v "${pair% *}" >/dev/null || wanted+=("${pair#* }")
  done
  if [ "$(uname -m)" = x86_64 ] && [ ! -f /usr/lib/gcc/x86_64-linux-gnu/12/32/libstdc++.so ]; then
    wanted+=(g++-12-multilib)
  fi
  [ ${#wanted[@]} -eq 0 ] && return 0
  echo "build.sh: installing ${wanted[*]} (for the tests on other CPUs)" >&2
  { apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${wanted[@]}" >&2; } ||
    echo "build.sh: cannot install ${wanted[*]}; the tests that need them will skip" >&2
}

# Wanted by the suite, not needed: without them their tests skip, saying
# why. Installed as root where the archive has them, never required.
suite_wants=("x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix" "wine wine" "/usr/lib/wine/wine64 wine64")

install_wanted() {
  local pair packages=()
  for pair in "${suite_wants[@]}"; do
    command -v "${pair% *}" >/dev/null || packages+=("${pair#* }")
  done
  [ ${#packages[@]} -gt 0 ] && [ "$EUID" = 0 ] && command -v apt-get >/dev/null || return 0
  echo "build.sh: installing ${packages[*]} (wanted by the suite's Windows tests)" >&2
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}"; } >&2 ||
    echo "build.sh: could not install ${packages[*]}; the Windows tests will skip" >&2
}

has_gtest() { [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]; }

# missing_for COMMAND: sets missing_names (what is lacking) and
# missing_packages (the Debian packages that bring it, each once).
missing_for() {
  local needs=("${build_needs[@]}") pair
  [ "$1" = test ] && needs+=("${suite_needs[@]}")
  missing_names=()
  missing_packages=()
  for pair in "${needs[@]}"; do
    command -v "${pair% *}" >/dev/null && continue
    missing_names+=("${pair% *}")
    [[ " ${missing_packages[*]} " == *" ${pair#* } "* ]] || missing_packages+=("${pair#* }")
  done
  if [ "$1" = test ] && ! has_gtest; then
    missing_names+=(GoogleTest)
    missing_packages+=(libgtest-dev)
  fi
  if [ "$1" = test ] && [ ! -f /usr/include/fuse3/fuse.h ]; then
    missing_names+=(libfuse3)
    missing_packages+=(libfuse3-dev)
  fi
}

# prerequisites COMMAND: installs what COMMAND lacks when that can be done
# (root, apt-get), then stops with one line naming what is still missing.
prerequisites() {
  missing_for "$1"
  [ ${#missing_packages[@]} -eq 0 ] && return
  if [ "$EUID" = 0 ] && command -v apt-get >/dev/null; then
    echo "build.sh: installing ${missing_packages[*]}" >&2
    apt-get update -qq >&2 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing_packages[@]}" >&2 || true
    missing_for "$1"
    [ ${#missing_packages[@]} -eq 0 ] && return
  fi
  local names
  names=$(printf '%s, ' "${missing_names[@]}")
  local them=them
  [ ${#missing_names[@]} -eq 1 ] && them=it
  echo "build.sh: ${names%, } missing; install $them with: apt-get install ${missing_packages[*]}" >&2
  exit 1
}

# configure_tree DIR [CMAKE OPTIONS...]: configures DIR unless it is already.
configure_tree() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  fi
}

# The three programs; the suite only when the tree was configured with it.
build_programs() {
  configure_tree build -DQUENNATE_OUTPUT_DIR="$root/output" -DQUENNATE_TESTS=OFF
  cmake --build build -j "$jobs" --target quennate quennate_test restore_trial
  [ -x output/quennate ]
}

# suite_tree DIR [CMAKE OPTIONS...]: DIR configured with the suite, and built.
suite_tree() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENNATE_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# run_suite DIR [CTEST OPTIONS...]
run_suite() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@"
}

usage() { sed -n '2,9s/^# \{0,1\}//p' "$0"; }

case "${1:-build}" in
  build)
    prerequisites build
    build_programs
    ;;
  run)
    prerequisites run
    build_programs
    cd output && ./quennate_test
    ;;
  test)
    prerequisites test
    optional_prerequisites
    install_wanted
    suite_tree build -DQUENNATE_OUTPUT_DIR="$root/output"
    run_suite build
    # The build-fit cases (CMake, Make, Meson, Bazel projects, installing)
    # time compilers and build tools more than our code, whose every path
    # they take the rest of the suite takes too: they run once, unsanitized,
    # which keeps the whole command within CI's time on two cores.
    echo "== the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, less the build-fit cases"
    suite_tree build/sanitize -DQUENNATE_SANITIZE=ON -DQUENNATE_OUTPUT_DIR="$root/build/sanitize/output"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build/sanitize -LE build_fit
    ;;
  install)
    [ $# -eq 2 ] || { echo "usage: ./build.sh install DIR" >&2; exit 2; }
    prerequisites install
    # The generator alone: the package needs nothing else built.
    configure_tree build -DQUENNATE_OUTPUT_DIR="$root/output" -DQUENNATE_TESTS=OFF
    cmake --build build -j "$jobs" --target quennate
    cmake --install build --prefix "$2"
    ;;
  regenerate)
    prerequisites regenerate
    # Only what writing the units takes: restore_trial is built from the
    # checked-in ones, which may be stale or missing until they are written.
    configure_tree build -DQUENNATE_OUTPUT_DIR="$root/output" -DQUENNATE_TESTS=OFF
    cmake --build build -j "$jobs" --target quennate write_fixtures
    # The fixture set from the driver's own definition, then the generator's
    # two runs as in the acceptance test's steps 3 and 4.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    build/driver/write_fixtures "$scratch/original"
    output/quennate -s "$scratch/original/test1.txt" generated
    output/quennate -s "$scratch/original" generated
    build_programs
    ;;
  -h|--help)
    usage
    ;;
  *)
    echo "build.sh: unknown command '$1'" >&2
    usage >&2
    exit 2
    ;;
esac
