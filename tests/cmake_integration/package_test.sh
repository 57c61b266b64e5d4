#!/usr/bin/env bash
# Uses quennate with CMake the way a new user does, in three parts that run
# side by side:
#   package       installs it into a scratch prefix and builds the example
#                 project against the installed package with Ninja, through
#                 every case of build_cases.sh, then once with clang++
#   subdirectory  a copy of the example that adds quennate's source tree as
#                 a subdirectory, with Make, names a Makefile cannot carry
#                 and a project standard below C++17
#   stems         one unit a stem in the whole project (two units of one
#                 target, a library's and a program's), stems that give
#                 reserved names, OUTPUT_DIR inside the input, EXCLUDE and
#                 QUIET; and a cross build that runs the build machine's generator
#   raw           RAW units with Ninja and Make compile only their data
#                 source after an edit, and are generated again when their
#                 data file changed behind the build's back; a compiler that
#                 cannot assemble them gets base64 units instead
#   fit           RAW in a subdirectory by every route in, in build paths
#                 with awkward bytes; a 32-bit project; a library whose
#                 public header uses its unit; -fno-exceptions; a compiler
#                 launcher that must not get the data source
#   archive       an ARCHIVE unit keeps a link as a link and a file's time,
#                 and touching an input (its time alone) makes it again
#   package_test.sh PART SOURCE_DIR BUILD_DIR
set -euo pipefail
part=$1
source_dir=$2
build_dir=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quennate_package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Make builds one step at a time unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# shellcheck source=build_cases.sh
source "$(dirname "$0")/build_cases.sh"

said_check="Checking the input of recreation unit _config"
said_generate="Generating recreation unit _config"
said_unit="_config.cpp.o"
said_compile="Building CXX"
said_link="Linking CXX"

install_package() {
  cmake --install "$build_dir" --prefix "$scratch/prefix" >"$scratch/install.log"
}
# configure SOURCE BUILD [OPTIONS...]: a project against the installed package, with Ninja.
configure() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" "${@:3}" \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure $1"; }
}
# refused SOURCE BUILD [OPTIONS...]: the configuration stops, its output in $scratch/configure.log.
refused() {
  if cmake -S "$1" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" "${@:3}" \
       >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"; fail "the configuration of $1 went through"
  fi
}

package_part() {
  # The README's own lines, so what it shows is what is run here.
  [ "$(readme_block "## Use it with CMake" cmake)" = "$(cat "$source_dir/examples/restore_config/CMakeLists.txt")" ] ||
    fail "README's CMake lines differ from examples/restore_config/CMakeLists.txt"

  echo "== install"
  install_package
  for file in bin/quennate lib/cmake/quennate/quennateConfig.cmake \
              lib/cmake/quennate/quennateConfigVersion.cmake share/doc/quennate/README.md; do
    [ -f "$scratch/prefix/$file" ] || fail "the install lacks $file"
  done
  "$scratch/prefix/bin/quennate" --version | grep -q '^quennate ' || fail "installed quennate --version"

  echo "== the README's quick start, with the installed quennate on PATH"
  mkdir "$scratch/quick"
  cp -r "$source_dir/examples/restore_config/config" "$scratch/quick/config"
  readme_block "## Quick start" sh >"$scratch/quick.sh"
  [ "$(wc -l <"$scratch/quick.sh")" = 5 ] || fail "the quick start is not five lines"
  (cd "$scratch/quick" && PATH="$scratch/prefix/bin:$PATH" bash -e "$scratch/quick.sh") >"$scratch/quick.log" 2>&1 ||
    { cat "$scratch/quick.log"; fail "the quick start"; }
  expect "$scratch/quick.log" "the same files"

  echo "== the example against the installed package, with Ninja"
  project="$scratch/example"
  cp -r "$source_dir/examples/restore_config" "$project"
  configure "$project" "$project/build"
  program="$project/build/restore_config"
  unit_dir="$project/build/quennate/restore_config"
  build_it() { build "$project/build" "$1"; }
  run_build_cases
  [ "$(grep -c '^\[' "$scratch/build.log")" = 1 ] || { cat "$scratch/build.log"; fail "more than the check ran"; }

  echo "== the README's project with clang++, whatever its default standard"
  configure "$project" "$project/build-clang" -DCMAKE_CXX_COMPILER=clang++
  build "$project/build-clang" "$scratch/build.log"
  "$project/build-clang/restore_config" "$scratch/home_clang" >"$scratch/run.log"
  expect "$scratch/run.log" "wrote the default configuration"
  cmp "$project/config/themes/dark.theme" "$scratch/home_clang/themes/dark.theme" || fail "restored file differs"
}

subdirectory_part() {
  echo "== the example with quennate as a subdirectory, with Make"
  project="$scratch/subdirectory"
  program="$project/build/restore_config"
  unit_dir="$project/build/quennate/restore_config"
  build_it() { build "$project/build" "$1"; }
  local log="$scratch/build.log"
  cp -r "$source_dir/examples/restore_config" "$project"
  sed -i "s|^find_package(quennate CONFIG REQUIRED)\$|add_subdirectory(\"$source_dir\" quennate)|" \
    "$project/CMakeLists.txt"
  grep -q add_subdirectory "$project/CMakeLists.txt" || fail "could not rewrite the example"
  # Awkward names a Makefile cannot carry, there from the start.
  local awkward=($'new\nline.txt' 'back\slash.txt' 'co:lon.txt')
  for name in "${awkward[@]}"; do echo "$name" >"$project/config/$name"; done
  # A project default below what the unit needs.
  cmake -S "$project" -B "$project/build" -G "Unix Makefiles" -DCMAKE_CXX_STANDARD=14 \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure"; }
  refuse "$scratch/configure.log" "CMake Warning"
  cmake --build "$project/build" --target help >"$log"
  for own in restore_trial generator_test quennate_test runtime_test; do
    refuse "$log" "\\.\\.\\. $own\$"
  done
  build_it "$log"
  refuse "$log" "[Ww]arning"
  [ -x "$project/build/quennate/output/quennate" ] || fail "the generator is not in the parent's build tree"
  "$program" "$scratch/home2" >"$scratch/run.log"
  expect "$scratch/run.log" "wrote the default configuration"
  unchanged_build "$log"
  echo "-- each awkward name edited"
  for name in "${awkward[@]}"; do
    echo "edited" >>"$project/config/$name"
    build_it "$log"
    refuse "$log" "[Ww]arning"
    expect "$log" "$said_unit"
    restores "$name"
  done
  unchanged_build "$log"
  for name in "${awkward[@]}"; do rm "$project/config/$name"; done
  echo "-- then every case the installed package passes"
  rm -rf "$scratch/home"
  run_build_cases
  cmake --install "$project/build" --prefix "$scratch/prefix2" >"$scratch/install.log"
  [ ! -e "$scratch/prefix2/lib/cmake/quennate" ] || fail "a parent project's install carries quennate's package"
}

stems_part() {
  install_package
  local log="$scratch/build.log"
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
  refused "$project" "$project/build"
  for phrase in "input $project/conf of target two_units" "input $project/other/conf of target two_units" \
              "stem conf" "STEM"; do
    expect_words "$scratch/configure.log" "$phrase"
  done
  # STEM "given" and what the refusal says, one per line.
  while IFS='|' read -r given refusal; do
    write_two_units "STEM \"$given\""
    refused "$project" "$project/build"
    expect_words "$scratch/configure.log" "$refusal"
  done <<'END'
other--conf|STEM other--conf gives other__conf, but a stem may not hold "__"
_other|STEM _other gives _other, but a stem may not begin or end with "_"
other.|STEM other. gives other_, but a stem may not begin or end with "_"
-|STEM - gives _, but a stem may not begin or end with "_"
END
  write_two_units "STEM other_conf"
  configure "$project" "$project/build"
  build "$project/build" "$log"
  "$project/build/two_units" "$scratch/home_two" >/dev/null
  cmp "$project/conf/a.txt" "$scratch/home_two/a.txt" || fail "first unit"
  cmp "$project/other/conf/b.txt" "$scratch/home_two/b.txt" || fail "second unit"

  echo "== a library's unit and a program's unit of one stem"
  project="$scratch/library"
  mkdir -p "$project/email" "$project/other/email"
  for name in a b c; do echo "$name" >"$project/email/$name.txt"; done
  echo "only the library's" >"$project/other/email/lib.txt"
  cat >"$project/lib.cpp" <<'END'
#include "_other_email.hpp"
unsigned long library_count() { return recreate_other_email::list_files().size(); }
END
  cat >"$project/main.cpp" <<'END'
#include "_email.hpp"
#include <cstdio>
unsigned long library_count();
int main() {
    std::printf("program sees %lu files, library sees %lu files\n",
                static_cast<unsigned long>(recreate_email::list_files().size()), library_count());
}
END
  write_library() {
    cat >"$project/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.21)
project(library LANGUAGES CXX)
find_package(quennate CONFIG REQUIRED)
add_library(mail STATIC lib.cpp)
quennate_add_unit(mail other/email $1)
add_executable(program main.cpp)
target_link_libraries(program PRIVATE mail)
quennate_add_unit(program email)
END
  }
  write_library ""
  refused "$project" "$project/build"
  for phrase in "input $project/other/email of target mail" "input $project/email of target program" \
              "stem email" "STEM"; do
    expect_words "$scratch/configure.log" "$phrase"
  done
  write_library "STEM other_email"
  configure "$project" "$project/build"
  build "$project/build" "$log"
  [ "$("$project/build/program")" = "program sees 3 files, library sees 1 files" ] ||
    fail "the library's and the program's units mixed: $("$project/build/program")"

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
  configure "$project" "$project/build"
  build "$project/build" "$log"
  expect "$log" "Generating recreation unit _conf"
  if grep -q '"gen", nullptr' "$project/conf/gen/_conf.cpp"; then fail "OUTPUT_DIR recorded as an empty directory"; fi
  build "$project/build" "$log"
  expect "$log" "Checking the input of recreation unit _conf"
  for step in "Generating recreation unit" "Building CXX" "Linking CXX"; do refuse "$log" "$step"; done
  "$project/build/inside" "$scratch/home_inside" >/dev/null
  [ "$(cd "$scratch/home_inside" && find . | sort | tr '\n' ' ')" = ". ./a.txt " ] ||
    fail "the unit recreates more than conf/a.txt: $(cd "$scratch/home_inside" && find .)"

  echo "== EXCLUDE and QUIET reach the check and the generator"
  project="$scratch/excluding"
  mkdir -p "$project/data/.git/objects" "$project/data/sub/__pycache__" "$project/elsewhere"
  echo "kept" >"$project/data/kept.txt"
  echo "dot" >"$project/data/.hidden"
  echo "backup" >"$project/data/kept.txt~"
  echo "ref" >"$project/data/.git/HEAD"
  echo "pyc" >"$project/data/sub/__pycache__/m.pyc"
  echo "py" >"$project/data/sub/m.py"
  ln -s ../elsewhere "$project/data/linked_directory"  # the generator warns of it without QUIET
  cat >"$project/main.cpp" <<'END'
#include "_data.hpp"
#include <cstdio>
int main() {
    for (const auto &file : recreate_data::list_files()) std::printf("%s\n", file.path.c_str());
}
END
  cat >"$project/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.21)
project(excluding LANGUAGES CXX)
find_package(quennate CONFIG REQUIRED)
add_executable(excluding main.cpp)
quennate_add_unit(excluding data EXCLUDE .git "*~" __pycache__/ QUIET)
END
  configure "$project" "$project/build"
  build "$project/build" "$log"
  refuse "$log" "warning"
  [ "$("$project/build/excluding" | tr '\n' ' ')" = ".hidden kept.txt sub/m.py " ] ||
    fail "the unit holds $("$project/build/excluding" | tr '\n' ' ')"
  echo "other" >"$project/data/.git/HEAD"
  echo "new" >"$project/data/.git/objects/x"
  echo "newer backup" >"$project/data/sub/m.py~"
  build "$project/build" "$log"
  expect "$log" "Checking the input of recreation unit _data"
  for step in "Generating recreation unit" "Building CXX" "Linking CXX"; do refuse "$log" "$step"; done
}

cross_part() {
  install_package
  echo "== cross-compiling with quennate as a subdirectory: the build machine's generator runs"
  project="$scratch/cross"
  cp -r "$source_dir/examples/restore_config" "$project"
  sed -i "s|^find_package(quennate CONFIG REQUIRED)\$|add_subdirectory(\"$source_dir\" quennate EXCLUDE_FROM_ALL)|" \
    "$project/CMakeLists.txt"
  # Naming the system is what makes CMake take the build for a cross build.
  printf 'set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_CXX_COMPILER g++)\n' >"$project/toolchain.cmake"
  refused "$project" "$project/build" -DCMAKE_TOOLCHAIN_FILE="$project/toolchain.cmake"
  expect_words "$scratch/configure.log" "set QUENNATE_EXECUTABLE to a quennate built for it"
  configure "$project" "$project/build" -DCMAKE_TOOLCHAIN_FILE="$project/toolchain.cmake" \
    -DQUENNATE_EXECUTABLE="$scratch/prefix/bin/quennate"
  build "$project/build" "$scratch/build.log"
  expect "$scratch/build.log" "$said_generate"
  [ ! -e "$project/build/quennate/output/quennate" ] || fail "the target's generator was built and used"
  "$project/build/restore_config" "$scratch/home_cross" >"$scratch/run.log"
  expect "$scratch/run.log" "wrote the default configuration"

  echo "== cross-compiling against the installed package, which the find root would hide"
  project="$scratch/cross_package"
  cp -r "$source_dir/examples/restore_config" "$project"
  printf '%s\n' 'set(CMAKE_SYSTEM_NAME Linux)' 'set(CMAKE_CXX_COMPILER g++)' \
    'set(CMAKE_FIND_ROOT_PATH /nonexistent)' 'set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)' \
    >"$project/toolchain.cmake"
  cmake -S "$project" -B "$project/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$project/toolchain.cmake" \
    -Dquennate_DIR="$scratch/prefix/lib/cmake/quennate" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; fail "configure with quennate_DIR"; }
  build "$project/build" "$scratch/build.log"
  "$project/build/restore_config" "$scratch/home_cross_package" >"$scratch/run.log"
  expect "$scratch/run.log" "wrote the default configuration"
}

archive_part() {
  install_package
  local log="$scratch/archive.log"
  echo "== an ARCHIVE unit: a link kept, and a touched input rebuilds it"
  project="$scratch/archive"
  cp -r "$source_dir/examples/restore_config" "$project"
  sed -i 's|^quennate_add_unit(restore_config config)$|quennate_add_unit(restore_config config ARCHIVE)|' \
    "$project/CMakeLists.txt"
  grep -q ' ARCHIVE)$' "$project/CMakeLists.txt" || fail "could not rewrite the example for ARCHIVE"
  ln -s settings.ini "$project/config/current.ini"
  touch -d '2001-02-03 04:05:06.123456789' "$project/config/settings.ini"
  configure "$project" "$project/build"
  build "$project/build" "$log"
  "$project/build/restore_config" "$scratch/home_archive" >/dev/null
  [ "$(readlink "$scratch/home_archive/current.ini")" = settings.ini ] || fail "the link was not kept as a link"
  [ "$(stat -c %y "$scratch/home_archive/settings.ini")" = "$(stat -c %y "$project/config/settings.ini")" ] ||
    fail "the file's time was not kept"
  build "$project/build" "$log"
  refuse "$log" "Generating recreation unit _config"
  echo "--- an input touched, its bytes unchanged"
  touch -d '2002-02-03 04:05:06.5' "$project/config/settings.ini"
  build "$project/build" "$log"
  expect "$log" "Generating recreation unit _config"
  # Into a new home: the example keeps a configuration that is there.
  "$project/build/restore_config" "$scratch/home_archive_2" >/dev/null
  [ "$(stat -c %y "$scratch/home_archive_2/settings.ini")" = "$(stat -c %y "$project/config/settings.ini")" ] ||
    fail "the touched file's new time was not restored"
}

raw_part() {
  install_package
  local log="$scratch/raw.log"
  build_it() { build "$project/build" "$1"; }
  echo "== RAW units, with Ninja and with Make: an edit compiles the data source alone"
  for generator in Ninja "Unix Makefiles"; do
    echo "-- $generator"
    project="$scratch/raw_${generator// /_}"
    unit_dir="$project/build/quennate/restore_config"
    program="$project/build/restore_config"
    cp -r "$source_dir/examples/restore_config" "$project"
    sed -i 's|^quennate_add_unit(restore_config config)$|quennate_add_unit(restore_config config RAW)|' \
      "$project/CMakeLists.txt"
    grep -q ' RAW)$' "$project/CMakeLists.txt" || fail "could not rewrite the example for RAW"
    cmake -S "$project" -B "$project/build" -G "$generator" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
      >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure RAW"; }
    expect "$scratch/configure.log" "assembles .incbin for quennate's RAW units - yes"
    build_it "$log"
    expect "$log" "_config.data.cpp.o"
    data_file="$project/build/quennate/restore_config/_config.bin"
    [ -f "$data_file" ] || fail "no data file $data_file"
    "$project/build/restore_config" "$scratch/home_raw" >/dev/null
    cmp "$project/config/themes/dark.theme" "$scratch/home_raw/themes/dark.theme" || fail "RAW restored file differs"
    unchanged_build "$log"
    echo "--- one byte of an input edited"
    sed -i 's/dark/darK/' "$project/config/settings.ini"
    build_it "$log"
    expect "$log" "Generating recreation unit _config"
    expect "$log" "_config.data.cpp.o"
    refuse "$log" "_config.cpp.o"
    # The header's namespace is named from the paths, not the bytes: what
    # includes it does not compile again.
    refuse "$log" "main.cpp.o"
    "$project/build/restore_config" --defaults >"$scratch/defaults.ini"
    cmp "$project/config/settings.ini" "$scratch/defaults.ini" || fail "the RAW edit was not seen"
    unchanged_build "$log"
    echo "--- the data file changed behind the build's back: generated again, its holder compiled again"
    local good
    good=$(cksum <"$data_file")
    while IFS='|' read -r what how; do
      echo "---- $what"
      sleep 0.05  # past the file system's clock tick of the last build
      eval "$how"
      [ "$(cksum <"$data_file")" != "$good" ] || fail "$what changed nothing"
      build_it "$log"
      expect "$log" "Generating recreation unit _config"
      expect "$log" "_config.data.cpp.o"
      refuse "$log" "_config.cpp.o"
      [ "$(cksum <"$data_file")" = "$good" ] || fail "$what: the data file was not generated again"
      restores settings.ini
      unchanged_build "$log"
    done <<'END'
one byte overwritten|printf 'X' | dd of="$data_file" bs=1 seek=0 conv=notrunc 2>/dev/null
emptied|: >"$data_file"
a link to another file|echo other >"$scratch/other.bin" && ln -sf "$scratch/other.bin" "$data_file"
END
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
}

# raw_in_subdirectory ROUTE GENERATOR BUILD_NAME: the example's program in
# app/, its unit RAW, quennate brought in by ROUTE at the top; built in
# BUILD_NAME below the project, and run.
raw_in_subdirectory() {
  local route=$1 generator=$2 name=$3
  project="$scratch/raw_$route"
  rm -rf "$project"
  mkdir -p "$project/other"
  cp -r "$source_dir/examples/restore_config" "$project/app"
  rm "$project/app/CMakeLists.txt"
  printf '%s\n' 'add_executable(restore_config main.cpp)' 'quennate_add_unit(restore_config config RAW)' \
    >"$project/app/CMakeLists.txt"
  local top=("cmake_minimum_required(VERSION 3.21)" "project(raw_routes LANGUAGES CXX)") options=()
  case "$route" in
    package)
      # The first find_package in a sibling directory, with a base64 unit of
      # its own; app/ finds the package again.
      sed -i '1i find_package(quennate CONFIG REQUIRED)' "$project/app/CMakeLists.txt"
      mkdir -p "$project/other/data"
      echo "other" >"$project/other/data/o.txt"
      echo 'int main() {}' >"$project/other/other.cpp"
      printf '%s\n' 'find_package(quennate CONFIG REQUIRED)' 'add_executable(other other.cpp)' \
        'quennate_add_unit(other data)' >"$project/other/CMakeLists.txt"
      top+=("add_subdirectory(other)")
      options=(-DCMAKE_PREFIX_PATH="$scratch/prefix") ;;
    subdirectory) top+=("add_subdirectory(\"$source_dir\" quennate)") ;;
    exclude_from_all)
      top+=("add_subdirectory(\"$source_dir\" quennate EXCLUDE_FROM_ALL)")
      options=(-DQUENNATE_EXECUTABLE="$scratch/prefix/bin/quennate") ;;
  esac
  top+=("add_subdirectory(app)")
  printf '%s\n' "${top[@]}" >"$project/CMakeLists.txt"
  local build_dir="$project/$name"
  cmake -S "$project" -B "$build_dir" -G "$generator" "${options[@]}" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; fail "configure RAW by $route with $generator in '$name'"; }
  expect "$scratch/configure.log" "assembles .incbin for quennate's RAW units - yes"
  build "$build_dir" "$scratch/build.log"
  expect "$scratch/build.log" "_config.data.cpp.o"
  rm -rf "$scratch/home_routes"
  "$build_dir/app/restore_config" "$scratch/home_routes" >/dev/null
  cmp "$project/app/config/themes/dark.theme" "$scratch/home_routes/themes/dark.theme" ||
    fail "RAW by $route in '$name': restored file differs"
}

# fit_project NAME: an empty project directory $scratch/NAME, in $project.
fit_project() {
  project="$scratch/$1"
  rm -rf "$project"
  mkdir -p "$project"
}

fit_part() {
  install_package
  local log="$scratch/build.log"
  echo "== RAW in a subdirectory, by every route in, in build paths with awkward bytes"
  # Bytes CMake itself takes in a build path: "#" it refuses in a custom
  # command's output, ";" splits its lists, a backslash it turns into "/";
  # its Makefiles carry neither '"' (its own compiler check fails) nor a
  # tab in a file they depend on.
  local tab=$'\t' awkward=$'b $d \'s\' sp !&*?[x]{y} \xc3\xbc \xff'
  while IFS='|' read -r route generator name; do
    echo "-- $route, $generator"
    raw_in_subdirectory "$route" "$generator" "$name"
  done <<END
package|Ninja|build "q" $awkward${tab}tab
subdirectory|Ninja|build "q" $awkward${tab}tab
exclude_from_all|Unix Makefiles|build $awkward
package|Unix Makefiles|build
END

  echo "== a 32-bit project finds the package"
  fit_project bits32
  printf '%s\n' 'cmake_minimum_required(VERSION 3.21)' 'project(bits32 LANGUAGES CXX)' \
    '# What a -m32 or armhf toolchain gives.' 'set(CMAKE_SIZEOF_VOID_P 4)' \
    'find_package(quennate CONFIG REQUIRED)' 'message(STATUS "quennate ${quennate_VERSION} found")' \
    >"$project/CMakeLists.txt"
  configure "$project" "$project/build"
  expect "$scratch/configure.log" "quennate [0-9.]* found"
  # The standard headers too: with cross compilers installed, Debian's
  # 32-bit multilib can lose its asm/ headers while still linking.
  if printf '#include <filesystem>\nint main() {}\n' | g++ -m32 -x c++ -o "$scratch/m32" - 2>/dev/null; then
    echo "-- built with -m32, base64 and RAW"
    for form in "" " RAW"; do
      fit_project "m32${form// /_}"
      cp -r "$source_dir/examples/restore_config/." "$project"
      sed -i "s|^quennate_add_unit(restore_config config)\$|quennate_add_unit(restore_config config$form)|" \
        "$project/CMakeLists.txt"
      configure "$project" "$project/build" -DCMAKE_CXX_FLAGS=-m32
      build "$project/build" "$log"
      file -L "$project/build/restore_config" | grep -q "32-bit" || fail "not a 32-bit program"
      "$project/build/restore_config" "$scratch/home_m32$form" >/dev/null
      cmp "$project/config/settings.ini" "$scratch/home_m32$form/settings.ini" || fail "-m32$form: restored file differs"
    done
  else
    echo "-- SKIP building with -m32: this g++ links no 32-bit program (apt-get install g++-multilib)"
  fi

  echo "== a static library whose public header uses its unit's types, and its consumer"
  fit_project consumer
  mkdir -p "$project/settings/conf" "$project/app"
  echo "answer = 42" >"$project/settings/conf/settings.ini"
  cat >"$project/settings/settings.hpp" <<'END'
#pragma once
#include <string>
#include <vector>
#include "_conf.hpp"
std::vector<recreate_conf::change> install_settings(const std::string &dir);
END
  cat >"$project/settings/settings.cpp" <<'END'
#include "settings.hpp"
std::vector<recreate_conf::change> install_settings(const std::string &dir) {
    recreate_conf::options how;
    how.print = false;
    return recreate_conf::recreate_tree(dir, how);
}
END
  cat >"$project/app/main.cpp" <<'END'
#include "settings.hpp"
#include <cstdio>
int main(int, char **argv) {
    for (const recreate_conf::change &each : install_settings(argv[1]))
        std::printf("%s %s\n", each.what == recreate_conf::outcome::created ? "created" : "other",
                    each.path.c_str());
}
END
  printf '%s\n' 'add_library(settings STATIC settings.cpp)' \
    'target_include_directories(settings PUBLIC "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>")' \
    'quennate_add_unit(settings conf)' \
    '# Exported too: the unit'"'"'s include directory is the build tree'"'"'s only.' \
    'install(TARGETS settings EXPORT settings ARCHIVE DESTINATION lib)' \
    'install(EXPORT settings DESTINATION lib/cmake/settings)' >"$project/settings/CMakeLists.txt"
  printf '%s\n' 'add_executable(app main.cpp)' 'target_link_libraries(app PRIVATE settings)' \
    >"$project/app/CMakeLists.txt"
  # The consumer's own standard below what the header needs.
  printf '%s\n' 'cmake_minimum_required(VERSION 3.21)' 'project(consumer LANGUAGES CXX)' \
    'set(CMAKE_CXX_STANDARD 14)' 'find_package(quennate CONFIG REQUIRED)' \
    'add_subdirectory(settings)' 'add_subdirectory(app)' >"$project/CMakeLists.txt"
  configure "$project" "$project/build"
  build "$project/build" "$log"
  [ "$("$project/build/app/app" "$scratch/home_consumer")" = "created settings.ini" ] ||
    fail "the consumer got: $("$project/build/app/app" "$scratch/home_consumer")"

  echo "== a project built with -fno-exceptions"
  for form in "" " RAW"; do
    echo "--${form:- base64}"
    fit_project "no_exceptions${form// /_}"
    mkdir -p "$project/conf"
    echo "value" >"$project/conf/a.txt"
    cat >"$project/main.cpp" <<'END'
#include "_conf.hpp"
int main(int, char **argv) { return recreate_conf::recreate_tree(argv[1]) ? 0 : 3; }
END
    printf '%s\n' 'cmake_minimum_required(VERSION 3.21)' 'project(no_exceptions LANGUAGES CXX)' \
      'add_compile_options(-fno-exceptions)' 'find_package(quennate CONFIG REQUIRED)' \
      'add_executable(no_exceptions main.cpp)' "quennate_add_unit(no_exceptions conf$form)" \
      >"$project/CMakeLists.txt"
    configure "$project" "$project/build"
    build "$project/build" "$log"
    "$project/build/no_exceptions" "$scratch/home_noexc$form" >/dev/null
    cmp "$project/conf/a.txt" "$scratch/home_noexc$form/a.txt" || fail "-fno-exceptions: restored file differs"
    # An error has no handler in code built without exceptions: std::terminate.
    echo "a file" >"$scratch/not_a_directory"
    local status=0
    "$project/build/no_exceptions" "$scratch/not_a_directory/below" >"$scratch/run.log" 2>&1 || status=$?
    [ "$status" = 134 ] || { cat "$scratch/run.log"; fail "an error gave exit status $status, not std::terminate's 134"; }
    expect "$scratch/run.log" "terminate called after throwing an instance of 'std::filesystem"
  done

  echo "== a compiler launcher gets every source but a RAW unit's data source, with Ninja and Make"
  cat >"$scratch/launcher" <<'END'
#!/bin/sh
# Records what it is given, then compiles as told.
printf '%s\n' "$*" >>"$LAUNCHER_LOG"
exec "$@"
END
  chmod +x "$scratch/launcher"
  for generator in Ninja "Unix Makefiles"; do
    echo "-- $generator"
    fit_project "launcher_${generator// /_}"
    cp -r "$source_dir/examples/restore_config/." "$project"
    sed -i 's|^quennate_add_unit(restore_config config)$|quennate_add_unit(restore_config config RAW)|' \
      "$project/CMakeLists.txt"
    export LAUNCHER_LOG="$scratch/launcher_${generator// /_}.log"
    cmake -S "$project" -B "$project/build" -G "$generator" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
      -DCMAKE_CXX_COMPILER_LAUNCHER="$scratch/launcher" >"$scratch/configure.log" 2>&1 ||
      { cat "$scratch/configure.log"; fail "configure with a launcher"; }
    build "$project/build" "$log"
    expect "$log" "_config.data.cpp.o"
    expect "$LAUNCHER_LOG" "main.cpp"
    expect "$LAUNCHER_LOG" "_config.cpp"
    refuse "$LAUNCHER_LOG" "_config.data.cpp"
    "$project/build/restore_config" "$scratch/home_launcher_${generator// /_}" >/dev/null
    cmp "$project/config/settings.ini" "$scratch/home_launcher_${generator// /_}/settings.ini" ||
      fail "with a launcher: restored file differs"
  done
}

case "$part" in
  package) package_part ;;
  subdirectory) subdirectory_part ;;
  stems) stems_part; cross_part ;;
  raw) raw_part ;;
  fit) fit_part ;;
  archive) archive_part ;;
  *) fail "unknown part $part" ;;
esac
echo "all passed"
