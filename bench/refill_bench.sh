#!/usr/bin/env bash
# Whole-process benchmark of refill: generates trees once, runs refill several
# times per tree, and prints medians of the total time, leaves per second and
# each phase (from the summary line), the peak resident memory, and the ratio
# to the single-message limit measured in the same run; and, as a share of that
# limit's time, the floor of refill's file work with no hashing at all.
#
# Environment (all optional):
#   BUILD      build directory of the binaries under test   (build/bench)
#   BUILD_B    a second build to set against BUILD, e.g. the library-only one
#   MEM_DIR    data and outputs on a memory file system       (/dev/shm/merkfix-bench)
#   DISK_DIR   outputs on disk                                (build/bench-data)
#   RUNS       runs per case                                  (5)
#   SIZES      random-tree leaf counts                        ("4000000 10000000")
set -euo pipefail
BUILD=${BUILD:-build/bench}
BUILD_B=${BUILD_B:-}
MEM_DIR=${MEM_DIR:-/dev/shm/merkfix-bench}
DISK_DIR=${DISK_DIR:-build/bench-data}
RUNS=${RUNS:-5}
SIZES=${SIZES:-4000000 10000000}
mkdir -p "$MEM_DIR" "$DISK_DIR"

echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "cores:  $(nproc) in the affinity set; load now: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "flags:  $(grep -m1 flags /proc/cpuinfo | tr ' ' '\n' | grep -E '^(sha_ni|avx2|avx512f|avx512bw|avx512vl)$' | tr '\n' ' ')"
for b in "$BUILD" $BUILD_B; do
  type=$(grep -m1 '^CMAKE_BUILD_TYPE:' "$b/CMakeCache.txt" | cut -d= -f2)
  libonly=$(grep -m1 '^MERKFIX_LIB_SHA_ONLY:' "$b/CMakeCache.txt" | cut -d= -f2)
  echo "build:  $b ($type, library-only hashing: $libonly)"
  [ "$type" = Release ] || echo "WARNING: $b is not a Release build; its figures mean little"
done
echo

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# gen NAME LEAVES OPTIONS...: the stripped tree, made once.
gen() {
  local name=$1 leaves=$2; shift 2
  local dir="$MEM_DIR/$name"
  if [ ! -f "$dir/done" ]; then
    mkdir -p "$dir"
    "$BUILD/gen_tree" --leaves "$leaves" "$@" "$dir/n16" "$dir/l16" "$dir/kvs"
    touch "$dir/done"
  fi
}

# run BUILD NAME OUTDIR: RUNS runs of refill; prints one row of medians.
run() {
  local build=$1 name=$2 out=$3 dir="$MEM_DIR/$2" log
  log=$(mktemp)
  for _ in $(seq "$RUNS"); do
    rm -f "$out/n48" "$out/l48"
    /usr/bin/time -f 'TIME %e %M' "$build/merkfix" refill "$dir/n16" "$dir/l16" "$dir/kvs" \
      "$out/n48" "$out/l48" >>"$log" 2>&1
  done
  local leaves wall
  leaves=$(grep -m1 '^refill' "$log" | sed 's/^refill: листья \([0-9]*\).*/\1/')
  wall=$(grep '^TIME' "$log" | awk '{print $2}' | median)
  # The summary's four durations: leaf phase, branch phase, write-back, total.
  local phases=() i
  for i in 1 2 3 4; do
    phases+=("$(grep '^refill' "$log" | grep -o '[0-9]*\.[0-9][0-9]s' | sed 's/s$//' |
      awk -v k="$i" 'NR % 4 == (k % 4) {print}' | median)")
  done
  local rss
  rss=$(grep '^TIME' "$log" | awk '{print $3 / 1024}' | median)
  printf '%-22s %-6s %9s %8.2f %11.2f %7s %7s %7s %7s %8.0f\n' "$name" "$(basename "$build")" "$leaves" \
    "$wall" "$(awk -v n="$leaves" -v t="${phases[3]}" 'BEGIN {print (t > 0 ? n / t / 1e6 : 0)}')" \
    "${phases[0]}" "${phases[1]}" "${phases[2]}" "${phases[3]}" "$rss"
  LAST_RATE=$(awk -v n="$leaves" -v t="${phases[3]}" 'BEGIN {print (t > 0 ? n / t : 0)}')
  rm -f "$log"
}

for n in $SIZES; do gen "random-$n" "$n" --shape random --seed 1; done
gen vine-1000000 1000000 --shape left
gen keys16k-100000 100000 --shape random --key 16384

echo "The single-message limit (library digest, one message at a time, all cores):"
limit_out=$("$BUILD/single_limit" 32 32 10000000)
echo "$limit_out" | sed 's/^/  /'
limit=$(echo "$limit_out" | awk '/^leaves\/s/ {print $2}')
echo

# The floor of refill's file work: the same reading and writing with no
# hashing (bench/io_floor.cc), as a share of the limit's time for the tree.
echo "The file work alone (inputs read, outputs written, no hashing), median of $RUNS:"
for n in $SIZES; do
  dir="$MEM_DIR/random-$n"
  floor=$(for _ in $(seq "$RUNS"); do
    "$BUILD/io_floor" "$dir/n16" "$dir/l16" "$dir/kvs" "$MEM_DIR" | awk '{print $2}'
  done | median)
  awk -v n="$n" -v f="$floor" -v l="$limit" 'BEGIN {
    printf "  random-%s: %.3f s, %.0f%% of the %.3f s the limit takes to hash it\n", n, f, 100 * f * l / n, n / l }'
done
echo

printf '%-22s %-6s %9s %8s %11s %7s %7s %7s %7s %8s\n' tree build leaves "wall s" "M leaves/s" \
  "leaf s" "branch s" "flush s" "total s" "peak MiB"
for case in $(for n in $SIZES; do echo "random-$n"; done) vine-1000000 keys16k-100000; do
  for b in "$BUILD" $BUILD_B; do
    run "$b" "$case" "$MEM_DIR"
    if [[ $case == random-* ]]; then
      printf '%-22s %s\n' "" "ratio to the single-message limit: $(awk -v r="$LAST_RATE" -v l="$limit" 'BEGIN {printf "%.2f", r / l}')"
    fi
  done
done
echo
echo "Outputs on disk ($DISK_DIR):"
first=$(echo $SIZES | cut -d' ' -f1)
for b in "$BUILD" $BUILD_B; do run "$b" "random-$first" "$DISK_DIR"; done
rm -f "$DISK_DIR/n48" "$DISK_DIR/l48" "$MEM_DIR/n48" "$MEM_DIR/l48"
