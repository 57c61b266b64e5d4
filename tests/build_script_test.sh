#!/usr/bin/env bash
# build.sh names the missing prerequisite and how to install it, and fails,
# before it builds anything.
set -u
script=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
for tool in bash dirname nproc; do ln -s "$(command -v "$tool")" "$bin/$tool"; done

failures=0
# tools on PATH | the line build.sh must print
while IFS='|' read -r tools expected; do
  for tool in $tools; do ln -sf "$(command -v "$tool")" "$bin/$tool"; done
  err=$(env -i PATH="$bin" "$bin/bash" "$script" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -eq 0 ] || [ "$err" != "$expected" ]; then
    echo "with only '$tools': status $status, said: $err"
    echo "  expected: $expected"
    failures=$((failures + 1))
  fi
done <<'CASES'
|build.sh: cmake is missing; install it with: apt-get install cmake
cmake|build.sh: ninja is missing; install it with: apt-get install ninja-build
cmake ninja|build.sh: g++ is missing; install it with: apt-get install g++
CASES

[ "$failures" -eq 0 ] && echo "build.sh names each missing prerequisite"
exit "$failures"
