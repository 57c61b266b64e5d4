#!/usr/bin/env bash
# The example project built without CMake, as the README shows it: its
# Makefile with GNU Make, or its meson.build with Meson, running the
# installed quennate from PATH. Each goes through every case of
# build_cases.sh, then builds once more with clang++ at C++20.
#   recipe_test.sh make|meson SOURCE_DIR BUILD_DIR
set -euo pipefail
tool=$1
source_dir=$2
build_dir=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quennate_recipe.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=build_cases.sh
source "$(dirname "$0")/build_cases.sh"

for needed in "$tool" clang++; do
  command -v "$needed" >/dev/null || fail "$needed is missing (./build.sh test installs it when run as root)"
done

echo "== install"
cmake --install "$build_dir" --prefix "$scratch/prefix" >"$scratch/install.log"
export PATH="$scratch/prefix/bin:$PATH"
[ "$(command -v quennate)" = "$scratch/prefix/bin/quennate" ] || fail "the installed quennate is not the one on PATH"

project="$scratch/example"
cp -r "$source_dir/examples/restore_config" "$project"
# Both show the commands they run: the input check, the generator's -s run,
# the compiles (-c) and the link (-o the program).
said_check="quennate --stamp"
said_generate="quennate -s"
said_compile=" -c "
case "$tool" in
  make)
    # The README shows the rules that run the generator, as they stand in the Makefile.
    block=$(readme_block "### GNU Make" make docs/recipes.md)
    [ -n "$block" ] && [[ "$(cat "$project/Makefile")" == *"$block"* ]] ||
      fail "docs/recipes.md's Make lines are not those of examples/restore_config/Makefile"
    program="$project/build/restore_config"
    unit_dir="$project/build/quennate"
    said_unit="-c build/quennate/_config.cpp"
    said_link="-o build/restore_config "
    build_it() { make -C "$project" >"$1" 2>&1 || { cat "$1"; fail "make failed"; }; }
    clang_build() {
      make -C "$project" BUILD=build-clang CXX=clang++ CXXFLAGS="-O2 -std=c++20 -Wall -Wextra -Wpedantic -Werror" \
        >"$1" 2>&1 || { cat "$1"; fail "make with clang++ failed"; }
      echo "$project/build-clang/restore_config"
    }
    ;;
  meson)
    [ "$(readme_block "### Meson" meson docs/recipes.md)" = "$(cat "$project/meson.build")" ] ||
      fail "docs/recipes.md's Meson lines differ from examples/restore_config/meson.build"
    meson setup "$project/build" "$project" >"$scratch/setup.log" 2>&1 || { cat "$scratch/setup.log"; fail "meson setup"; }
    program="$project/build/restore_config"
    unit_dir="$project/build"
    said_unit="-c _config.cpp"
    said_link="-o restore_config "
    build_it() { ninja -C "$project/build" -v >"$1" 2>&1 || { cat "$1"; fail "the Meson build failed"; }; }
    clang_build() {
      CXX=clang++ meson setup "$project/build-clang" "$project" -Dcpp_std=c++20 -Dwerror=true -Dwarning_level=3 \
        >"$scratch/setup.log" 2>&1 || { cat "$scratch/setup.log"; fail "meson setup with clang++"; }
      ninja -C "$project/build-clang" >"$1" 2>&1 || { cat "$1"; fail "the Meson build with clang++ failed"; }
      echo "$project/build-clang/restore_config"
    }
    ;;
  *) fail "unknown build tool $tool" ;;
esac

echo "== the example with $tool"
run_build_cases

echo "== with clang++ at C++20, warnings as errors"
clang_program=$(clang_build "$scratch/clang.log")
"$clang_program" "$scratch/home_clang" >"$scratch/run.log"
expect "$scratch/run.log" "wrote the default configuration"
cmp "$project/config/settings.ini" "$scratch/home_clang/settings.ini" || fail "restored file differs"
echo "all passed"
