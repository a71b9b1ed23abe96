#!/usr/bin/env bash
# refill of a tree larger than the memory it may use, without a small
# machine: each run is made inside a memory cgroup (v1) whose limit the plan
# reads (io/cpus.cc), so that the tree's files are several times what the run
# may keep in the page cache. The files live on a disk file system: pages of
# a memory file system would be charged to the cgroup and could not leave it.
# The inputs are dropped from the page cache (POSIX_FADV_DONTNEED) before each
# run; nothing else on the machine is disturbed.
#
# Every build in BUILDS runs once a round, the builds taking turns at going
# first, on each processor set of PINS in turn. Prints, for each processor
# set and build, the medians of the wall and CPU time, of the bytes read over
# the inputs' size and written over the outputs' size (the process's own
# block I/O), and for each build after the first the median of its
# round-by-round ratio to the first build's wall and CPU time (set a build
# without a mechanism after the build with it: above 1 the mechanism pays).
#
# Needs root (to make the cgroup) and about 1.5 times the tree's size free on
# DIR's disk.
#
# Environment (all optional):
#   BUILDS   build directories with merkfix                 (build/release)
#   GEN      build directory with gen_tree                  (the first of BUILDS)
#   DIR      data directory, on a disk file system          (build/cgroup-data)
#   LEAVES   leaf count of the random tree                  (40000000)
#   LIMIT    the cgroup's memory limit, bytes               (1073741824)
#   RUNS     rounds                                         (5)
#   PINS     processor sets, in turn (all: the whole set)   ("8,9 all")
set -euo pipefail
BUILDS=(${BUILDS:-build/release})
GEN=${GEN:-${BUILDS[0]}}
DIR=${DIR:-build/cgroup-data}
LEAVES=${LEAVES:-40000000}
LIMIT=${LIMIT:-1073741824}
RUNS=${RUNS:-5}
PINS=${PINS:-8,9 all}
mkdir -p "$DIR"

. "$(dirname "$0")/common.sh"
require_disk cgroup_bench "$DIR" "make a memory cgroup"
root=/sys/fs/cgroup/memory
[ -d "$root" ] || { echo "cgroup_bench: no memory cgroup hierarchy (v1) at $root" >&2; exit 2; }

print_environment "${BUILDS[@]}"

cg="$root/merkfix-bench-$$"
mkdir "$cg"
echo "$LIMIT" >"$cg/memory.limit_in_bytes"
logs=()
cleanup() {
  rm -f "$DIR/n48" "$DIR/l48" "${logs[@]}"
  rmdir "$cg" 2>/dev/null || true
}
trap cleanup EXIT

tree="$DIR/tree-$LEAVES"
if [ ! -f "$tree/done" ]; then
  mkdir -p "$tree"
  "$GEN/gen_tree" --leaves "$LEAVES" --seed 1 "$tree/n16" "$tree/l16" "$tree/kvs"
  touch "$tree/done"
fi
inputs=("$tree/n16" "$tree/l16" "$tree/kvs")
inBytes=$(stat -c %s "${inputs[@]}" | awk '{s += $1} END {printf "%.0f", s}')
outBytes=$(((inBytes - $(stat -c %s "$tree/kvs")) * 3))  # 48-byte records for 16-byte ones
echo "tree:   $LEAVES leaves, inputs $inBytes bytes, outputs $outBytes bytes; cgroup limit $LIMIT bytes"

# run BUILD PIN LOG: one refill in the cgroup, the inputs out of the page
# cache first; appends "wall cpu read/inputs written/outputs" to LOG.
run() {
  local pin=() t
  [ "$2" = all ] || pin=(taskset -c "$2")
  rm -f "$DIR/n48" "$DIR/l48"
  sync
  for f in "${inputs[@]}"; do dd if="$f" iflag=nocache count=0 status=none; done
  t=$(mktemp)
  # The shell joins the cgroup, then becomes the timed run.
  bash -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' _ "$cg" \
    /usr/bin/time -f '%e %U %S %I %O' -o "$t" "${pin[@]}" "$1/merkfix" refill "${inputs[@]}" \
    "$DIR/n48" "$DIR/l48" >/dev/null
  awk -v ib="$inBytes" -v ob="$outBytes" '{printf "%s %.3f %.4f %.4f\n", $1, $2 + $3, $4 * 512 / ib, $5 * 512 / ob}' \
    "$t" >>"$3"
  rm -f "$t"
}

for pin in $PINS; do
  logs=()
  for b in "${BUILDS[@]}"; do logs+=("$(mktemp)"); done
  for round in $(seq "$RUNS"); do
    order=("${!BUILDS[@]}")
    if ((round % 2 == 0)); then order=($(printf '%s\n' "${order[@]}" | tac)); fi
    for i in "${order[@]}"; do run "${BUILDS[$i]}" "$pin" "${logs[$i]}"; done
  done
  echo
  echo "== processors: $pin ($RUNS rounds, medians)"
  printf '%-28s %8s %8s %9s %9s %12s %12s\n' build "wall s" "cpu s" "read/in" "wrote/out" \
    "wall / 1st" "cpu / 1st"
  for i in "${!BUILDS[@]}"; do
    col() { awk -v k="$1" '{print $k}' "${logs[$i]}" | median; }
    ratio() { paste "${logs[$i]}" "${logs[0]}" | awk -v k="$1" '{print $k / $(k + 4)}' | median; }
    printf '%-28s %8s %8s %9s %9s %12.3f %12.3f\n' "${BUILDS[$i]}" "$(col 1)" "$(col 2)" "$(col 3)" \
      "$(col 4)" "$(ratio 1)" "$(ratio 2)"
  done
  rm -f "${logs[@]}"
done
