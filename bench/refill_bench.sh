#!/usr/bin/env bash
# Whole-process benchmark of refill and verify: generates trees once, runs
# refill several times per tree with each build, and prints medians of the
# total time, leaves per second and each phase (from the summary line), the
# peak resident memory, and for the random trees the ratio to the
# library one-message baseline and the read-and-write reference (the same file work without hashing), both measured in the
# same rounds as refill. Then runs verify on refill's outputs in the same way,
# beside the limit and the reading reference of verify (bench/read_reference.cc).
#
# Environment (all optional):
#   BUILD      build directory of the binaries under test   (build/bench)
#   BUILD_B    a second build to set against BUILD, e.g. the library-only one
#   MEM_DIR    data and outputs on a memory file system       (/dev/shm/merkfix-bench)
#   DISK_DIR   outputs on disk                                (build/bench-data)
#   RUNS       runs per case                                  (5)
#   SIZES      random-tree leaf counts                        ("4000000 10000000")
#   MODES      the modes to measure                           ("refill verify")
#   PINS       processor sets to run every case on, in turn, e.g. "11,12 all"
#              (all: the whole affinity set)                  (all)
set -euo pipefail
BUILD=${BUILD:-build/bench}
BUILD_B=${BUILD_B:-}
MEM_DIR=${MEM_DIR:-/dev/shm/merkfix-bench}
DISK_DIR=${DISK_DIR:-build/bench-data}
RUNS=${RUNS:-5}
SIZES=${SIZES:-4000000 10000000}
MODES=${MODES:-refill verify}
PINS=${PINS:-all}
PINCMD=()
mkdir -p "$MEM_DIR" "$DISK_DIR"
if [ ! -x /usr/bin/time ]; then
  echo "bench: /usr/bin/time is missing: it measures each run's peak memory (Debian: apt-get install time)" >&2
  exit 1
fi

. "$(dirname "$0")/common.sh"
print_environment "$BUILD" $BUILD_B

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

# row BUILD NAME LOG: one row of medians from the runs of BUILD kept in LOG;
# sets LAST_RATE to the median leaves per second.
row() {
  local build=$1 name=$2 log=$3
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
  printf '%-22s %-9s %9s %8.2f %11.2f %7s %7s %7s %7s %8.0f\n' "$name" "$(basename "$build")" "$leaves" \
    "$wall" "$(awk -v n="$leaves" -v t="${phases[3]}" 'BEGIN {print (t > 0 ? n / t / 1e6 : 0)}')" \
    "${phases[0]}" "${phases[1]}" "${phases[2]}" "${phases[3]}" "$rss"
  LAST_RATE=$(awk -v n="$leaves" -v t="${phases[3]}" 'BEGIN {print (t > 0 ? n / t : 0)}')
}

# measure MODE NAME OUTDIR [limit]: RUNS rounds, each running MODE (refill or
# verify) once with every build (the builds taking turns at going first) and,
# with "limit", the library one-message baseline and the reference of the mode's file work
# once for the tree's leaf count: for refill bench/io_reference.cc (the same
# reading and writing, no hashing), for verify bench/read_reference.cc (the same
# reading of the full-record files). All figures of a case thus share the
# machine's state, which drifts on a shared machine. Prints a row of medians
# per build. refill writes its outputs to OUTDIR; verify reads the tree's
# full-record files (see full).
measure() {
  local mode=$1 name=$2 out=$3 limit=${4:-} dir="${FROM:-$MEM_DIR}/$2" b
  local leaves=$(($(stat -c %s "$dir/l16") / 16))
  local logs=() limits floors
  for b in "${BUILDS[@]}"; do logs+=("$(mktemp)"); done
  limits=$(mktemp)
  floors=$(mktemp)
  local round order
  for round in $(seq "$RUNS"); do
    # Builds take turns at going first, so that neither gains from its place.
    order=("${!BUILDS[@]}")
    if ((round % 2 == 0)); then order=($(printf '%s
' "${order[@]}" | tac)); fi
    if [ -n "$limit" ]; then
      "${PINCMD[@]}" "$BUILD/lib_one_message" 32 32 "$leaves" | awk '/^leaves\/s/ {print $2}' >>"$limits"
      if [ "$mode" = refill ]; then
        "${PINCMD[@]}" "$BUILD/io_reference" "$dir/n16" "$dir/l16" "$dir/kvs" "$out" | awk '{print $2}' >>"$floors"
      else
        "${PINCMD[@]}" "$BUILD/read_reference" "$dir/n48" "$dir/l48" "$dir/kvs" | awk '{print $2}' >>"$floors"
      fi
    fi
    for i in "${order[@]}"; do
      # Inputs on the disk start each run out of the page cache.
      if [ -n "${FROM:-}" ]; then sync; for f in "$dir"/*; do dd if="$f" iflag=nocache count=0 status=none; done; fi
      if [ "$mode" = refill ]; then
        rm -f "$out/n48" "$out/l48"
        /usr/bin/time -f 'TIME %e %M' "${PINCMD[@]}" "${BUILDS[$i]}/merkfix" refill "$dir/n16" "$dir/l16" \
          "$dir/kvs" "$out/n48" "$out/l48" >>"${logs[$i]}" 2>&1
      else
        /usr/bin/time -f 'TIME %e %M' "${PINCMD[@]}" "${BUILDS[$i]}/merkfix" verify "$dir/n48" "$dir/l48" \
          "$dir/kvs" >>"${logs[$i]}" 2>&1
      fi
    done
  done
  local rate floor
  rate=$(median <"$limits")
  floor=$(median <"$floors")
  for i in "${!BUILDS[@]}"; do
    if [ "$mode" = refill ]; then
      row "${BUILDS[$i]}" "$name" "${logs[$i]}"
    else
      verifyRow "${BUILDS[$i]}" "$name" "${logs[$i]}"
    fi
    if [ -n "$limit" ]; then
      printf '%-22s %s\n' "" "ratio to the library one-message baseline: $(awk -v r="$LAST_RATE" -v l="$rate" \
        'BEGIN {printf "%.2f", r / l}')"
    fi
  done
  if [ -n "$limit" ]; then
    local work="the file work alone"
    [ "$mode" = refill ] || work="the reading alone"
    awk -v n="$leaves" -v f="$floor" -v l="$rate" -v w="$work" 'BEGIN {
      printf "%-22s library one-message baseline %.2f M leaves/s (%.3f s); %s %.3f s, %.0f%% of that\n",
        "", l / 1e6, n / l, w, f, 100 * f * l / n }'
  fi
  rm -f "${logs[@]}" "$limits" "$floors"
}

BUILDS=("$BUILD" $BUILD_B)

for n in $SIZES; do gen "random-$n" "$n" --shape random --seed 1; done
gen vine-1000000 1000000 --shape left
gen keys16k-100000 100000 --shape random --key 16384

# full NAME: the tree's full-record files, written once by refill.
full() {
  local dir="$MEM_DIR/$1"
  if [ ! -f "$dir/full-done" ]; then
    "$BUILD/merkfix" refill "$dir/n16" "$dir/l16" "$dir/kvs" "$dir/n48" "$dir/l48" >/dev/null
    touch "$dir/full-done"
  fi
}

# ondisk NAME: a copy of the tree's files (and of its full-record files, once
# written) under DISK_DIR, for the cases that read them from the disk.
ondisk() {
  mkdir -p "$DISK_DIR/$1"
  local f
  for f in "$MEM_DIR/$1"/*; do
    [ -f "$DISK_DIR/$1/$(basename "$f")" ] || cp "$f" "$DISK_DIR/$1/"
  done
}

# verifyRow BUILD NAME LOG: one row of medians from the verify runs of BUILD
# kept in LOG; sets LAST_RATE to the median leaves per second.
verifyRow() {
  local build=$1 name=$2 log=$3
  local leaves wall total rss
  leaves=$(grep -m1 '^verify' "$log" | sed 's/^verify: листья \([0-9]*\).*/\1/')
  wall=$(grep '^TIME' "$log" | awk '{print $2}' | median)
  total=$(grep '^verify' "$log" | grep -o '[0-9]*\.[0-9][0-9]s' | sed 's/s$//' | median)
  rss=$(grep '^TIME' "$log" | awk '{print $3 / 1024}' | median)
  LAST_RATE=$(awk -v n="$leaves" -v t="$total" 'BEGIN {print (t > 0 ? n / t : 0)}')
  printf '%-22s %-9s %9s %8.2f %11.2f %7s %8.0f\n' "$name" "$(basename "$build")" "$leaves" \
    "$wall" "$(awk -v r="$LAST_RATE" 'BEGIN {print r / 1e6}')" "$total" "$rss"
}

echo "Each case: $RUNS rounds; in each round every build runs once, and for the random"
echo "trees so do the library one-message baseline (library digest, one message at a time, all"
echo "cores, the same message shapes) and the file work alone. Medians of the rounds."
for PIN in $PINS; do
if [ "$PIN" = all ]; then PINCMD=(); else PINCMD=(taskset -c "$PIN"); fi
echo
echo "== processors: $PIN"
if [[ " $MODES " == *" refill "* ]]; then
  echo
  printf '%-22s %-9s %9s %8s %11s %7s %7s %7s %7s %8s\n' tree build leaves "wall s" "M leaves/s" \
    "leaf s" "branch s" "flush s" "total s" "peak MiB"
  for n in $SIZES; do measure refill "random-$n" "$MEM_DIR" limit; done
  measure refill vine-1000000 "$MEM_DIR"
  measure refill keys16k-100000 "$MEM_DIR"
  echo
  echo "Outputs on disk ($DISK_DIR):"
  first=$(echo $SIZES | cut -d' ' -f1)
  measure refill "random-$first" "$DISK_DIR"
  rm -f "$DISK_DIR/n48" "$DISK_DIR/l48" "$MEM_DIR/n48" "$MEM_DIR/l48"
  echo
  echo "Inputs and outputs on disk ($DISK_DIR), the inputs out of the page cache before each run:"
  ondisk "random-$first"
  FROM=$DISK_DIR measure refill "random-$first" "$DISK_DIR"
  rm -f "$DISK_DIR/n48" "$DISK_DIR/l48"
fi
if [[ " $MODES " == *" verify "* ]]; then
  echo
  echo "verify, on the full-record files refill wrote (the files in the page cache):"
  printf '%-22s %-9s %9s %8s %11s %7s %8s\n' tree build leaves "wall s" "M leaves/s" "total s" \
    "peak MiB"
  for n in $SIZES; do
    full "random-$n"
    measure verify "random-$n" "$MEM_DIR" limit
  done
  for t in vine-1000000 keys16k-100000; do
    full "$t"
    measure verify "$t" "$MEM_DIR"
  done
  echo
  echo "verify, the files on disk ($DISK_DIR) and out of the page cache before each run:"
  first=$(echo $SIZES | cut -d' ' -f1)
  full "random-$first"
  ondisk "random-$first"
  FROM=$DISK_DIR measure verify "random-$first" "$DISK_DIR"
fi
done
