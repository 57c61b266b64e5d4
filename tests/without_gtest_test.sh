#!/usr/bin/env bash
# On a machine without GoogleTest, ./build.sh install DIR builds and installs
# the generator and its CMake package, the package serves a project, and
# ./build.sh run builds and passes the acceptance test; asking for the suite
# says what is missing. GoogleTest is hidden in a private mount namespace
# (empty directories and /dev/null bound over its files), so nothing outside
# this test sees a change; a copy of the source tree keeps the project's own
# build/ and output/ out of it.
#   without_gtest_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quennate_without_gtest.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$scratch/src" "$scratch/empty"
tar -C "$source_dir" --exclude=./build --exclude=./output --exclude=./.git -cf - . | tar -C "$scratch/src" -xf -

cat >"$scratch/hidden.sh" <<'END'
set -euo pipefail
scratch=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { grep -q -- "$2" "$1" || { cat "$1"; fail "expected '$2'"; }; }
shopt -s nullglob
for directory in /usr/include/gtest /usr/include/gmock /usr/local/include/gtest /usr/local/include/gmock \
                 /usr/lib/*/cmake/GTest /usr/lib/cmake/GTest /usr/local/lib/cmake/GTest \
                 /usr/src/googletest /usr/src/gtest; do
  [ -d "$directory" ] && mount --bind "$scratch/empty" "$directory"
done
for file in /usr/lib/*/libg{test,mock}* /usr/lib/libg{test,mock}* /usr/local/lib/libg{test,mock}* \
            /usr/lib/*/pkgconfig/g{test,mock}*.pc /usr/share/pkgconfig/g{test,mock}*.pc; do
  [ -f "$file" ] && mount --bind /dev/null "$file"
done
[ ! -e /usr/include/gtest/gtest.h ] || fail "gtest.h is still there"

echo "-- the suite asked for: CMake finds no GoogleTest and says what to do"
if cmake -S "$scratch/src" -B "$scratch/probe" -G Ninja >"$scratch/probe.log" 2>&1; then
  cat "$scratch/probe.log"; fail "configured the suite without GoogleTest"
fi
expect "$scratch/probe.log" "apt-get install libgtest-dev"
expect "$scratch/probe.log" "QUENNATE_TESTS=OFF"

echo "-- ./build.sh install: the generator and its package, nothing of the suite"
"$scratch/src/build.sh" install "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "./build.sh install"; }
if grep -q "build.sh: installing" "$scratch/install.log"; then
  cat "$scratch/install.log"; fail "build.sh installed packages for install"
fi
for file in bin/quennate lib/cmake/quennate/quennateConfig.cmake lib/cmake/quennate/quennate_add_unit.cmake; do
  [ -f "$scratch/prefix/$file" ] || fail "the install lacks $file"
done
built=$(find "$scratch/src/build" -name '*.o' | sed 's|.*/||' | sort | tr '\n' ' ')
case "$built" in
  *test*|*driver*|*restore_trial*) fail "install built more than the generator: $built" ;;
esac

echo "-- the installed package builds the example"
cmake -S "$scratch/src/examples/restore_config" -B "$scratch/example" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >"$scratch/example.log" 2>&1 &&
  cmake --build "$scratch/example" >>"$scratch/example.log" 2>&1 ||
  { cat "$scratch/example.log"; fail "the example against the install"; }
"$scratch/example/restore_config" "$scratch/home" >"$scratch/run.log"
expect "$scratch/run.log" "wrote the default configuration"

echo "-- ./build.sh run: the acceptance test"
"$scratch/src/build.sh" run >"$scratch/acceptance.log" 2>&1 ||
  { cat "$scratch/acceptance.log"; fail "./build.sh run"; }
expect "$scratch/acceptance.log" "=== Test Complete ==="
END

# Root gets a mount namespace of its own; anyone else one inside a user
# namespace where they are root.
if [ "$EUID" = 0 ]; then
  namespace=(unshare --mount --propagation private)
else
  namespace=(unshare --mount --map-root-user --propagation private)
fi
"${namespace[@]}" bash "$scratch/hidden.sh" "$scratch" || fail "see above"
# Outside, nothing moved.
[ -e /usr/include/gtest/gtest.h ] || [ -e /usr/local/include/gtest/gtest.h ] ||
  fail "GoogleTest vanished outside the namespace"
echo "all passed"
