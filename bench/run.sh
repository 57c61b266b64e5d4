#!/usr/bin/env bash
# Benchmarks quennate against the tools a user would reach for instead, side
# by side on this machine, and prints one table of medians, ratios and targets.
#
#   bench/run.sh            full run (7 measured rounds per case)
#   bench/run.sh --quick    3 rounds per case, for a fast look
#   bench/run.sh --runs N   N rounds per case
#   bench/run.sh --keep     leave the scratch directory in place
#   bench/run.sh --help     this text
#
# It configures and builds its own build/bench and makes its data in a
# scratch directory /tmp/quennate-bench.XXXXXX, removed at the end. Every case
# runs A (ours) and B (the reference) once to warm up, then alternates
# A B A B; wall time is taken around /usr/bin/time, which reports the peak
# resident set size. bench/README.md lists what it needs and the last
# figures. Not part of the test suite.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench"
runs=7
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) runs=3 ;;
        --runs) runs=${2:?--runs needs a number}; shift ;;
        --keep) keep=1 ;;
        -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
        *) echo "bench/run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

say() { printf '%s\n' "$*" >&2; }
need() { command -v "$1" >/dev/null || { say "bench/run.sh: $1 is missing ($2)"; exit 1; }; }
need cmake "apt-get install cmake"
need ninja "apt-get install ninja-build"
need g++ "apt-get install g++"
need clang++ "apt-get install clang"
need base64 "coreutils"
need tar "apt-get install tar"
# The project's configuration asks for GoogleTest even when only the
# generator is built.
[ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ] ||
    { say "bench/run.sh: GoogleTest is missing (apt-get install libgtest-dev)"; exit 1; }
[ -x /usr/bin/time ] || { say "bench/run.sh: /usr/bin/time is missing (apt-get install time)"; exit 1; }
if ! command -v rsync >/dev/null; then
    if [ "$(id -u)" = 0 ]; then
        say "rsync is missing; installing it"
        apt-get install -y rsync >/dev/null 2>&1 || { apt-get update >/dev/null 2>&1 && apt-get install -y rsync >/dev/null 2>&1; } || true
    fi
fi
have_rsync=0
command -v rsync >/dev/null && have_rsync=1
[ $have_rsync = 1 ] || say "bench/run.sh: rsync is missing (apt-get install rsync); its cases are skipped"

# --- build ------------------------------------------------------------------
say "building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUENNATE_OUTPUT_DIR="$build/output" -DQUENNATE_TESTS=OFF >/dev/null
ninja -C "$build" quennate >/dev/null
quennate="$build/output/quennate"
have_kernels=0
mkdir -p "$build/kernels"
# The kernels take their input from the generator's encoder (built with
# quennate above) and the tests' random_bytes (header only).
if g++ -std=c++23 -O2 -Wall -Wextra -Wpedantic -I"$root/runtime" -I"$root/generator" -I"$root/tests" \
       "$root/bench/kernels.cpp" "$build/generator/libquennate_generator.a" \
       -o "$build/kernels/bench_kernels" -lbenchmark -lpthread 2>"$build/kernels/build.log"; then
    have_kernels=1
else
    say "bench/run.sh: cannot build the kernels (apt-get install libbenchmark-dev); see $build/kernels/build.log"
fi

# --- data ---------------------------------------------------------------------
scratch=$(mktemp -d /tmp/quennate-bench.XXXXXX)
cleanup() { [ $keep = 1 ] && say "scratch kept in $scratch" || rm -rf "$scratch"; }
trap cleanup EXIT
data="$scratch/data" out="$scratch/out" units="$scratch/units" bin="$scratch/bin"
mkdir -p "$data" "$out" "$units" "$bin"

say "making data in $scratch"
for size in 1 16 64; do
    mkdir -p "$data/s$size"
    head -c $((size << 20)) /dev/urandom >"$data/s$size/s$size.bin"
done
mkdir -p "$data/tree" "$data/empty"
for d in $(seq -w 0 99); do
    mkdir -p "$data/tree/d$d"
    head -c $((100 * 1024)) /dev/urandom | split -b 1024 -a 3 -d - "$data/tree/d$d/f"
done
[ "$(find "$data/tree" -type f | wc -l)" = 10000 ] || { say "tree has the wrong file count"; exit 1; }

# --- measuring ----------------------------------------------------------------
# measure LIST CMD: runs CMD (a string for eval, which may redirect) under
# /usr/bin/time and appends "seconds peak_kib" to the file LIST.
measure() {
    local list=$1 cmd=$2 t0 t1
    t0=$EPOCHREALTIME
    if ! eval "/usr/bin/time -f %M -o \"$scratch/rss\" $cmd" 2>"$scratch/err"; then
        say "failed: $cmd"; cat "$scratch/err" >&2; exit 1
    fi
    t1=$EPOCHREALTIME
    echo "$t0 $t1 $(tail -n 1 "$scratch/rss")" |
        awk '{ printf "%.6f %d\n", $2 - $1, $3 }' >>"$list"
}

# median COLUMN LIST
median() {
    cut -d' ' -f"$1" "$2" | sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# pair NAME PREP_A CMD_A PREP_B CMD_B: the preparations run untimed before
# every run of their command; results land in $scratch/NAME.a and NAME.b.
pair() {
    local name=$1 prep_a=$2 cmd_a=$3 prep_b=$4 cmd_b=$5 i
    say "  $name"
    : >"$scratch/$name.a"; : >"$scratch/$name.b"
    for i in $(seq 0 "$runs"); do
        eval "$prep_a"; measure "$scratch/$name.a" "$cmd_a"
        eval "$prep_b"; measure "$scratch/$name.b" "$cmd_b"
        if [ "$i" = 0 ]; then : >"$scratch/$name.a"; : >"$scratch/$name.b"; fi  # warm-up
    done
}

rows=()
# row CASE NAME REFERENCE TARGET_TIME TARGET_MEM [ABS_MEM_LIMIT_MIB [NO_TARGET]]
#   TARGET_TIME / TARGET_MEM: the largest allowed ratio, or - for none.
#   ABS_MEM_LIMIT_MIB: ours must stay at or below this many MiB, or - for none.
#   NO_TARGET: what the target column says when there is none.
row() {
    local label=$1 name=$2 reference=$3 tt=$4 tm=$5 limit=${6:--} none=${7:-(scaling)}
    local at am bt bm
    at=$(median 1 "$scratch/$name.a"); am=$(median 2 "$scratch/$name.a")
    bt=$(median 1 "$scratch/$name.b"); bm=$(median 2 "$scratch/$name.b")
    rows+=("$(awk -v label="$label" -v ref="$reference" -v at="$at" -v am="$am" -v bt="$bt" -v bm="$bm" \
        -v tt="$tt" -v tm="$tm" -v limit="$limit" -v none="$none" 'BEGIN {
        rt = at / bt; rm = am / bm; ok = 1; target = ""
        if (tt != "-") { target = "time <= " tt "x"; if (rt > tt + 0) ok = 0 }
        if (tm != "-") { target = target (target ? ", " : "") "mem <= " tm "x"; if (rm > tm + 0) ok = 0 }
        if (limit != "-") { target = target (target ? ", " : "") "mem <= " limit " MiB"; if (am / 1024 > limit + 0) ok = 0 }
        if (!target) target = none
        printf "| %s | %.3f s | %.1f MiB | %s | %.3f s | %.1f MiB | %.2fx | %.2fx | %s | %s |",
            label, at, am / 1024, ref, bt, bm / 1024, rt, rm, target, ok ? "yes" : "**no**" }')")
}

# --- generation ---------------------------------------------------------------
say "generation"
for size in 1 16 64; do
    f="$data/s$size/s$size.bin"
    pair "gen$size" "rm -rf $out/gen" "$quennate -s $f $out/gen" \
        "rm -f $out/b64" "base64 -w0 $f >$out/b64"
done
pair gentree "rm -rf $out/gen" "$quennate -s $data/tree $out/gen" \
    "rm -f $out/tree.tar" "tar -cf $out/tree.tar -C $data tree"

# The units and the reference texts the later cases use.
for size in 1 16 64; do
    "$quennate" -s "$data/s$size/s$size.bin" "$units/s$size"
done
"$quennate" -s "$data/tree" "$units/tree"
# A unit with no entries is the runtime alone (-q: the warning that there is
# nothing to embed is expected); its reference includes what the runtime
# cannot do without.
"$quennate" -q -s "$data/empty" "$units/empty"
[ -f "$units/empty/_empty.cpp" ] || { say "no unit for the empty directory"; exit 1; }
printf '#include <filesystem>\n#include <string>\n' >"$units/includes.cpp"
{
    printf 'extern const char *const bare_text;\nconst char *const bare_text = "'
    base64 -w0 "$data/s64/s64.bin"
    printf '";\n'
} >"$units/bare64.cpp"
# The same 10,000 texts as the tree unit holds, lifted from its texts column
# (each fits one piece; the paths column above it looks alike).
{
    printf 'extern const char *const bare_texts[];\nconst char *const bare_texts[] = {\n'
    awk '/^const char \*const filedata_base64\[\] = \{$/ { on = 1; next } on && /nullptr\};$/ { exit } on' \
        "$units/tree/_tree.cpp" | grep -E '^ +"[A-Za-z0-9+/=]+",$'
    printf '};\n'
} >"$units/baretree.cpp"
[ "$(grep -c '^ *"' "$units/baretree.cpp")" = 10000 ] || { say "cannot lift the tree's texts"; exit 1; }

# --- compiling ----------------------------------------------------------------
say "compiling"
pair cc64 "" "g++ -std=c++23 -O2 -c $units/s64/_s64.cpp -o $out/a.o" \
    "" "g++ -std=c++23 -O2 -c $units/bare64.cpp -o $out/b.o"
pair cctree2 "" "g++ -std=c++23 -O2 -c $units/tree/_tree.cpp -o $out/a.o" \
    "" "g++ -std=c++23 -O2 -c $units/baretree.cpp -o $out/b.o"
pair cctree0 "" "g++ -std=c++23 -O0 -c $units/tree/_tree.cpp -o $out/a.o" \
    "" "g++ -std=c++23 -O0 -c $units/baretree.cpp -o $out/b.o"
pair ccempty "" "g++ -std=c++23 -O2 -c $units/empty/_empty.cpp -o $out/a.o" \
    "" "g++ -std=c++23 -O2 -c $units/includes.cpp -o $out/b.o"
clang_std=-std=c++2b
clang++ -std=c++23 -x c++ -fsyntax-only /dev/null 2>/dev/null && clang_std=-std=c++23
pair clang64 "" "clang++ $clang_std -O2 -c $units/s64/_s64.cpp -o $out/a.o" \
    "" "g++ -std=c++23 -O2 -c $units/s64/_s64.cpp -o $out/b.o"

# --- recreating ---------------------------------------------------------------
say "building the recreation programs"
for unit in s1:recreate_file s16:recreate_file s64:recreate_file tree:recreate_tree; do
    stem=${unit%%:*} entry=${unit#*:}
    printf '#include "_%s.hpp"\nint main(int argc, char **argv) {\n    recreate_%s::%s(argc > 1 ? argv[1] : ".");\n}\n' \
        "$stem" "$stem" "$entry" >"$units/$stem/main.cpp"
    g++ -std=c++23 -O2 -I"$units/$stem" "$units/$stem/main.cpp" "$units/$stem/_$stem.cpp" -o "$bin/$stem"
done
for size in 1 16 64; do tar -cf "$scratch/s$size.tar" -C "$data/s$size" "s$size.bin"; done
tar -cf "$scratch/tree.tar" -C "$data/tree" .

say "recreating"
for size in 1 16 64; do
    pair "first$size" "rm -rf $out/a; mkdir $out/a" "$bin/s$size $out/a >/dev/null" \
        "rm -rf $out/b; mkdir $out/b" "tar -xpf $scratch/s$size.tar -C $out/b"
done
pair firsttree "rm -rf $out/a; mkdir $out/a" "$bin/tree $out/a >/dev/null" \
    "rm -rf $out/b; mkdir $out/b" "tar -xpf $scratch/tree.tar -C $out/b"

if [ $have_rsync = 1 ]; then
    rm -rf "$out/a64" "$out/b64" "$out/atree" "$out/btree"
    mkdir -p "$out/a64" "$out/atree"
    "$bin/s64" "$out/a64" >/dev/null
    "$bin/tree" "$out/atree" >/dev/null
    rsync -a "$data/s64/" "$out/b64/"
    rsync -a "$data/tree/" "$out/btree/"
    pair same64 "" "$bin/s64 $out/a64 >/dev/null" "" "rsync -a --checksum $data/s64/ $out/b64/"
    pair sametree "" "$bin/tree $out/atree >/dev/null" "" "rsync -a --checksum $data/tree/ $out/btree/"
    # Nothing changed means nothing was written on either side.
    [ -z "$("$bin/tree" "$out/atree")" ] || { say "the tree re-run changed something"; exit 1; }
fi

# --- the unit's API -------------------------------------------------------------
# bench/unit_api.cpp compiled against the tree's and the 64 MiB file's units.
say "the unit's API"
for unit in tree:recreate_tree s64:recreate_file; do
    stem=${unit%%:*} entry=${unit#*:}
    g++ -std=c++23 -O2 -I"$units/$stem" -DUNIT_HEADER="\"_$stem.hpp\"" -DUNIT="recreate_$stem" \
        -DRECREATE="$entry" "$root/bench/unit_api.cpp" "$units/$stem/_$stem.cpp" -o "$bin/api_$stem"
done
pair durabletree "rm -rf $out/a; mkdir $out/a" "$bin/api_tree recreate $out/a durable >/dev/null" \
    "rm -rf $out/b; mkdir $out/b" "$bin/api_tree recreate $out/b >/dev/null"
pair durable64 "rm -rf $out/a; mkdir $out/a" "$bin/api_s64 recreate $out/a durable >/dev/null" \
    "rm -rf $out/b; mkdir $out/b" "$bin/api_s64 recreate $out/b >/dev/null"
pair read64 "" "$bin/api_s64 read s64.bin >/dev/null" "" "$bin/api_s64 find s64.bin >/dev/null"
# In-process figures, each the median of the runs' own medians.
: >"$scratch/lookups"; : >"$scratch/listtree"; : >"$scratch/list64"
for i in $(seq 1 "$runs"); do
    "$bin/api_tree" lookups >>"$scratch/lookups"
    "$bin/api_tree" listing >>"$scratch/listtree"
    "$bin/api_s64" listing >>"$scratch/list64"
done
# figure FILE NAME: the median of NAME's values in FILE.
figure() {
    awk -v n="$2" '$1 == n { print $2 }' "$1" | sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# api_row CASE MICROSECONDS TARGET_MICROSECONDS WHAT_BOUNDS
api_row() {
    rows+=("$(awk -v label="$1" -v us="$2" -v limit="$3" -v note="$4" 'BEGIN {
        printf "| %s | %.3f µs | | %s | | | | | <= %s µs | %s |", label, us, note, limit, us <= limit ? "yes" : "**no**" }')")
}

# --- raw units ----------------------------------------------------------------
# The same inputs stored raw (--raw). Their compile is held against what the
# raw form cannot do without: the runtime (an empty base64 unit) and the
# assembler reading the bytes (a file that only .incbins them).
say "raw units"
"$quennate" --raw -s "$data/s64/s64.bin" "$units/raw64"
"$quennate" --raw -s "$data/tree" "$units/rawtree"
"$quennate" -q --raw -s "$data/empty" "$units/rawempty"
# incbin_only DATA_FILE SOURCE
incbin_only() {
    printf '__asm__(".pushsection .rodata,\\"a\\"\\n.incbin \\"%s\\"\\n.popsection\\n");\n' "$1" >"$2"
}
incbin_only "$units/raw64/_s64.bin" "$units/incbin64.cpp"
incbin_only "$units/rawtree/_tree.bin" "$units/incbintree.cpp"
# both COMPILER UNIT_A UNIT_B: compiles two files one after the other.
both() { echo "sh -c '$1 -O2 -c $2 -o $out/one.o && $1 -O2 -c $3 -o $out/two.o'"; }
gxx="g++ -std=c++23" clangxx="clang++ $clang_std"
say "  compiling"
pair rawcc64 "" "$(both "$gxx" "$units/raw64/_s64.cpp" "$units/raw64/_s64.data.cpp")" \
    "" "$(both "$gxx" "$units/empty/_empty.cpp" "$units/incbin64.cpp")"
pair rawcctree "" "$(both "$gxx" "$units/rawtree/_tree.cpp" "$units/rawtree/_tree.data.cpp")" \
    "" "$(both "$gxx" "$units/empty/_empty.cpp" "$units/incbintree.cpp")"
pair rawcctreeclang "" "$(both "$clangxx" "$units/rawtree/_tree.cpp" "$units/rawtree/_tree.data.cpp")" \
    "" "$(both "$clangxx" "$units/empty/_empty.cpp" "$units/incbintree.cpp")"
pair rawccempty "" "$gxx -O2 -c $units/rawempty/_empty.cpp -o $out/a.o" \
    "" "$gxx -O2 -c $units/empty/_empty.cpp -o $out/b.o"

say "  building the raw recreation programs"
for unit in raw64:s64:recreate_file rawtree:tree:recreate_tree rawempty:empty:recreate_tree; do
    dir=${unit%%:*} rest=${unit#*:}
    stem=${rest%%:*} entry=${rest#*:}
    printf '#include "_%s.hpp"\nint main(int argc, char **argv) {\n    recreate_%s::%s(argc > 1 ? argv[1] : ".");\n}\n' \
        "$stem" "$stem" "$entry" >"$units/$dir/main.cpp"
    g++ -std=c++23 -O2 -I"$units/$dir" "$units/$dir/main.cpp" "$units/$dir/_$stem.cpp" \
        "$units/$dir/_$stem.data.cpp" -o "$bin/$dir"
done
printf '#include "_empty.hpp"\nint main(int argc, char **argv) {\n    recreate_empty::recreate_tree(argc > 1 ? argv[1] : ".");\n}\n' \
    >"$units/empty/main.cpp"
g++ -std=c++23 -O2 -I"$units/empty" "$units/empty/main.cpp" "$units/empty/_empty.cpp" -o "$bin/empty"
# Programs that read the 64 MiB entry into memory once.
for dir in s64 raw64; do
    printf '#include "_s64.hpp"\nint main() {\n    std::string bytes;\n    return recreate_s64::read_file("s64.bin", bytes) && bytes.size() == %d ? 0 : 1;\n}\n' \
        $((64 << 20)) >"$units/$dir/read.cpp"
    sources="$units/$dir/_s64.cpp"
    [ -f "$units/$dir/_s64.data.cpp" ] && sources="$sources $units/$dir/_s64.data.cpp"
    g++ -std=c++23 -O2 -I"$units/$dir" "$units/$dir/read.cpp" $sources -o "$bin/read$dir"
done

say "  recreating"
pair rawfirst64 "rm -rf $out/a; mkdir $out/a" "$bin/raw64 $out/a >/dev/null" \
    "rm -rf $out/b; mkdir $out/b" "tar -xpf $scratch/s64.tar -C $out/b"
pair rawfirst64b "rm -rf $out/a; mkdir $out/a" "$bin/raw64 $out/a >/dev/null" \
    "rm -rf $out/b; mkdir $out/b" "$bin/s64 $out/b >/dev/null"
pair rawfirsttree "rm -rf $out/a; mkdir $out/a" "$bin/rawtree $out/a >/dev/null" \
    "rm -rf $out/b; mkdir $out/b" "$bin/tree $out/b >/dev/null"
rm -rf "$out/ra64" "$out/rb64" "$out/ratree" "$out/rbtree"
mkdir -p "$out/ra64" "$out/rb64" "$out/ratree" "$out/rbtree"
"$bin/raw64" "$out/ra64" >/dev/null; "$bin/s64" "$out/rb64" >/dev/null
"$bin/rawtree" "$out/ratree" >/dev/null; "$bin/tree" "$out/rbtree" >/dev/null
pair rawsame64 "" "$bin/raw64 $out/ra64 >/dev/null" "" "$bin/s64 $out/rb64 >/dev/null"
pair rawsametree "" "$bin/rawtree $out/ratree >/dev/null" "" "$bin/tree $out/rbtree >/dev/null"
[ -z "$("$bin/rawtree" "$out/ratree")" ] || { say "the raw tree re-run changed something"; exit 1; }
pair rawread64 "" "$bin/readraw64" "" "$bin/reads64"

# Edit one byte, rebuild: a CMake project with the unit (RAW unless said),
# built with Ninja, against the generator's own run plus compiling a file
# that only .incbins what it wrote.
say "  editing and rebuilding"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# edit_project DIR INPUT FORM [CMAKE OPTIONS...]
edit_project() {
    local dir=$1 input=$2 form=$3
    shift 3
    mkdir -p "$dir"
    cp -r "$input" "$dir/in"
    printf 'cmake_minimum_required(VERSION 3.21)\nproject(edit LANGUAGES CXX)\nfind_package(quennate CONFIG REQUIRED)\nadd_executable(edit main.cpp)\nquennate_add_unit(edit in %s)\n' \
        "$form" >"$dir/CMakeLists.txt"
    printf '#include "_in.hpp"\nint main(int, char **argv) { return recreate_in::recreate_tree(argv[1]) ? 0 : 1; }\n' \
        >"$dir/main.cpp"
    cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$scratch/prefix" "$@" >/dev/null
    ninja -C "$dir/build" >/dev/null
}
# flip FILE OFFSET: that byte becomes its complement, so every edit is one.
flip() {
    local byte
    byte=$(od -An -tu1 -j"$2" -N1 "$1" | tr -d ' ')
    printf "\\$(printf %03o $((255 - byte)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
edit_project "$scratch/edit64" "$data/s64" RAW
edit_project "$scratch/edit64lld" "$data/s64" RAW -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
edit_project "$scratch/edit64base64" "$data/s64" ""
edit_project "$scratch/edittree" "$data/tree" RAW
mkdir -p "$scratch/ref64" "$scratch/reftree"
cp -r "$data/s64" "$scratch/ref64/in"
cp -r "$data/tree" "$scratch/reftree/in"
"$quennate" --raw -s "$scratch/ref64/in" "$scratch/ref64/unit"
"$quennate" --raw -s "$scratch/reftree/in" "$scratch/reftree/unit"
incbin_only "$scratch/ref64/unit/_in.bin" "$scratch/ref64/incbin.cpp"
incbin_only "$scratch/reftree/unit/_in.bin" "$scratch/reftree/incbin.cpp"
reference_rebuild() {
    echo "sh -c '$quennate --raw -s $1/in $1/unit && $gxx -O2 -c $1/incbin.cpp -o $out/b.o'"
}
# The same, and then linking that object into a program, as the rebuild must.
printf 'int main() {}\n' >"$scratch/empty_main.cpp"
g++ -O2 -c "$scratch/empty_main.cpp" -o "$scratch/empty_main.o"
reference_rebuild_linked() {
    echo "sh -c '$quennate --raw -s $1/in $1/unit && $gxx -O2 -c $1/incbin.cpp -o $out/b.o && g++ $scratch/empty_main.o $out/b.o -o $out/b.out'"
}
ninja_quietly() { echo "ninja -C $1 >/dev/null"; }
pair edit64 "flip $scratch/edit64/in/s64.bin 4097" "$(ninja_quietly "$scratch/edit64/build")" \
    "flip $scratch/ref64/in/s64.bin 4097" "$(reference_rebuild "$scratch/ref64")"
pair edit64linked "flip $scratch/edit64/in/s64.bin 4097" "$(ninja_quietly "$scratch/edit64/build")" \
    "flip $scratch/ref64/in/s64.bin 4097" "$(reference_rebuild_linked "$scratch/ref64")"
pair edit64lld "flip $scratch/edit64lld/in/s64.bin 4097" "$(ninja_quietly "$scratch/edit64lld/build")" \
    "flip $scratch/ref64/in/s64.bin 4097" "$(reference_rebuild "$scratch/ref64")"
pair edit64base64 "flip $scratch/edit64base64/in/s64.bin 4097" "$(ninja_quietly "$scratch/edit64base64/build")" \
    "flip $scratch/edit64/in/s64.bin 4097" "$(ninja_quietly "$scratch/edit64/build")"
pair edittree "flip $scratch/edittree/in/d50/f050 100" "$(ninja_quietly "$scratch/edittree/build")" \
    "flip $scratch/reftree/in/d50/f050 100" "$(reference_rebuild "$scratch/reftree")"

# --- many small units in one program ----------------------------------------
# A CMake project as programs that ship configs have them: N units of three
# 50-byte files in the program, one in a static and one in a shared library.
say "many small units"
# small_input DIR: three 50-byte config files.
small_input() {
    mkdir -p "$1"
    for f in a.conf b.conf c.conf; do head -c 50 /dev/urandom | base64 -w0 | head -c 50 >"$1/$f"; done
}
# units_project DIR N: the project with N units in the program.
units_project() {
    local dir=$1 n=$2 i
    rm -rf "$dir"
    mkdir -p "$dir/lib"
    {
        printf 'cmake_minimum_required(VERSION 3.21)\nproject(units LANGUAGES CXX)\n'
        printf 'find_package(quennate CONFIG REQUIRED)\n'
        printf 'add_library(st STATIC lib/st.cpp)\nquennate_add_unit(st lib/st_conf)\n'
        printf 'add_library(sh SHARED lib/sh.cpp)\nquennate_add_unit(sh lib/sh_conf)\n'
        printf 'add_executable(prog main.cpp)\ntarget_link_libraries(prog PRIVATE st sh)\n'
        for i in $(seq 1 "$n"); do printf 'quennate_add_unit(prog c%d)\n' "$i"; done
    } >"$dir/CMakeLists.txt"
    small_input "$dir/lib/st_conf"
    small_input "$dir/lib/sh_conf"
    printf '#include "_st_conf.hpp"\nbool st_restore(const char *d) { return recreate_st_conf::recreate_tree(d); }\n' >"$dir/lib/st.cpp"
    printf '#include "_sh_conf.hpp"\nbool sh_restore(const char *d) { return recreate_sh_conf::recreate_tree(d); }\n' >"$dir/lib/sh.cpp"
    {
        for i in $(seq 1 "$n"); do printf '#include "_c%d.hpp"\n' "$i"; done
        printf 'bool st_restore(const char *);\nbool sh_restore(const char *);\n'
        printf 'int main(int, char **argv) {\n    bool any = st_restore(argv[1]) | sh_restore(argv[1]);\n'
        for i in $(seq 1 "$n"); do printf '    any |= recreate_c%d::recreate_tree(argv[1]);\n' "$i"; done
        printf '    return any ? 0 : 1;\n}\n'
    } >"$dir/main.cpp"
    for i in $(seq 1 "$n"); do small_input "$dir/c$i"; done
}
configure_units() {
    echo "sh -c 'rm -rf $1/build && cmake -S $1 -B $1/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=$scratch/prefix >/dev/null'"
}
units_project "$scratch/units10" 10
units_project "$scratch/units1" 1
pair units10 "$(configure_units "$scratch/units10")" "ninja -j1 -C $scratch/units10/build >/dev/null" \
    "$(configure_units "$scratch/units1")" "ninja -j1 -C $scratch/units1/build >/dev/null"
# One byte of one unit's input edited, rebuilt with Ninja, against making
# and compiling that unit alone, self-contained.
eval "$(configure_units "$scratch/units10")"
ninja -C "$scratch/units10/build" >/dev/null
mkdir -p "$scratch/alone"
cp -r "$scratch/units10/c3" "$scratch/alone/c3"
pair unitedit "flip $scratch/units10/c3/b.conf 7" "ninja -j1 -C $scratch/units10/build >/dev/null" \
    "flip $scratch/alone/c3/b.conf 7" "sh -c '$quennate -s $scratch/alone/c3 $scratch/alone/unit && $gxx -O2 -c $scratch/alone/unit/_c3.cpp -o $out/b.o'"
# What one more unit adds to a stripped program, beyond its 150 bytes.
ninja -C "$scratch/units1/build" >/dev/null
strip -o "$scratch/prog10" "$scratch/units10/build/prog"
strip -o "$scratch/prog1" "$scratch/units1/build/prog"
# First recreation with its lines going to a pipe, as a program's log does.
pair firsttreepipe "rm -rf $out/a; mkdir $out/a" "sh -c '$bin/tree $out/a | cat >/dev/null'" \
    "rm -rf $out/b; mkdir $out/b" "tar -xpf $scratch/tree.tar -C $out/b"

# --- kernels ------------------------------------------------------------------
kernel_rows=()
if [ $have_kernels = 1 ]; then
    say "kernels"
    "$build/kernels/bench_kernels" --benchmark_format=csv --benchmark_repetitions="$runs" \
        --benchmark_report_aggregates_only=true 2>/dev/null >"$scratch/kernels.csv"
    rate() { awk -F, -v n="\"$1_median\"" '$1 == n { printf "%.2f", $6 / 1e9 }' "$scratch/kernels.csv"; }
    fnv=$(rate BM_fnv1a_64) fast=$(rate BM_base64_decode_fast) slow=$(rate BM_base64_decode_per_character)
    vector=$(rate BM_base64_decode_vector)
    speedup() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
    kernel_rows+=("| fnv1a_64, 16 MiB in memory | $fnv GB/s | | | | | | | hashes each record when generating | |")
    if [ -n "$vector" ]; then
        kernel_rows+=("| base64_decode (vector path, as units run it), 16 MiB out | $vector GB/s | | scalar fast path | $fast GB/s | | $(speedup "$vector" "$fast") speed-up | | | |")
    else
        kernel_rows+=("| base64_decode (vector path), 16 MiB out | none on this CPU | | scalar fast path | $fast GB/s | | | | | |")
    fi
    kernel_rows+=("| base64_decode (scalar fast path), 16 MiB out | $fast GB/s | | per-character rule | $slow GB/s | | $(speedup "$fast" "$slow") speed-up | | | |")
fi

# --- table --------------------------------------------------------------------
row "generate, 64 MiB file" gen64 "base64 -w0" 1.5 - 64
row "generate, 16 MiB file" gen16 "base64 -w0" - - 64
row "generate, 1 MiB file" gen1 "base64 -w0" - - 64
row "generate, 10,000-file tree" gentree "tar -cf" 2 - 64
row "compile 64 MiB unit, g++ -O2" cc64 "bare literal, g++ -O2" 1.3 1.3
row "compile 10,000-entry unit, g++ -O2" cctree2 "bare literals, g++ -O2" 2.5 2.5
row "compile 10,000-entry unit, g++ -O0" cctree0 "bare literals, g++ -O0" 2.5 2.5
row "compile a unit with no entries, g++ -O2" ccempty 'includes only `<filesystem>`, `<string>`, g++ -O2' 1.2 -
row "compile 64 MiB unit, clang++ -O2" clang64 "same unit, g++ -O2" 1.5 - 1024
row "first recreation, 64 MiB file" first64 "tar -xpf" 1.0 -
row "first recreation, 10,000 files" firsttree "tar -xpf" 1.1 -
row "first recreation, 16 MiB file" first16 "tar -xpf" - -
row "first recreation, 1 MiB file" first1 "tar -xpf" - -
if [ $have_rsync = 1 ]; then
    row "no-change re-run, 64 MiB file" same64 "rsync -a --checksum" 0.5 -
    row "no-change re-run, 10,000 files of 1 KiB" sametree "rsync -a --checksum" 0.5 -
fi

# Peak memory of a recreation (or a read: SIDE b for the B command) against
# the decoded size of its largest file plus its base64 text (mapped from the
# program) plus 16 MiB.
memory_row() {
    local label=$1 name=$2 largest=$3 text=$4 side=${5:-a} am limit
    am=$(median 2 "$scratch/$name.$side")
    limit=$(( (largest + text) / 1024 + 16 * 1024 ))
    rows+=("$(awk -v label="$label" -v am="$am" -v limit="$limit" 'BEGIN {
        printf "| peak memory, %s | | %.1f MiB | largest file + text + 16 MiB | | %.1f MiB | | %.2fx | mem <= 1.00x | %s |",
            label, am / 1024, limit / 1024, am / limit, am <= limit ? "yes" : "**no**" }')")
}
text_of() { echo $(( ($1 + 2) / 3 * 4 )); }
for size in 1 16 64; do
    bytes=$((size << 20))
    memory_row "recreating $size MiB file" "first$size" $bytes "$(text_of $bytes)"
done
memory_row "recreating 10,000 files" firsttree 1024 $((10000 * $(text_of 1024)))
memory_row "read_file of the 64 MiB file" read64 $((64 << 20)) "$(text_of $((64 << 20)))"
memory_row "find_file of the 64 MiB file" read64 $((64 << 20)) "$(text_of $((64 << 20)))" b

row "first recreation, 10,000 files, durable" durabletree "the same, not durable" - - - "none (its cost)"
row "first recreation, 64 MiB file, durable" durable64 "the same, not durable" - - - "none (its cost)"
api_row "read_file by path, 10,000 entries of 1 KiB, a lookup" "$(figure "$scratch/lookups" read_file_us)" 10 \
    "decodes each 1 KiB"
api_row "find_file, 10,000 entries, first ask, a lookup" "$(figure "$scratch/lookups" find_first_us)" 10 \
    "decodes and keeps each"
api_row "find_file, 10,000 entries, once kept, a lookup" "$(figure "$scratch/lookups" find_kept_us)" 1 \
    "the sorted index"
api_row "list_files, 10,000 entries" "$(figure "$scratch/listtree" list_files_us)" 5000 "a string per path"
api_row "list_files, the 64 MiB unit" "$(figure "$scratch/list64" list_files_us)" 10 "reads the record"

row "compile RAW 64 MiB unit, g++ -O2" rawcc64 "empty base64 unit + .incbin-only file, g++ -O2" 1.2 1.2
row "compile RAW 10,000-file unit, g++ -O2" rawcctree "empty base64 unit + .incbin-only file, g++ -O2" 1.5 1.5
row "compile RAW 10,000-file unit, clang++ -O2" rawcctreeclang "empty base64 unit + .incbin-only file, clang++ -O2" 1.5 1.5
row "compile a RAW unit with no entries, g++ -O2" rawccempty "a base64 unit with no entries, g++ -O2" - -
row "edit one byte, rebuild (64 MiB, RAW, Ninja)" edit64 "generator run + compiling an .incbin-only file" 1.5 -
row "edit one byte, rebuild (64 MiB, RAW, Ninja)" edit64linked "the same, then linking it into a program" - -
row "edit one byte, rebuild (64 MiB, RAW, Ninja, lld)" edit64lld "generator run + compiling an .incbin-only file" 1.5 -
row "edit one byte, rebuild (10,000 files, RAW, Ninja)" edittree "generator run + compiling an .incbin-only file" - -
row "edit one byte, rebuild (64 MiB, base64, Ninja)" edit64base64 "the same with RAW" - -
# Program size over the payload, each against the program of its form's
# empty unit (the fixed runtime).
size_row() {
    local label=$1 program=$2 empty=$3 payload=$4 target=$5
    rows+=("$(awk -v label="$label" -v a="$(stat -c %s "$program")" -v e="$(stat -c %s "$empty")" \
        -v p="$payload" -v t="$target" 'BEGIN {
        g = (a - e) / p; ok = t == "-" || g <= t + 0
        printf "| binary size growth, %s | %.2f MiB | | payload | %.2f MiB | | %.4fx | | %s | %s |",
            label, (a - e) / 1048576, p / 1048576, g, t == "-" ? "(measured)" : "<= " t "x + runtime", ok ? "yes" : "**no**" }')")
}
size_row "RAW, 64 MiB file" "$bin/raw64" "$bin/rawempty" $((64 << 20)) 1.01
size_row "RAW, 10,000 files of 1 KiB" "$bin/rawtree" "$bin/rawempty" $((10000 * 1024)) -
size_row "base64, 64 MiB file" "$bin/s64" "$bin/empty" $((64 << 20)) -
row "first recreation, 64 MiB file, RAW" rawfirst64 "tar -xpf" 0.5 -
row "first recreation, 64 MiB file, RAW" rawfirst64b "the base64 unit" 1.0 -
row "first recreation, 10,000 files, RAW" rawfirsttree "the base64 unit" 1.0 -
row "no-change re-run, 64 MiB file, RAW" rawsame64 "the base64 unit" 1.0 -
row "no-change re-run, 10,000 files, RAW" rawsametree "the base64 unit" 1.0 -
row "read_file of the 64 MiB entry, RAW" rawread64 "the base64 unit" - -

row "clean -j1 build, CMake project, 10 small units + static + shared library" units10 "the same with 1 unit in the program" 2.0 -
row "edit one byte of a 3-file unit, Ninja -j1 rebuild (that project)" unitedit "that unit made self-contained and compiled alone" 0.4 -
rows+=("$(awk -v a="$(stat -c %s "$scratch/prog10")" -v b="$(stat -c %s "$scratch/prog1")" 'BEGIN {
    g = (a - b) / 9 - 150; printf "| binary growth per extra small unit, stripped | %.1f KB | | 150 bytes of data | | | | | <= 4 KB | %s |", g / 1000, g <= 4000 ? "yes" : "**no**" }')")
row "first recreation, 10,000 files, lines to a pipe" firsttreepipe "tar -xpf" 1.0 -

echo
echo "quennate benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $runs rounds per case (medians)"
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) memory"
# The versions, since the references' figures are theirs. awk reads all of
# each listing: a reader that stopped at the first line could make the writer
# die of SIGPIPE, which pipefail turns into a failed run.
tools="g++ $(g++ -dumpfullversion), clang++ $(clang++ -dumpversion) ($clang_std)"
tools="$tools, $(tar --version | awk 'NR == 1 { sub(/^tar \(/, ""); sub(/\)/, ""); print }')"
tools="$tools, coreutils $(base64 --version | awk 'NR == 1 { print $NF }')"
[ $have_rsync = 1 ] && tools="$tools, rsync $(rsync --version | awk 'NR == 1 { print $3 }')"
echo "$tools"
echo
echo "| case | ours | ours peak | reference | reference time | reference peak | time ratio | mem ratio | target | met |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}" "${kernel_rows[@]}"
