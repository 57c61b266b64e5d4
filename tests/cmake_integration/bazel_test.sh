#!/usr/bin/env bash
# examples/bazel built with Bazel in its sandbox, by the installed
# generator: a base64 unit and a RAW unit, each program run. Skipped (exit
# 77) where Bazel is missing or cannot build C++ here (bazel-bootstrap
# fetches its C++ rules from the network).
#   bazel_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quennate_bazel.XXXXXX")
bazel_root="$scratch/bazel_root"
cleanup() {
  if [ -d "$scratch/example" ] && command -v bazel >/dev/null; then
    (cd "$scratch/example" && bazel --output_user_root="$bazel_root" shutdown) >/dev/null 2>&1 || true
  fi
  chmod -R u+w "$scratch" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# shellcheck source=build_cases.sh
source "$(dirname "$0")/build_cases.sh"
skip() { echo "SKIP: $*"; exit 77; }

example="$source_dir/examples/bazel"
# The example's copies of restore_config's program and input stay the same.
cmp "$example/main.cpp" "$source_dir/examples/restore_config/main.cpp" ||
  fail "examples/bazel/main.cpp differs from examples/restore_config/main.cpp"
diff -r "$example/config" "$source_dir/examples/restore_config/config" ||
  fail "examples/bazel/config differs from examples/restore_config/config"

command -v bazel >/dev/null || skip "no bazel here (apt-get install bazel-bootstrap)"
cmake --install "$build_dir" --prefix "$scratch/prefix" >"$scratch/install.log"
project="$scratch/example"
cp -r "$example" "$project"
ln -s "$scratch/prefix/bin/quennate" "$project/quennate"
bazel_build() {
  (cd "$project" && bazel --output_user_root="$bazel_root" build --spawn_strategy=sandboxed "$@")
}
# A C++ toolchain first: without the network, bazel-bootstrap has none.
mkdir -p "$project/probe"
echo 'int main() {}' >"$project/probe/probe.cc"
echo 'cc_binary(name = "probe", srcs = ["probe.cc"])' >"$project/probe/BUILD.bazel"
bazel_build //probe >"$scratch/probe.log" 2>&1 ||
  skip "this bazel builds no C++ here: $(grep -m1 ERROR "$scratch/probe.log" | cut -c1-200)"

targets=(restore_config_base64)
if "$scratch/prefix/bin/quennate" --help | grep -q -- --data-path; then
  targets+=(restore_config_raw)
else
  echo "-- RAW left out: this quennate has no --data-path"
fi
for target in "${targets[@]}"; do
  echo "== $target, sandboxed"
  bazel_build "//:$target" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "bazel build //:$target"; }
  "$project/bazel-bin/$target" "$scratch/home_$target" >"$scratch/run.log"
  expect "$scratch/run.log" "wrote the default configuration"
  diff -r "$project/config" "$scratch/home_$target" || fail "$target restored other files"
done
echo "all passed"
