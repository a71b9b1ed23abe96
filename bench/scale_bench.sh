#!/usr/bin/env bash
# Refill of a tree far larger than memory, on a disk file system: how many
# bytes cross the disk and how the wall time compares with the disk's floor.
# Generates the tree once, then, page cache dropped before each measurement:
#   1. the floor: the inputs read once (cat) plus the outputs' size written
#      once (dd ... conv=fdatasync);
#   2. refill under /usr/bin/time -v (file system inputs and outputs, in
#      512-byte units, the wall time and the CPU time), over absent outputs,
#      over the outputs of a first run, or both (OUTPUTS);
#   3. the floor again: the virtual disk's speed drifts, so the ratio uses the
#      mean of the two floors;
#   4. a sample of leaf and branch hashes checked by the generator's reference.
# Prints, for each run, read bytes / inputs, written bytes / outputs, wall /
# floor and the CPU seconds a leaf.
# Needs root (to drop the page cache) and about 2.2 times the tree's size free
# (about 45 GB for the default 2*10^8 leaves; 3 times, about 60 GB, when the
# outputs are present: the old ones stay until the new ones are renamed over them): the outputs and the floor's
# file are removed at the end, the generated tree is kept for the next run.
#
# Environment (all optional):
#   BUILD    build directory with merkfix and gen_tree     (build/release)
#   DIR      data directory, on a disk file system        (build/scale-data)
#   LEAVES   leaf count of the random tree                (200000000)
#   SAMPLE   leaves and branches checked                  (2000)
#   FLOOR    0 to skip the floor measurements (byte counts only)
#   OUTPUTS  what lies at the output paths when refill starts: absent (the
#            default), present (the outputs of a first, unmeasured run) or
#            both (the two runs, each measured)
set -euo pipefail
BUILD=${BUILD:-build/release}
DIR=${DIR:-build/scale-data}
LEAVES=${LEAVES:-200000000}
SAMPLE=${SAMPLE:-2000}
FLOOR=${FLOOR:-1}
OUTPUTS=${OUTPUTS:-absent}
mkdir -p "$DIR"

. "$(dirname "$0")/common.sh"
require_disk scale_bench "$DIR" "drop the page cache"

drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
now() { date +%s.%N; }
bytes() { stat -c %s "$@" | awk '{s += $1} END {printf "%.0f", s}'; }

echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores"
echo "memory: $(free -g | awk '/^Mem:/ {print $2}') GiB; disk: $DIR on $fs, $(df -h --output=avail "$DIR" | tail -1 | tr -d ' ') free"
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg)"

tree="$DIR/tree-$LEAVES"
if [ ! -f "$tree/done" ]; then
  mkdir -p "$tree"
  echo "generating $LEAVES leaves in $tree ..."
  "$BUILD/gen_tree" --leaves "$LEAVES" "$tree/n16" "$tree/l16" "$tree/kvs"
  touch "$tree/done"
fi
inputs=("$tree/n16" "$tree/l16" "$tree/kvs")
inBytes=$(bytes "${inputs[@]}")
outBytes=$(( (inBytes - $(bytes "$tree/kvs")) * 3 ))  # 48-byte records for 16-byte ones
echo "inputs: $inBytes bytes; outputs: $outBytes bytes"

# floor: seconds to read the inputs once and write the outputs' size once.
floor() {
  local t0 t1 t2
  if [ "$FLOOR" = 0 ]; then echo "0 0"; return; fi
  drop
  t0=$(now)
  cat "${inputs[@]}" > /dev/null
  t1=$(now)
  dd if=/dev/zero of="$DIR/floor.tmp" bs=16M count=$(( (outBytes + (16 << 20) - 1) >> 24 )) \
    conv=fdatasync status=none
  t2=$(now)
  rm -f "$DIR/floor.tmp"
  echo "$t0 $t1 $t2" | awk '{printf "%.2f %.2f", $2 - $1, $3 - $2}'
}

# refillRun LABEL: one refill under /usr/bin/time -v, page cache dropped first,
# over whatever lies at the output paths; its figures go to $DIR/time-LABEL.txt.
refillRun() {
  drop
  /usr/bin/time -v -o "$DIR/time-$1.txt" "$BUILD/merkfix" refill "${inputs[@]}" "$DIR/n48" "$DIR/l48" \
    | tee "$DIR/refill-$1.txt"
}

read -r readA writeA <<< "$(floor)"
echo "floor before: read $readA s + write $writeA s"

rm -f "$DIR/n48" "$DIR/l48"
runs=()
case "$OUTPUTS" in
  absent) refillRun absent; runs=(absent) ;;
  present | both)
    # The first run makes the outputs that the second one replaces; it is
    # measured only when both are asked for.
    refillRun absent
    [ "$OUTPUTS" = both ] && runs=(absent)
    refillRun present; runs+=(present) ;;
  *) echo "scale_bench: OUTPUTS is absent, present or both, not $OUTPUTS" >&2; exit 2 ;;
esac
read -r readB writeB <<< "$(floor)"
echo "floor after:  read $readB s + write $writeB s"

echo "checking $SAMPLE leaves and branches ..."
"$BUILD/gen_tree" --check "$SAMPLE" "${inputs[@]}" "$DIR/n48" "$DIR/l48"
rm -f "$DIR/n48" "$DIR/l48"

for run in "${runs[@]}"; do
  t="$DIR/time-$run.txt"
  fsIn=$(awk -F: '/File system inputs/ {print $2}' "$t")
  fsOut=$(awk -F: '/File system outputs/ {print $2}' "$t")
  wall=$(awk '/Elapsed \(wall clock\)/ {n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$t")
  user=$(awk -F: '/User time/ {print $2}' "$t")
  sys=$(awk -F: '/System time/ {print $2}' "$t")
  rss=$(awk -F: '/Maximum resident/ {print $2}' "$t")
  echo "== outputs $run before the run"
  awk -v i="$fsIn" -v o="$fsOut" -v ib="$inBytes" -v ob="$outBytes" -v w="$wall" -v u="$user" \
      -v sy="$sys" -v n="$LEAVES" -v f="$readA $writeA $readB $writeB" -v rss="$rss" 'BEGIN {
    split(f, x, " "); fl = (x[1] + x[2] + x[3] + x[4]) / 2
    printf "read:    %.1f GB = %.2fx the inputs (target <= 1.10)\n", i * 512 / 1e9, i * 512 / ib
    printf "written: %.1f GB = %.2fx the outputs (target <= 1.10)\n", o * 512 / 1e9, o * 512 / ob
    if (fl > 0) printf "wall:    %.1f s = %.2fx the floor of %.1f s (target <= 1.25)\n", w, w / fl, fl
    else printf "wall:    %.1f s (floor not measured)\n", w
    printf "cpu:     %.1f s user + %.1f s system = %.0f ns a leaf\n", u, sy, (u + sy) * 1e9 / n
    printf "peak resident: %.0f MiB\n", rss / 1024
  }'
done
