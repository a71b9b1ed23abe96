#!/usr/bin/env bash
# Benchmark of get and prove's lookup, in two cases:
#
#  1. In memory: a tree of MEM_LEAVES leaves on a memory file system, and
#     lookup_bench (bench/lookup_bench.cc) on it: batches of 1, 10^3 and 10^5
#     random keys, present or absent, with and without the proofs' work, on
#     one thread and on every processor, each with the records it read; then
#     whole runs of get on the same batches, on one processor and on all of
#     them, medians of RUNS rounds taken in turn.
#  2. On a cold disk: one key of a tree of DISK_LEAVES leaves on a disk file
#     system, the tree's files put out of the page cache before each run
#     (posix_fadvise DONTNEED on each, which leaves the rest of the machine's
#     cache alone), get and prove
#     under /usr/bin/time -v: the wall time and the bytes read from the disk
#     ("File system inputs", 512-byte units).
#
# Environment (all optional):
#   BUILD        build directory with merkfix, gen_tree and lookup_bench (build/bench)
#   MEM_DIR      the memory tree's directory             (/dev/shm/merkfix-lookup)
#   DISK_DIR     the disk tree's directory               (build/lookup-data)
#   MEM_LEAVES   leaves of the memory tree               (1000000)
#   DISK_LEAVES  leaves of the disk tree                 (20000000)
#   RUNS         rounds of whole runs                    (5)
#   CASES        the cases to run                        ("memory disk")
#   KEEP         keep the memory tree afterwards (1), or remove it (default)
set -euo pipefail
BUILD=${BUILD:-build/bench}
MEM_DIR=${MEM_DIR:-/dev/shm/merkfix-lookup}
DISK_DIR=${DISK_DIR:-build/lookup-data}
MEM_LEAVES=${MEM_LEAVES:-1000000}
DISK_LEAVES=${DISK_LEAVES:-20000000}
RUNS=${RUNS:-5}
CASES=${CASES:-memory disk}
bin=$BUILD/merkfix
gen=$BUILD/gen_tree

. "$(dirname "$0")/common.sh"
print_environment "$BUILD"

# The first processor of the affinity set, for the runs on one.
first_cpu() { taskset -pc $$ | sed 's/.*: //; s/[-,].*//'; }

# tree DIR LEAVES: a tree of random shape and ascending keys, DIR/t.{n48,l48,kvs}, made once.
tree() {
  local dir=$1 leaves=$2
  if [ ! -f "$dir/t.done.$leaves" ]; then
    mkdir -p "$dir"
    rm -f "$dir"/t.*
    "$gen" --leaves "$leaves" --seed 7 --ascending --full "$dir/t.n48" "$dir/t.l48" \
      "$dir/t.n16" "$dir/t.l16" "$dir/t.kvs" >/dev/null
    rm -f "$dir/t.n16" "$dir/t.l16"
    touch "$dir/t.done.$leaves"
  fi
}

# keys DIR COUNT: COUNT keys of random leaves of DIR's tree, in hex, one a line.
keys() {
  python3 - "$1" "$2" <<'PY'
import random, struct, sys
d, count = sys.argv[1], int(sys.argv[2])
random.seed(count)
with open(d + "/t.l48", "rb") as l, open(d + "/t.kvs", "rb") as kv:
    n = l.seek(0, 2) // 48
    for _ in range(count):
        l.seek(random.randrange(n) * 48)
        _, length, entry = struct.unpack("<IIQ", l.read(16))
        kv.seek(entry + 4)
        print(kv.read(length).hex())
PY
}

if [[ " $CASES " == *" memory "* ]]; then
  echo "== in memory: $MEM_LEAVES leaves in $MEM_DIR"
  tree "$MEM_DIR" "$MEM_LEAVES"
  LOOKUP_TREE=$MEM_DIR/t "$BUILD/lookup_bench" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
  echo
  echo "whole runs of get (medians of $RUNS rounds in turn, seconds):"
  for count in 1 1000 100000; do
    keys "$MEM_DIR" "$count" >"$MEM_DIR/keys.$count"
  done
  # The keys come on standard input: 10^5 keys of 32 bytes do not fit on
  # a command line.
  printf '%8s %12s %12s %8s\n' keys "1 processor" "all" ratio
  for count in 1 1000 100000; do
    one=(); all=()
    for ((r = 0; r < RUNS; r++)); do
      one+=("$( { /usr/bin/time -f %e taskset -c "$(first_cpu)" "$bin" get "$MEM_DIR/t.n48" \
        "$MEM_DIR/t.l48" "$MEM_DIR/t.kvs" - <"$MEM_DIR/keys.$count" >/dev/null; } 2>&1 | tail -1)")
      all+=("$( { /usr/bin/time -f %e "$bin" get "$MEM_DIR/t.n48" "$MEM_DIR/t.l48" \
        "$MEM_DIR/t.kvs" - <"$MEM_DIR/keys.$count" >/dev/null; } 2>&1 | tail -1)")
    done
    a=$(printf '%s\n' "${one[@]}" | median); b=$(printf '%s\n' "${all[@]}" | median)
    printf '%8s %12s %12s %8s\n' "$count" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  done
  [ "${KEEP:-0}" = 1 ] || rm -rf "$MEM_DIR"
  echo
fi

if [[ " $CASES " == *" disk "* ]]; then
  echo "== one key on a cold disk: $DISK_LEAVES leaves in $DISK_DIR"
  tree "$DISK_DIR" "$DISK_LEAVES"
  key=$(keys "$DISK_DIR" 1)
  # cold: the tree's files leave the page cache (the bytes each run reads
  # from the disk show that they did).
  cold() {
    python3 - "$DISK_DIR"/t.n48 "$DISK_DIR"/t.l48 "$DISK_DIR"/t.kvs <<'PY'
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PY
  }
  cold
  for mode in get prove; do
    for ((r = 0; r < RUNS; r++)); do
      cold
      out=(); [ "$mode" = get ] || out=("$DISK_DIR/proof")
      /usr/bin/time -v "$bin" "$mode" "$DISK_DIR/t.n48" "$DISK_DIR/t.l48" "$DISK_DIR/t.kvs" \
        "${out[@]}" "$key" 2>&1 >/dev/null |
        awk -v m="$mode" '/Elapsed \(wall/ {w=$NF} /File system inputs/ {i=$NF}
          END {printf "%s: wall %s, read from the disk %.0f KiB\n", m, w, i / 2}'
    done
  done
fi
