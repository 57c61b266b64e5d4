#!/usr/bin/env bash
# Uses quennate the way a new user does: installs it into a scratch prefix,
# then builds the example project against the installed package with Ninja,
# and a second copy that adds quennate's source tree as a subdirectory with
# Make. Checks that the build regenerates the unit exactly when it should.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quennate_package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# build DIR LOG: builds and keeps the build tool's output in LOG.
build() { cmake --build "$1" >"$2" 2>&1 || { cat "$2"; fail "build of $1 failed"; }; }
expect() { grep -q -- "$2" "$1" || { cat "$1"; fail "expected '$2' in the build output"; }; }
refuse() { if grep -q -- "$2" "$1"; then cat "$1"; fail "did not expect '$2' in the build output"; fi; }

# The README's own lines, so what it shows is what is run here.
readme_block=$(awk '/^## Use it in your project/{on=1} on&&/^```cmake/{grab=1;next} grab&&/^```/{exit} grab' \
  "$source_dir/README.md")
[ "$readme_block" = "$(cat "$source_dir/examples/restore_config/CMakeLists.txt")" ] ||
  fail "README's CMake lines differ from examples/restore_config/CMakeLists.txt"

echo "== install"
cmake --install "$build_dir" --prefix "$scratch/prefix" >"$scratch/install.log"
for file in bin/quennate lib/cmake/quennate/quennateConfig.cmake \
            lib/cmake/quennate/quennateConfigVersion.cmake share/doc/quennate/README.md; do
  [ -f "$scratch/prefix/$file" ] || fail "the install lacks $file"
done
"$scratch/prefix/bin/quennate" --version | grep -q '^quennate ' || fail "installed quennate --version"

echo "== the example against the installed package, with Ninja"
project="$scratch/example"
cp -r "$source_dir/examples/restore_config" "$project"
cmake -S "$project" -B "$project/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure"; }
log="$scratch/build.log"
build "$project/build" "$log"
expect "$log" "Generating recreation unit _config"
"$project/build/restore_config" "$scratch/home" >"$scratch/run.log"
expect "$scratch/run.log" "wrote the default configuration"
cmp "$project/config/themes/dark.theme" "$scratch/home/themes/dark.theme" || fail "restored file differs"
"$project/build/restore_config" "$scratch/home" >"$scratch/run.log"
refuse "$scratch/run.log" "wrote the default configuration"

build "$project/build" "$log"
expect "$log" "no work to do"

echo "-- an input file edited: only the unit is generated and compiled again"
echo "width = 1024" >>"$project/config/settings.ini"
build "$project/build" "$log"
expect "$log" "Generating recreation unit _config"
expect "$log" "_config.cpp.o"
refuse "$log" "main.cpp.o"

echo "-- an input file touched: the generator runs, the unit stays, nothing compiles"
touch "$project/config/themes/light.theme"
build "$project/build" "$log"
expect "$log" "Generating recreation unit _config"
refuse "$log" "Building CXX"
build "$project/build" "$log"
expect "$log" "no work to do"

echo "-- a file added, with a space, a \$, a # and a : in its name; then edited; then removed"
odd='an odd $name #1:2.txt'
echo "odd" >"$project/config/themes/$odd"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
build "$project/build" "$log"
expect "$log" "no work to do"
echo "odder" >>"$project/config/themes/$odd"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
rm "$project/config/themes/$odd"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
build "$project/build" "$log"
expect "$log" "no work to do"

echo "== the example with quennate as a subdirectory, with Make"
project="$scratch/subdirectory"
cp -r "$source_dir/examples/restore_config" "$project"
sed -i "s|^find_package(quennate CONFIG REQUIRED)\$|add_subdirectory(\"$source_dir\" quennate)|" \
  "$project/CMakeLists.txt"
grep -q add_subdirectory "$project/CMakeLists.txt" || fail "could not rewrite the example"
cmake -S "$project" -B "$project/build" -G "Unix Makefiles" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "configure"; }
cmake --build "$project/build" --target help >"$log"
for own in restore_trial generator_test quennate_test runtime_test; do
  refuse "$log" "\\.\\.\\. $own\$"
done
build "$project/build" "$log"
[ -x "$project/build/quennate/output/quennate" ] || fail "the generator is not in the parent's build tree"
"$project/build/restore_config" "$scratch/home2" >"$scratch/run.log"
expect "$scratch/run.log" "wrote the default configuration"
build "$project/build" "$log"
refuse "$log" "Generating recreation unit"
echo "width = 1024" >>"$project/config/settings.ini"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
refuse "$log" "main.cpp.o"
touch "$project/config/settings.ini"
build "$project/build" "$log"
refuse "$log" "Building CXX"
build "$project/build" "$log"
refuse "$log" "Generating recreation unit"
echo "new" >"$project/config/themes/added.theme"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
cmake --install "$project/build" --prefix "$scratch/prefix2" >"$scratch/install.log"
[ ! -e "$scratch/prefix2/lib/cmake/quennate" ] || fail "a parent project's install carries quennate's package"

echo "all passed"
