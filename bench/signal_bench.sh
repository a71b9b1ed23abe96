#!/usr/bin/env bash
# How soon refill, verify and diff answer a signal that ends them: for each
# mode, SIGNALS runs on a tree of LEAVES leaves, each sent SIGINT, SIGTERM or
# SIGHUP in turn at a random moment of its run, from MIN_MS on (before that
# the program is still being loaded) (bench/signal_timer.cc), the
# time from the signal to the ERROR line and to the end of the process, as
# median, 99th percentile and largest. The end includes removing the run's
# temporary files: refill's two outputs, whose removal on DIR's file system
# is measured apart and printed beside. Also counts the temporary files left
# behind (none expected). For the three slowest answers of each mode it
# prints the signal's moment and what the process was doing until the ERROR
# line and the end (the system call of each thread and the kernel function it
# waited in); LOGS gets every signal's line, a file a mode. The summary of a
# whole run (its phases' times) places the moments. The trees are made once
# in DIR and kept.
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
#   LOGS     directory of the logs of every signal                  (DIR)
set -euo pipefail
BUILD=${BUILD:-build/bench}
DIR=${DIR:-build/signal-data}
LEAVES=${LEAVES:-40000000}
SIGNALS=${SIGNALS:-100}
MODES=${MODES:-refill verify diff}
SEED=${SEED:-1}
MIN_MS=${MIN_MS:-10}
MAX_MS=${MAX_MS:-}
LOGS=${LOGS:-$DIR}
mkdir -p "$DIR" "$LOGS"
echo "cpu:  $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) in the affinity set"
echo "dir:  $DIR on $(stat -f -c %T "$DIR"); load now: $(cut -d' ' -f1-3 /proc/loadavg)"

# Tree a (stripped for refill, full for verify and diff) and tree b: the
# same leaves in another shape, so that diff merges every leaf. Only the
# files the modes read are kept: on a memory file system the others would
# take the room of refill's outputs. b's kvs file is a's (the same leaves).
a="$DIR/a-$LEAVES" b="$DIR/b-$LEAVES"
has() { [[ " $MODES " == *" $1 "* ]]; }
if { has refill && [ ! -f "$a/n16" ]; } || { { has verify || has diff; } && [ ! -f "$a/n48" ]; } ||
  [ ! -f "$a/kvs" ]; then
  mkdir -p "$a"
  "$BUILD/gen_tree" --leaves "$LEAVES" --ascending --full "$a/n48" "$a/l48" \
    "$a/n16" "$a/l16" "$a/kvs" > /dev/null
fi
has refill || rm -f "$a/n16" "$a/l16"
has verify || has diff || rm -f "$a/n48" "$a/l48"
if has diff && [ ! -f "$b/n48" ]; then
  mkdir -p "$b"
  "$BUILD/gen_tree" --leaves "$LEAVES" --ascending --shape-seed 7 --full "$b/n48" "$b/l48" \
    "$b/n16" "$b/l16" "$b/kvs" > /dev/null
  rm -f "$b/n16" "$b/l16"
  cmp -s "$a/kvs" "$b/kvs" && rm -f "$b/kvs" && ln -s "$a/kvs" "$b/kvs"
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
    summary=$("${cmd[@]}")
    summary=${summary%%$'\n'*}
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
  echo "summary of the last: $summary"
  [ -n "$MAX_MS" ] && ms=$MAX_MS
  "$BUILD/signal_timer" "$SIGNALS" "$MIN_MS" "$ms" "$SEED" "$LOGS/signals-$mode.log" "${cmd[@]}" \
    || true
  echo "every signal: $LOGS/signals-$mode.log"
  left=$(find "$DIR" -maxdepth 1 -name '.*.merkfix-*' | wc -l)
  echo "temporary files left: $left"
  rm -f "$DIR"/.*.merkfix-* "$DIR/out.n48" "$DIR/out.l48"
done
