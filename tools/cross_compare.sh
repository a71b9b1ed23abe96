#!/usr/bin/env bash
# Runs two builds of merkfix and gen_tree (say the native one and the aarch64
# one under qemu-user) on trees of every generator shape and compares every
# output byte for byte: the generated inputs, refill's output files and
# result lines, verify's lines on good and on damaged files, and strip's
# output to a file and of a range to standard output. Prints one line per
# tree and exits 1 on the first difference.
#
# usage: tools/cross_compare.sh BUILD_A BUILD_B [WORKDIR]
set -euo pipefail
a=${1:?usage: cross_compare.sh BUILD_A BUILD_B [WORKDIR]}
b=${2:?usage: cross_compare.sh BUILD_A BUILD_B [WORKDIR]}
work=${3:-$(mktemp -d)}
mkdir -p "$work/a" "$work/b"

trees=(
  "left vine|--leaves 257 --shape left"
  "right vine|--leaves 257 --shape right"
  "balanced|--leaves 100000 --shape balanced"
  "random|--leaves 200000 --shape random --seed 42"
  "random, shared entries and long values|--leaves 20000 --shape random --share 30 --value 0:3000 --seed 7"
  "random, keys 0..300|--leaves 20000 --shape random --key 0:300 --seed 9"
  "large versions|--leaves 3000 --shape balanced --version-max 4294967295"
  "one leaf|--leaves 1"
  "empty|--leaves 0"
)

# Runs "$@" and keeps its status and both streams in $out.{status,out,err}.
keep() {
  local out=$1
  shift
  set +e
  "$@" >"$out.out" 2>"$out.err"
  echo $? >"$out.status"
  set -e
}

fail=0
for t in "${trees[@]}"; do
  name=${t%%|*}
  read -r -a opts <<<"${t#*|}"
  for s in a b; do
    build=$a
    [ "$s" = b ] && build=$b
    d="$work/$s"
    rm -f "$d"/*
    "$build/gen_tree" "${opts[@]}" "$d/nodes16" "$d/leaves16" "$d/kvs" >/dev/null
    keep "$d/refill" "$build/merkfix" refill "$d/nodes16" "$d/leaves16" "$d/kvs" "$d/n48" "$d/l48"
    # The timing figures of the summary differ from run to run; the ROOT line
    # and the counts do not.
    sed -E -i 's/[0-9]+\.[0-9]+s/Ts/g' "$d/refill.out"
    keep "$d/verify" "$build/merkfix" verify "$d/n48" "$d/l48" "$d/kvs"
    sed -E -i 's/[0-9]+\.[0-9]+s/Ts/g' "$d/verify.out"
    keep "$d/strip" "$build/merkfix" strip "$d/l48" "$d/strip16"
    keep "$d/striprange" "$build/merkfix" strip "$d/n48" - 0 100
    if [ -s "$d/l48" ]; then
      # One leaf hash damaged: verify must name the same record on both.
      cp "$d/l48" "$d/bad.l48"
      printf '\xff' | dd of="$d/bad.l48" bs=1 seek=20 conv=notrunc status=none
      keep "$d/verifybad" "$build/merkfix" verify "$d/n48" "$d/bad.l48" "$d/kvs"
      sed -E -i 's/[0-9]+\.[0-9]+s/Ts/g' "$d/verifybad.out"
    fi
    # Messages name the files, whose folders differ.
    sed -i "s|$d/|DIR/|g" "$d"/*.out "$d"/*.err
  done
  differ=()
  for f in "$work/a"/*; do
    n=$(basename "$f")
    cmp -s "$f" "$work/b/$n" || differ+=("$n")
  done
  root=$(grep -o 'ROOT [0-9a-f]*' "$work/a/refill.out" || echo "no ROOT")
  files=$(ls "$work/a" | wc -l)
  if [ ${#differ[@]} -eq 0 ]; then
    echo "same: $name ($files files, $root)"
  else
    echo "DIFFERENT: $name: ${differ[*]}"
    fail=1
  fi
done
exit $fail
