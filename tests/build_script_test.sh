#!/usr/bin/env bash
# build.sh names what the command asked for lacks in one apt-get line and
# stops before it builds anything; run by root where apt-get is, it first
# installs those packages (a stand-in apt-get here records what it is asked),
# and by anyone else it never calls apt-get.
#   build_script_test.sh BUILD_SH
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# A copy uid 65534 can read; it stops before building, so its own
# directory serves as the project root.
cp "$1" "$work/build.sh"
real_bash=$(command -v bash)
cat >"$work/apt-get" <<END
#!$real_bash
echo "\$*" >>"$work/apt-get.log"
END
chmod 755 "$work/apt-get"
touch "$work/apt-get.log"
chmod 666 "$work/apt-get.log"

gtest_line=""
gtest_package=""
if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  gtest_line=", GoogleTest"
  gtest_package=" libgtest-dev"
fi
fuse_line=""
fuse_package=""
if [ ! -f /usr/include/fuse3/fuse.h ]; then
  fuse_line=", libfuse3"
  fuse_package=" libfuse3-dev"
fi
suite_missing="clang++, make, meson, setpriv, unshare, pkg-config, fusermount3, strace, ld.lld$gtest_line$fuse_line missing; install them with: apt-get install clang make meson util-linux pkg-config fuse3 strace lld$gtest_package$fuse_package"

failures=0
skipped=0
# who | tools on PATH | command | what build.sh must print | what apt-get must be asked ("/" between calls)
while IFS='|' read -r who tools command expected apt; do
  [ -z "$who" ] && continue
  suite_packages="clang make meson util-linux pkg-config fuse3 strace lld$gtest_package$fuse_package"
  expected=${expected//SUITE_PACKAGES/$suite_packages}
  expected=${expected//SUITE/$suite_missing}
  apt=${apt//SUITE_PACKAGES/$suite_packages}
  runner=()
  if [ "$who" = root ]; then
    if [ "$EUID" != 0 ]; then skipped=$((skipped + 1)); continue; fi
  elif [ "$EUID" = 0 ]; then
    runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  bin="$work/bin"
  rm -rf "$bin"
  mkdir "$bin"
  for tool in bash dirname nproc $tools; do
    if [ "$tool" = apt-get ]; then ln -s "$work/apt-get" "$bin/apt-get"; else ln -s "$(command -v "$tool")" "$bin/$tool"; fi
  done
  : >"$work/apt-get.log"
  # shellcheck disable=SC2086  # the command and its operand
  err=$(cd "$work" && "${runner[@]}" env -i PATH="$bin" "$bin/bash" "$work/build.sh" $command 2>&1 >/dev/null)
  status=$?
  asked=$(tr '\n' '/' <"$work/apt-get.log")
  asked=${asked%/}
  expected=$(printf '%b' "$expected")
  if [ "$status" -ne 1 ] || [ "$err" != "$expected" ] || [ "$asked" != "$apt" ]; then
    echo "as $who with only '$tools', build.sh $command: status $status, said:"
    echo "$err"
    echo "  expected: $expected"
    echo "  apt-get asked: '$asked', expected '$apt'"
    failures=$((failures + 1))
  fi
done <<'CASES'
user||build|build.sh: cmake, ninja, g++ missing; install them with: apt-get install cmake ninja-build g++|
user|cmake|run|build.sh: ninja, g++ missing; install them with: apt-get install ninja-build g++|
user|cmake ninja|install /nowhere|build.sh: g++ missing; install it with: apt-get install g++|
user|cmake ninja g++|test|build.sh: SUITE|
user|apt-get cmake|regenerate|build.sh: ninja, g++ missing; install them with: apt-get install ninja-build g++|
root|apt-get|build|build.sh: installing cmake ninja-build g++\nbuild.sh: cmake, ninja, g++ missing; install them with: apt-get install cmake ninja-build g++|update -qq/install -y -qq cmake ninja-build g++
root|apt-get cmake ninja g++|test|build.sh: installing SUITE_PACKAGES\nbuild.sh: SUITE|update -qq/install -y -qq SUITE_PACKAGES
root|cmake ninja|run|build.sh: g++ missing; install it with: apt-get install g++|
CASES

[ "$skipped" -eq 0 ] || echo "not root: $skipped cases of root's left out"
[ "$failures" -eq 0 ] && echo "build.sh names what each command lacks, and installs it as root"
exit "$failures"
