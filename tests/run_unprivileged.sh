#!/usr/bin/env bash
# Runs a GoogleTest program as an unprivileged user, so the cases that need
# a permission to be refused really run (root passes every check).
#
#   run_unprivileged.sh [--program NAME=PATH]... TEST_PROGRAM [ARGUMENTS...]
#
# As root: copies TEST_PROGRAM and each PATH into a fresh world-readable
# directory (the build tree may be out of that user's reach), exports NAME as
# the copy's path, and runs the copy as uid/gid 65534 with no supplementary
# groups, with TMPDIR and HOME in a directory that user owns. Not as root: runs
# TEST_PROGRAM directly with NAME=PATH exported.
#
# It never passes quietly: it fails when it cannot switch user, when the
# program runs no test, or when any test skips itself (the point of this run
# is that nothing is skipped for lack of privilege).
set -euo pipefail

fail() {
  echo "run_unprivileged.sh: $*" >&2
  exit 1
}

programs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --program)
      [ $# -ge 2 ] || fail "--program needs NAME=PATH"
      programs+=("$2")
      shift 2
      ;;
    --program=*)
      programs+=("${1#--program=}")
      shift
      ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || fail "usage: run_unprivileged.sh [--program NAME=PATH]... TEST_PROGRAM [ARGUMENTS...]"
test_program=$1
shift
[ -x "$test_program" ] || fail "not an executable: $test_program"

user=65534
exports=()
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null ||
    fail "setpriv is missing (Debian package util-linux); the unprivileged cases cannot run"
  work=$(mktemp -d "${TMPDIR:-/tmp}/quennate-unprivileged-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  chmod 0755 "$work"
  mkdir "$work/bin" "$work/tmp"
  cp "$test_program" "$work/bin/"
  run="$work/bin/$(basename "$test_program")"
  for item in "${programs[@]}"; do
    name=${item%%=*}
    path=${item#*=}
    [ -x "$path" ] || fail "not an executable: $path"
    mkdir "$work/bin/$name"
    cp "$path" "$work/bin/$name/"
    exports+=("$name=$work/bin/$name/$(basename "$path")")
  done
  chmod -R a+rX "$work/bin"
  chown "$user:$user" "$work/tmp"
  chmod 0700 "$work/tmp"
  # The switch must really happen; a wrapper that quietly ran as root would
  # hide exactly what this run is for.
  switched=$(setpriv --reuid=$user --regid=$user --clear-groups id -u) ||
    fail "setpriv could not switch to uid $user"
  [ "$switched" = "$user" ] || fail "setpriv ran as uid $switched, not $user"
  cd "$work/tmp"
  command=(setpriv --reuid=$user --regid=$user --clear-groups
           env "TMPDIR=$work/tmp" "HOME=$work/tmp" "${exports[@]}" "$run" "$@")
else
  for item in "${programs[@]}"; do exports+=("$item"); done
  command=(env "${exports[@]}" "$test_program" "$@")
fi

log=$(mktemp)
status=0
"${command[@]}" 2>&1 | tee "$log" || status=$?
if [ "$status" != 0 ]; then
  rm -f "$log"
  exit "$status"
fi
if grep -q '^\[  SKIPPED \]' "$log"; then
  rm -f "$log"
  fail "a test skipped itself in the unprivileged run"
fi
if ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* test' "$log"; then
  rm -f "$log"
  fail "no test ran"
fi
rm -f "$log"
