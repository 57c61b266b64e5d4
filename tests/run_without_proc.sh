#!/usr/bin/env bash
# Runs a command as a system without Linux's /proc would: in a mount
# namespace of its own with an empty filesystem over /proc, so that nothing
# the runtime does can go through /proc/self/fd or /proc/self/fdinfo.
#
#   run_without_proc.sh COMMAND [ARGUMENTS...]
#
# Needs root (unshare -m and mount); the command itself may drop it
# (run_unprivileged.sh does). Fails, never passes quietly, when the
# namespace or the mount cannot be had, or when /proc still holds this
# process's descriptors inside.
set -euo pipefail

fail() {
  echo "run_without_proc.sh: $*" >&2
  exit 1
}

[ $# -ge 1 ] || fail "usage: run_without_proc.sh COMMAND [ARGUMENTS...]"
[ "$(id -u)" = 0 ] || fail "needs root, for a mount namespace of its own"
command -v unshare >/dev/null || fail "unshare is missing (Debian package util-linux)"

# The inner shell mounts, checks, then becomes the command.
exec unshare --mount --propagation private -- bash -c '
  mount -t tmpfs -o size=64k,mode=0555 quennate-no-proc /proc || exit 1
  if [ -e /proc/self/fd ]; then echo "run_without_proc.sh: /proc is still there" >&2; exit 1; fi
  exec "$@"' run_without_proc "$@"
