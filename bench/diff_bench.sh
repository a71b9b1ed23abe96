#!/usr/bin/env bash
# Whole-process benchmark of diff, its two cases side by side with what they
# are measured against:
#
#  1. Replicas that diverged a little: two trees of DISK_LEAVES leaves with
#     the same shape, CHANGED values or versions apart, on a disk file system.
#     With the page cache dropped before each run (root only; otherwise the
#     case says so and runs warm), diff runs under /usr/bin/time -v, and the
#     bytes it read from the disk ("File system inputs", 512-byte units) and
#     its wall time are set against the six files' size and against reading
#     them once with cat, likewise from a dropped cache.
#  2. Trees whose shapes differ everywhere: two trees of MEM_LEAVES leaves on
#     a memory file system, the same leaves in another shape, and two
#     unrelated trees; diff and verify of the first tree run in the same
#     rounds, and the medians are set side by side.
#
# Environment (all optional):
#   BUILD        build directory with merkfix and gen_tree   (build/bench)
#   DISK_DIR     trees on disk                                (build/diff-data)
#   MEM_DIR      trees on a memory file system                (/dev/shm/merkfix-diff)
#   DISK_LEAVES  leaves of the disk trees                     (20000000)
#   MEM_LEAVES   leaves of the memory trees                   (10000000)
#   CHANGED      leaves changed in the disk pair              (100)
#   RUNS         runs per case                                (5)
#   CASES        the cases to run                             ("disk memory")
set -euo pipefail
BUILD=${BUILD:-build/bench}
DISK_DIR=${DISK_DIR:-build/diff-data}
MEM_DIR=${MEM_DIR:-/dev/shm/merkfix-diff}
DISK_LEAVES=${DISK_LEAVES:-20000000}
MEM_LEAVES=${MEM_LEAVES:-10000000}
CHANGED=${CHANGED:-100}
RUNS=${RUNS:-5}
CASES=${CASES:-disk memory}
bin=$BUILD/merkfix
gen=$BUILD/gen_tree

. "$(dirname "$0")/common.sh"
print_environment "$BUILD"

# tree DIR NAME OPTIONS...: a tree's full-record files DIR/NAME.{n48,l48,kvs}, made once.
tree() {
  local dir=$1 name=$2
  shift 2
  if [ ! -f "$dir/$name.done" ]; then
    mkdir -p "$dir"
    "$gen" "$@" --ascending --full "$dir/$name.n48" "$dir/$name.l48" \
      "$dir/$name.n16" "$dir/$name.l16" "$dir/$name.kvs" >/dev/null
    rm -f "$dir/$name.n16" "$dir/$name.l16"
    touch "$dir/$name.done"
  fi
}
files() { echo "$1/$2.n48" "$1/$2.l48" "$1/$2.kvs"; }

# Drops the page cache, when the process may; returns 1 when it may not.
drop() { sync && { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; }

if [[ " $CASES " == *" disk "* ]]; then
  echo "== replicas that diverged a little: $DISK_LEAVES leaves each, $CHANGED changed, on $(df --output=source "$(mkdir -p "$DISK_DIR" && echo "$DISK_DIR")" | tail -1)"
  tree "$DISK_DIR" a --leaves "$DISK_LEAVES" --seed 7
  tree "$DISK_DIR" b --leaves "$DISK_LEAVES" --seed 7 --changed "$CHANGED"
  # shellcheck disable=SC2046
  bytes=$(cat $(files "$DISK_DIR" a) $(files "$DISK_DIR" b) | wc -c)
  cold=yes
  drop || { cold=no; echo "WARNING: not root: the page cache is not dropped; the figures are of a warm cache"; }
  log=$(mktemp)
  for ((r = 0; r < RUNS; r++)); do
    drop || true
    # shellcheck disable=SC2046
    /usr/bin/time -f 'CAT %e %I' cat $(files "$DISK_DIR" a) $(files "$DISK_DIR" b) 2>>"$log" >/dev/null
    drop || true
    # shellcheck disable=SC2046
    /usr/bin/time -v "$bin" diff $(files "$DISK_DIR" a) $(files "$DISK_DIR" b) \
      >"$log.out" 2>"$log.err" || true
    echo "DIFF $(grep 'Elapsed (wall' "$log.err" | awk '{print $NF}' |
      awk -F: '{s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s}') $(grep 'File system inputs' "$log.err" | awk '{print $NF}') $(grep -c '^~ ' "$log.out")" >>"$log"
  done
  catWall=$(grep '^CAT' "$log" | awk '{print $2}' | median)
  catIn=$(grep '^CAT' "$log" | awk '{print $3}' | median)
  diffWall=$(grep '^DIFF' "$log" | awk '{print $2}' | median)
  diffIn=$(grep '^DIFF' "$log" | awk '{print $3}' | median)
  lines=$(grep '^DIFF' "$log" | awk '{print $4}' | median)
  echo "six files:  $bytes bytes; page cache dropped before each run: $cold; medians of $RUNS runs"
  printf '%-18s %12s %14s %10s\n' run "wall (s)" "read (bytes)" "of files"
  printf '%-18s %12.2f %14.0f %9.3f%%\n' "cat, once" "$catWall" "$((${catIn%.*} * 512))" \
    "$(awk -v a="$catIn" -v b="$bytes" 'BEGIN {print 100 * a * 512 / b}')"
  printf '%-18s %12.2f %14.0f %9.3f%%\n' "diff ($lines ~)" "$diffWall" "$((${diffIn%.*} * 512))" \
    "$(awk -v a="$diffIn" -v b="$bytes" 'BEGIN {print 100 * a * 512 / b}')"
  echo "diff / cat: $(awk -v a="$diffWall" -v b="$catWall" 'BEGIN {printf "%.2f%%", 100 * a / b}') of the time"
  rm -f "$log" "$log.out" "$log.err"
  echo
fi

if [[ " $CASES " == *" memory "* ]]; then
  echo "== shapes that differ everywhere: $MEM_LEAVES leaves each, on $MEM_DIR; medians of $RUNS rounds"
  tree "$MEM_DIR" a --leaves "$MEM_LEAVES" --seed 11
  tree "$MEM_DIR" balanced --leaves "$MEM_LEAVES" --seed 11 --shape balanced
  tree "$MEM_DIR" other --leaves "$MEM_LEAVES" --seed 12 --shape-seed 13
  log=$(mktemp)
  for ((r = 0; r < RUNS; r++)); do
    # shellcheck disable=SC2046
    /usr/bin/time -f 'VERIFY %e %M' "$bin" verify $(files "$MEM_DIR" a) >/dev/null 2>>"$log"
    # shellcheck disable=SC2046
    /usr/bin/time -f 'SAME %e %M' "$bin" diff $(files "$MEM_DIR" a) $(files "$MEM_DIR" balanced) \
      >/dev/null 2>>"$log"
    # shellcheck disable=SC2046
    /usr/bin/time -f 'OTHER %e %M' "$bin" diff $(files "$MEM_DIR" a) $(files "$MEM_DIR" other) \
      >/dev/null 2>>"$log" || true
  done
  printf '%-42s %10s %12s %10s\n' run "wall (s)" "peak RSS MiB" "/ verify"
  v=$(grep '^VERIFY' "$log" | awk '{print $2}' | median)
  for k in VERIFY SAME OTHER; do
    case $k in
      VERIFY) name="verify of the first tree" ;;
      SAME) name="diff, the same leaves balanced" ;;
      OTHER) name="diff, an unrelated tree (every key differs)" ;;
    esac
    w=$(grep "^$k " "$log" | awk '{print $2}' | median)
    m=$(grep "^$k " "$log" | awk '{print $3 / 1024}' | median)
    printf '%-42s %10.2f %12.0f %9.2fx\n' "$name" "$w" "$m" "$(awk -v a="$w" -v b="$v" 'BEGIN {print a / b}')"
  done
  rm -f "$log"
fi
