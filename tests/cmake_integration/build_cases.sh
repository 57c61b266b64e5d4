# Sourced by the tests that build the example project: the helpers and the
# cases every build description of it (CMake with Ninja or Make, the
# Makefile, meson.build) must pass. The sourcing script sets:
#   scratch         a scratch directory of its own
#   project         the copy of examples/restore_config to build (config/ is the input)
#   program         the restore_config the build makes
#   unit_dir        where the build has the unit's _config.hpp and _config.cpp
#   build_it LOG    a function: builds the project, the build's output in LOG
#   said_check, said_generate, said_unit, said_compile, said_link
#                   what the output shows (grep patterns) for the input
#                   check, a generation, compiling the unit, compiling
#                   anything, linking

fail() { echo "FAIL: $*" >&2; exit 1; }
# build DIR LOG: builds a CMake tree, the build tool's output in LOG.
build() { cmake --build "$1" >"$2" 2>&1 || { cat "$2"; fail "build of $1 failed"; }; }
expect() { grep -q -- "$2" "$1" || { cat "$1"; fail "expected '$2' in the build output"; }; }
# expect_words LOG TEXT: TEXT in LOG, however CMake wrapped and spaced it.
expect_words() {
  tr -s ' \n' '  ' <"$1" | grep -qF -- "$2" || { cat "$1"; fail "expected '$2' in the output"; }
}
refuse() { if grep -q -- "$2" "$1"; then cat "$1"; fail "did not expect '$2' in the build output"; fi; }
# readme_block HEADING FENCE [PAGE]: the first ```FENCE block after the line
# HEADING of README.md, or of PAGE below the source tree (docs/recipes.md).
readme_block() {
  awk -v heading="$1" -v fence="\`\`\`$2" \
    '$0==heading{on=1} on&&$0==fence{grab=1;next} grab&&/^```/{exit} grab' "$source_dir/${3:-README.md}"
}
# unit_times: the unit files' modification times, in ns.
unit_times() { stat -c '%n %.9Y' "$unit_dir"/_config.{hpp,cpp}; }
# check_only LOG: the build ran the input check and nothing else.
check_only() {
  expect "$1" "$said_check"
  for step in "$said_generate" "$said_compile" "$said_link"; do refuse "$1" "$step"; done
}
# unchanged_build LOG: a build with nothing changed does no work and leaves
# the unit's files as they were.
unchanged_build() {
  local before
  before=$(unit_times)
  build_it "$1"
  check_only "$1"
  [ "$(unit_times)" = "$before" ] || fail "a build with nothing changed rewrote the unit"
}
# restores FILE [MODE]: a fresh run of the program writes FILE as it is in
# the input, with MODE when given.
restores() {
  local home="$scratch/restore_check"
  rm -rf "$home"
  "$program" "$home" >/dev/null
  cmp "$project/config/$1" "$home/$1" || fail "$1 restored with other bytes than the input's"
  if [ $# -gt 1 ]; then
    [ "$(stat -c %a "$home/$1")" = "$2" ] || fail "$1 restored with mode $(stat -c %a "$home/$1"), not $2"
  fi
}

run_build_cases() {
  local log="$scratch/build.log" home="$scratch/home"
  echo "-- the first build generates the unit; the program writes, reads and verifies"
  build_it "$log"
  expect "$log" "$said_generate"
  "$program" "$home" >"$scratch/run.log"
  expect "$scratch/run.log" "wrote the default configuration"
  cmp "$project/config/themes/dark.theme" "$home/themes/dark.theme" || fail "restored file differs"
  "$program" "$home" >"$scratch/run.log"
  refuse "$scratch/run.log" "wrote the default configuration"
  "$program" --defaults >"$scratch/defaults.ini"
  cmp "$project/config/settings.ini" "$scratch/defaults.ini" || fail "--defaults differs from settings.ini"
  "$program" --check "$home" >"$scratch/run.log" || { cat "$scratch/run.log"; fail "--check on the fresh copy"; }
  expect "$scratch/run.log" "holds the defaults"
  echo "tampered" >>"$home/themes/dark.theme"
  if "$program" --check "$home" >"$scratch/run.log"; then
    cat "$scratch/run.log"; fail "--check passed a changed file"
  fi
  expect "$scratch/run.log" 'themes/dark.theme: differs from the default'
  grep -q tampered "$home/themes/dark.theme" || fail "--check changed the file"
  echo "-- a start writes what is missing and keeps the user's edits"
  rm "$home/themes/light.theme"
  "$program" "$home" >"$scratch/run.log"
  expect "$scratch/run.log" "wrote the default configuration to $home: themes/light.theme\$"
  grep -q tampered "$home/themes/dark.theme" || fail "a start replaced the user's edit"
  cmp "$project/config/themes/light.theme" "$home/themes/light.theme" || fail "light.theme not restored"
  unchanged_build "$log"

  echo "-- an input file edited: the unit is generated and compiled again"
  echo "width = 1024" >>"$project/config/settings.ini"
  build_it "$log"
  expect "$log" "$said_generate"
  expect "$log" "$said_unit"
  restores settings.ini

  echo "-- an input file touched: the generator runs, the unit stays, nothing compiles"
  touch "$project/config/themes/light.theme"
  build_it "$log"
  expect "$log" "$said_generate"
  refuse "$log" "$said_compile"
  unchanged_build "$log"

  echo "-- only an input file's permission bits changed: the unit is generated and compiled again"
  chmod 0755 "$project/config/settings.ini"
  build_it "$log"
  expect "$log" "$said_unit"
  restores settings.ini 755
  unchanged_build "$log"

  echo "-- a file added, with a space, a \$, a # and a : in its name; then edited; then removed"
  local odd='an odd $name #1:2.txt'
  echo "odd" >"$project/config/themes/$odd"
  build_it "$log"
  expect "$log" "$said_unit"
  restores "themes/$odd"
  unchanged_build "$log"
  echo "odder" >>"$project/config/themes/$odd"
  build_it "$log"
  expect "$log" "$said_unit"
  restores "themes/$odd"
  rm "$project/config/themes/$odd"
  build_it "$log"
  expect "$log" "$said_unit"
  "$program" "$scratch/home_removed" >/dev/null
  [ ! -e "$scratch/home_removed/themes/$odd" ] || fail "a removed file is still recreated"
  unchanged_build "$log"

  echo "-- a file with a line break in its name, added, then edited"
  local broken=$'line\nbreak.txt'
  echo "one" >"$project/config/$broken"
  build_it "$log"
  expect "$log" "$said_unit"
  echo "two" >>"$project/config/$broken"
  build_it "$log"
  expect "$log" "$said_unit"
  restores "$broken"
  unchanged_build "$log"
  rm "$project/config/$broken"
  build_it "$log"
  unchanged_build "$log"

  echo "-- a unit file edited behind the build's back: the unit is generated again"
  sleep 0.05  # past the file system's clock tick of the last build
  echo "// edited behind the build's back" >>"$unit_dir/_config.cpp"
  build_it "$log"
  expect "$log" "$said_generate"
  expect "$log" "$said_unit"
  if grep -q "behind the build's back" "$unit_dir/_config.cpp"; then fail "the unit was not generated again"; fi
  restores settings.ini
  unchanged_build "$log"
}
