#!/usr/bin/env bash
# Builds quennate, its acceptance test and its test suite.
#   ./build.sh              build; output/quennate, output/restore_trial, output/quennate_test
#   ./build.sh run          build, then run the acceptance test from output/
#   ./build.sh test         build, then run the whole suite (also under ASan and UBSan)
#   ./build.sh install DIR  build, then install the tool and its CMake package below DIR
#   ./build.sh regenerate   rewrite generated/ from the fixture set (after changing the runtime)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

missing() {
  echo "build.sh: $1 is missing; install it with: apt-get install $2" >&2
  exit 1
}

check_prerequisites() {
  command -v cmake >/dev/null || missing cmake cmake
  command -v ninja >/dev/null || missing ninja ninja-build
  command -v g++ >/dev/null || missing g++ g++
  if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
    missing GoogleTest libgtest-dev
  fi
}

# What the test suite runs beside the build: installed when missing and run
# as root (as CI does), else named.
test_prerequisites() {
  local need=() tool package
  for tool in clang++:clang ld.lld:lld strace:strace make:make setpriv:util-linux; do
    command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
  done
  [ ${#need[@]} -eq 0 ] && return
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "build.sh: the test suite needs ${need[*]}; install with: apt-get install ${need[*]}" >&2
    exit 1
  fi
}

# configure_tree DIR [CMAKE OPTIONS...]: configures DIR unless it is already.
configure_tree() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  fi
}

# build_tree DIR [CMAKE OPTIONS...]: configures DIR once, then builds it.
build_tree() {
  configure_tree "$@"
  cmake --build "$1" -j "$jobs"
}

build_main() {
  check_prerequisites
  build_tree build -DQUENNATE_OUTPUT_DIR="$root/output"
  [ -x output/quennate ]
}

run_suite() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

case "${1:-build}" in
  build)
    build_main
    ;;
  run)
    build_main
    cd output && ./quennate_test
    ;;
  test)
    build_main
    test_prerequisites
    run_suite build
    echo "== the same suite under AddressSanitizer and UndefinedBehaviorSanitizer"
    build_tree build/sanitize -DQUENNATE_SANITIZE=ON -DQUENNATE_OUTPUT_DIR="$root/build/sanitize/output"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build/sanitize
    ;;
  install)
    [ $# -eq 2 ] || { echo "usage: ./build.sh install DIR" >&2; exit 2; }
    build_main
    cmake --install build --prefix "$2"
    ;;
  regenerate)
    # Only what writing the units takes: restore_trial is built from the
    # checked-in ones, which may be stale or missing until they are written.
    check_prerequisites
    configure_tree build -DQUENNATE_OUTPUT_DIR="$root/output"
    cmake --build build -j "$jobs" --target quennate write_fixtures
    # The fixture set from the driver's own definition, then the generator's
    # two runs as in the acceptance test's steps 3 and 4.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    build/driver/write_fixtures "$scratch/original"
    output/quennate -s "$scratch/original/test1.txt" generated
    output/quennate -s "$scratch/original" generated
    build_main
    ;;
  -h|--help)
    sed -n '2,7s/^# \{0,1\}//p' "$0"
    ;;
  *)
    echo "build.sh: unknown command '$1'" >&2
    sed -n '2,7s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac
