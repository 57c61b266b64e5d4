#!/usr/bin/env bash
# Uses quennate the way a new user does: installs it into a scratch prefix,
# then builds the example project against the installed package with Ninja
# (and with clang++), and a second copy that adds quennate's source tree as a
# subdirectory with Make. Checks that the build regenerates the unit exactly
# when it should (an OUTPUT_DIR inside the input included), and that
# quennate_add_unit refuses two units of one stem and stems that give reserved names.
# RAW units with Ninja and Make compile only their data source after an edit;
# a compiler that cannot assemble them gets base64 units instead.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quennate_package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in make clang++; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install make clang)"
done
# build DIR LOG: builds and keeps the build tool's output in LOG.
build() { cmake --build "$1" >"$2" 2>&1 || { cat "$2"; fail "build of $1 failed"; }; }
expect() { grep -q -- "$2" "$1" || { cat "$1"; fail "expected '$2' in the build output"; }; }
# expect_words LOG TEXT: TEXT in LOG, however CMake wrapped and spaced it.
expect_words() {
  tr -s ' \n' '  ' <"$1" | grep -qF -- "$2" || { cat "$1"; fail "expected '$2' in the output"; }
}
refuse() { if grep -q -- "$2" "$1"; then cat "$1"; fail "did not expect '$2' in the build output"; fi; }
# unit_times BUILD_DIR: the unit files' modification times, in ns.
unit_times() { stat -c '%n %.9Y' "$1"/quennate/restore_config/_config.{hpp,cpp}; }
# check_only LOG: the build ran the input check and nothing else.
check_only() {
  expect "$1" "Checking the input of recreation unit _config"
  for step in "Generating recreation unit" "Building CXX" "Linking CXX"; do refuse "$1" "$step"; done
}
# unchanged_build BUILD_DIR LOG: a build with nothing changed does no work and
# leaves the unit's files as they were.
unchanged_build() {
  local before
  before=$(unit_times "$1")
  build "$1" "$2"
  check_only "$2"
  [ "$(unit_times "$1")" = "$before" ] || fail "a build with nothing changed rewrote the unit"
}
# restores_mode PROGRAM FILE MODE: the program writes FILE with MODE.
restores_mode() {
  local home="$scratch/mode_check"
  rm -rf "$home"
  "$1" "$home" >/dev/null
  [ "$(stat -c %a "$home/$2")" = "$3" ] || fail "$2 restored with mode $(stat -c %a "$home/$2"), not $3"
}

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
echo "-- the example's read and verify calls"
"$project/build/restore_config" --defaults >"$scratch/defaults.ini"
cmp "$project/config/settings.ini" "$scratch/defaults.ini" || fail "--defaults differs from settings.ini"
"$project/build/restore_config" --check "$scratch/home" >"$scratch/run.log" ||
  { cat "$scratch/run.log"; fail "--check on the fresh copy"; }
expect "$scratch/run.log" "holds the defaults"
echo "tampered" >>"$scratch/home/themes/dark.theme"
if "$project/build/restore_config" --check "$scratch/home" >"$scratch/run.log"; then
  cat "$scratch/run.log"; fail "--check passed a changed file"
fi
expect "$scratch/run.log" '"dark.theme": would be updated (hash changed)'
grep -q tampered "$scratch/home/themes/dark.theme" || fail "--check changed the file"

unchanged_build "$project/build" "$log"
[ "$(grep -c '^\[' "$log")" = 1 ] || { cat "$log"; fail "more than the check ran"; }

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
unchanged_build "$project/build" "$log"

echo "-- only an input file's permission bits changed: the unit is generated and compiled again"
chmod 0755 "$project/config/settings.ini"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
refuse "$log" "main.cpp.o"
restores_mode "$project/build/restore_config" settings.ini 755
unchanged_build "$project/build" "$log"

echo "-- a file added, with a space, a \$, a # and a : in its name; then edited; then removed"
odd='an odd $name #1:2.txt'
echo "odd" >"$project/config/themes/$odd"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
unchanged_build "$project/build" "$log"
echo "odder" >>"$project/config/themes/$odd"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
rm "$project/config/themes/$odd"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
unchanged_build "$project/build" "$log"

echo "-- a file with a line break in its name, edited"
broken=$'line\nbreak.txt'
echo "one" >"$project/config/$broken"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
echo "two" >>"$project/config/$broken"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
"$project/build/restore_config" "$scratch/home_broken" >/dev/null
cmp "$project/config/$broken" "$scratch/home_broken/$broken" || fail "the edit of '$broken' was not seen"
unchanged_build "$project/build" "$log"

echo "== the README's project with clang++, whatever its default standard"
cmake -S "$project" -B "$project/build-clang" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_CXX_COMPILER=clang++ >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "configure with clang++"; }
build "$project/build-clang" "$log"
"$project/build-clang/restore_config" "$scratch/home_clang" >"$scratch/run.log"
expect "$scratch/run.log" "wrote the default configuration"
cmp "$project/config/themes/dark.theme" "$scratch/home_clang/themes/dark.theme" || fail "restored file differs"

echo "== the example with quennate as a subdirectory, with Make"
project="$scratch/subdirectory"
cp -r "$source_dir/examples/restore_config" "$project"
sed -i "s|^find_package(quennate CONFIG REQUIRED)\$|add_subdirectory(\"$source_dir\" quennate)|" \
  "$project/CMakeLists.txt"
grep -q add_subdirectory "$project/CMakeLists.txt" || fail "could not rewrite the example"
# Awkward names a Makefile cannot carry, there from the start.
awkward=($'new\nline.txt' 'back\slash.txt' 'co:lon.txt')
for name in "${awkward[@]}"; do echo "$name" >"$project/config/$name"; done
# A project default below what the unit needs.
cmake -S "$project" -B "$project/build" -G "Unix Makefiles" -DCMAKE_CXX_STANDARD=14 \
  >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure"; }
refuse "$scratch/configure.log" "CMake Warning"
cmake --build "$project/build" --target help >"$log"
for own in restore_trial generator_test quennate_test runtime_test; do
  refuse "$log" "\\.\\.\\. $own\$"
done
build "$project/build" "$log"
refuse "$log" "[Ww]arning"
[ -x "$project/build/quennate/output/quennate" ] || fail "the generator is not in the parent's build tree"
"$project/build/restore_config" "$scratch/home2" >"$scratch/run.log"
expect "$scratch/run.log" "wrote the default configuration"
unchanged_build "$project/build" "$log"
echo "-- each awkward name edited"
for name in "${awkward[@]}"; do
  echo "edited" >>"$project/config/$name"
  build "$project/build" "$log"
  refuse "$log" "[Ww]arning"
  expect "$log" "_config.cpp.o"
  "$project/build/restore_config" "$scratch/home_awkward" >/dev/null
  cmp "$project/config/$name" "$scratch/home_awkward/$name" || fail "the edit of '$name' was not seen"
  rm -rf "$scratch/home_awkward"
done
unchanged_build "$project/build" "$log"
echo "-- only an input file's permission bits changed"
chmod 0700 "$project/config/themes/dark.theme"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
refuse "$log" "main.cpp.o"
restores_mode "$project/build/restore_config" themes/dark.theme 700
unchanged_build "$project/build" "$log"
echo "-- an input file edited, touched, added"
echo "width = 1024" >>"$project/config/settings.ini"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
refuse "$log" "main.cpp.o"
touch "$project/config/settings.ini"
build "$project/build" "$log"
expect "$log" "Generating recreation unit _config"
refuse "$log" "Building CXX"
unchanged_build "$project/build" "$log"
echo "new" >"$project/config/themes/added.theme"
build "$project/build" "$log"
expect "$log" "_config.cpp.o"
unchanged_build "$project/build" "$log"
cmake --install "$project/build" --prefix "$scratch/prefix2" >"$scratch/install.log"
[ ! -e "$scratch/prefix2/lib/cmake/quennate" ] || fail "a parent project's install carries quennate's package"

echo "== two units of one stem in one target"
project="$scratch/two_units"
mkdir -p "$project/conf" "$project/other/conf"
echo "first" >"$project/conf/a.txt"
echo "second" >"$project/other/conf/b.txt"
cat >"$project/main.cpp" <<'END'
#include "_conf.hpp"
#include "_other_conf.hpp"
int main(int, char **argv) {
    recreate_conf::recreate_tree(argv[1]);
    recreate_other_conf::recreate_tree(argv[1]);
}
END
write_two_units() {
  cat >"$project/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.21)
project(two_units LANGUAGES CXX)
find_package(quennate CONFIG REQUIRED)
add_executable(two_units main.cpp)
quennate_add_unit(two_units conf)
quennate_add_unit(two_units other/conf $1)
END
}
write_two_units ""
if cmake -S "$project" -B "$project/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
     >"$scratch/configure.log" 2>&1; then
  fail "two units of stem conf in one target were accepted"
fi
for part in "$project/conf" "$project/other/conf" "two_units" "stem conf" "STEM"; do
  expect "$scratch/configure.log" "$part"
done
# STEM "given" and what the refusal says, one per line.
while IFS='|' read -r given refusal; do
  write_two_units "STEM \"$given\""
  if cmake -S "$project" -B "$project/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
       >"$scratch/configure.log" 2>&1; then
    fail "STEM '$given' was accepted"
  fi
  expect_words "$scratch/configure.log" "$refusal"
done <<'END'
other--conf|STEM other--conf gives other__conf, but a stem may not hold "__"
_other|STEM _other gives _other, but a stem may not begin or end with "_"
other.|STEM other. gives other_, but a stem may not begin or end with "_"
-|STEM - gives _, but a stem may not begin or end with "_"
END
write_two_units "STEM other_conf"
cmake -S "$project" -B "$project/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure with a STEM"; }
build "$project/build" "$log"
"$project/build/two_units" "$scratch/home_two" >/dev/null
cmp "$project/conf/a.txt" "$scratch/home_two/a.txt" || fail "first unit"
cmp "$project/other/conf/b.txt" "$scratch/home_two/b.txt" || fail "second unit"

echo "== OUTPUT_DIR inside the input: the second build does no work"
project="$scratch/inside"
mkdir -p "$project/conf"
echo "first" >"$project/conf/a.txt"
cat >"$project/main.cpp" <<'END'
#include "_conf.hpp"
int main(int, char **argv) { recreate_conf::recreate_tree(argv[1]); }
END
cat >"$project/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.21)
project(inside LANGUAGES CXX)
find_package(quennate CONFIG REQUIRED)
add_executable(inside main.cpp)
quennate_add_unit(inside conf OUTPUT_DIR "${CMAKE_CURRENT_SOURCE_DIR}/conf/gen")
END
cmake -S "$project" -B "$project/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure"; }
build "$project/build" "$log"
expect "$log" "Generating recreation unit _conf"
if grep -q '"gen", nullptr' "$project/conf/gen/_conf.cpp"; then fail "OUTPUT_DIR recorded as an empty directory"; fi
build "$project/build" "$log"
expect "$log" "Checking the input of recreation unit _conf"
for step in "Generating recreation unit" "Building CXX" "Linking CXX"; do refuse "$log" "$step"; done
"$project/build/inside" "$scratch/home_inside" >/dev/null
[ "$(cd "$scratch/home_inside" && find . | sort | tr '\n' ' ')" = ". ./a.txt " ] ||
  fail "the unit recreates more than conf/a.txt: $(cd "$scratch/home_inside" && find .)"

echo "== RAW units, with Ninja and with Make: an edit compiles the data source alone"
for generator in Ninja "Unix Makefiles"; do
  echo "-- $generator"
  project="$scratch/raw_${generator// /_}"
  cp -r "$source_dir/examples/restore_config" "$project"
  sed -i 's|^quennate_add_unit(restore_config config)$|quennate_add_unit(restore_config config RAW)|' \
    "$project/CMakeLists.txt"
  grep -q ' RAW)$' "$project/CMakeLists.txt" || fail "could not rewrite the example for RAW"
  cmake -S "$project" -B "$project/build" -G "$generator" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure RAW"; }
  expect "$scratch/configure.log" "assembles .incbin for quennate's RAW units - yes"
  build "$project/build" "$log"
  expect "$log" "_config.data.cpp.o"
  data_file="$project/build/quennate/restore_config/_config.bin"
  [ -f "$data_file" ] || fail "no data file $data_file"
  "$project/build/restore_config" "$scratch/home_raw" >/dev/null
  cmp "$project/config/themes/dark.theme" "$scratch/home_raw/themes/dark.theme" || fail "RAW restored file differs"
  unchanged_build "$project/build" "$log"
  echo "--- one byte of an input edited"
  sed -i 's/dark/darK/' "$project/config/settings.ini"
  build "$project/build" "$log"
  expect "$log" "Generating recreation unit _config"
  expect "$log" "_config.data.cpp.o"
  refuse "$log" "_config.cpp.o"
  refuse "$log" "main.cpp.o"
  "$project/build/restore_config" --defaults >"$scratch/defaults.ini"
  cmp "$project/config/settings.ini" "$scratch/defaults.ini" || fail "the RAW edit was not seen"
  unchanged_build "$project/build" "$log"
  echo "--- the data file changed, which no depfile names: what holds it compiles again"
  printf 'X' | dd of="$data_file" bs=1 seek=0 conv=notrunc 2>/dev/null
  build "$project/build" "$log"
  expect "$log" "_config.data.cpp.o"
  refuse "$log" "_config.cpp.o"
  unchanged_build "$project/build" "$log"
done

echo "== RAW with a compiler that cannot assemble .incbin: base64, with a message"
project="$scratch/raw_fallback"
cp -r "$source_dir/examples/restore_config" "$project"
sed -i 's|^quennate_add_unit(restore_config config)$|quennate_add_unit(restore_config config RAW)|' \
  "$project/CMakeLists.txt"
# g++, but refusing any source with an assembler .incbin, as MSVC (which has
# no inline assembly on x64) refuses the block.
cat >"$scratch/no-incbin-c++" <<'END'
#!/usr/bin/env bash
for argument in "$@"; do
  case "$argument" in
    *.cpp|*.cxx) if grep -q '\.incbin' "$argument" 2>/dev/null; then
                   echo "no-incbin-c++: no GNU assembler directives here" >&2; exit 1
                 fi ;;
  esac
done
exec g++ "$@"
END
chmod +x "$scratch/no-incbin-c++"
cmake -S "$project" -B "$project/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_CXX_COMPILER="$scratch/no-incbin-c++" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "configure RAW with a compiler without .incbin"; }
expect "$scratch/configure.log" "assembles .incbin for quennate's RAW units - no"
expect_words "$scratch/configure.log" "unit _config of restore_config is made in base64, not RAW"
build "$project/build" "$log"
[ ! -e "$project/build/quennate/restore_config/_config.data.cpp" ] || fail "the fallback made a RAW unit"
grep -q 'filedata_base64' "$project/build/quennate/restore_config/_config.cpp" || fail "the fallback unit is not base64"
"$project/build/restore_config" "$scratch/home_fallback" >/dev/null
cmp "$project/config/themes/dark.theme" "$scratch/home_fallback/themes/dark.theme" || fail "fallback restored file differs"

echo "all passed"
