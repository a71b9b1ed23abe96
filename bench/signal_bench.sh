#!/usr/bin/env bash
# How soon refill, verify and diff answer a signal that ends them: for each
# mode, SIGNALS runs on a tree of LEAVES leaves, each sent SIGINT, SIGTERM or
# SIGHUP in turn at a random moment of its run, from MIN_MS on (before that
# the program is still being loaded) (bench/signal_timer.cc), the
# time from the signal to the ERROR line and to the end of the process, as
# median, 99th percentile and largest. The end includes removing the run's
# temporary files: refill's two outputs, whose removal on DIR's file system
# is measured apart and printed beside. Also counts the temporary files left
# behind (none expected). The trees are made once in DIR and kept.
#
# Environment (all optional):
#   BUILD    build directory with merkfix, gen_tree, signal_timer  (build/bench)
#   DIR      data directory                                     (build/signal-data)
#   LEAVES   leaves of the trees                                (40000000)
#   SIGNALS  signals per mode                                   (100)
#   MODES    the modes measured                                 ("refill verify diff")
#   SEED     seed of the moments                                (1)
#   MIN_MS   the earliest moment, in milliseconds after the start (10)
#   MAX_MS   the latest moment (the shorter of the second and third whole run)
set -euo pipefail
BUILD=${BUILD:-build/bench}
DIR=${DIR:-build/signal-data}
LEAVES=${LEAVES:-40000000}
SIGNALS=${SIGNALS:-100}
MODES=${MODES:-refill verify diff}
SEED=${SEED:-1}
MIN_MS=${MIN_MS:-10}
MAX_MS=${MAX_MS:-}
mkdir -p "$DIR"
echo "cpu:  $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) in the affinity set"
echo "dir:  $DIR on $(stat -f -c %T "$DIR"); load now: $(cut -d' ' -f1-3 /proc/loadavg)"

# Tree a (stripped and full) and tree b: the same leaves in another shape,
# so that diff merges every leaf.
a="$DIR/a-$LEAVES" b="$DIR/b-$LEAVES"
if [ ! -f "$a/done" ]; then
  mkdir -p "$a"
  "$BUILD/gen_tree" --leaves "$LEAVES" --ascending --full "$a/n48" "$a/l48" \
    "$a/n16" "$a/l16" "$a/kvs" > /dev/null
  touch "$a/done"
fi
if [[ " $MODES " == *" diff "* ]] && [ ! -f "$b/done" ]; then
  mkdir -p "$b"
  "$BUILD/gen_tree" --leaves "$LEAVES" --ascending --shape-seed 7 --full "$b/n48" "$b/l48" \
    "$b/n16" "$b/l16" "$b/kvs" > /dev/null
  rm -f "$b/n16" "$b/l16"
  touch "$b/done"
fi

now() { date +%s.%N; }
for mode in $MODES; do
  case "$mode" in
    refill) cmd=("$BUILD/merkfix" refill "$a/n16" "$a/l16" "$a/kvs" "$DIR/out.n48" "$DIR/out.l48") ;;
    verify) cmd=("$BUILD/merkfix" verify "$a/n48" "$a/l48" "$a/kvs") ;;
    diff) cmd=("$BUILD/merkfix" diff "$a/n48" "$a/l48" "$a/kvs" "$b/n48" "$b/l48" "$b/kvs") ;;
    *) echo "signal_bench: unknown mode $mode" >&2; exit 2 ;;
  esac
  # Whole runs first: the shorter of the second and third bounds the
  # moments of the signals (the first may still read the files from the disk).
  ms=""
  for i in 1 2 3; do
    t0=$(now)
    "${cmd[@]}" > /dev/null
    t1=$(now)
    this=$(echo "$t0 $t1" | awk '{printf "%.0f", ($2 - $1) * 1000}')
    if [ "$i" -gt 1 ] && { [ -z "$ms" ] || [ "$this" -lt "$ms" ]; }; then ms=$this; fi
    [ "$mode" = refill ] && [ "$i" -lt 3 ] && rm -f "$DIR/out.n48" "$DIR/out.l48"
  done
  extra=""
  if [ "$mode" = refill ]; then
    sync
    t2=$(now)
    rm -f "$DIR/out.n48" "$DIR/out.l48"
    t3=$(now)
    extra=$(echo "$t2 $t3" | awk '{printf "; removing its two outputs takes %.0f ms", ($2 - $1) * 1000}')
  fi
  echo "== $mode: a whole run takes $ms ms$extra"
  [ -n "$MAX_MS" ] && ms=$MAX_MS
  "$BUILD/signal_timer" "$SIGNALS" "$MIN_MS" "$ms" "$SEED" "${cmd[@]}" || true
  left=$(find "$DIR" -maxdepth 1 -name '.*.merkfix-*' | wc -l)
  echo "temporary files left: $left"
  rm -f "$DIR"/.*.merkfix-* "$DIR/out.n48" "$DIR/out.l48"
done
