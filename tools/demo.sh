#!/usr/bin/env bash
# The demo: a sample tree of one million leaves, refilled, verified, stripped
# back and refilled again; both runs must give the same ROOT and the same files. Then
# two trees with ascending keys, one a changed copy of the other, and the
# diff of the two.
#   demo.sh <build dir with merkfix and gen_tree> <data dir>
set -euo pipefail
build=${1:-build/tool}
data=${2:-build/demo}
bin=$(realpath "$build/merkfix")
gen=$(realpath "$build/gen_tree")
mkdir -p "$data"
cd "$data"
echo "== the demo's files are in $(pwd)"

echo "== generating a random tree of 1000000 leaves (32-byte keys and values)"
"$gen" --leaves 1000000 --shape random --seed 42 nodes16 leaves16 kvs
ls -l nodes16 leaves16 kvs

echo "== refill"
"$bin" refill nodes16 leaves16 kvs nodes48 leaves48 | tee first.out

echo "== verify the full-record files that refill wrote"
"$bin" verify nodes48 leaves48 kvs

echo "== strip both outputs (whole files), then refill again"
"$bin" strip nodes48 again.nodes16
"$bin" strip leaves48 again.leaves16
"$bin" refill again.nodes16 again.leaves16 kvs again.nodes48 again.leaves48 | tee second.out

echo "== strip a range: leaves 10..12, to a file and to standard output"
"$bin" strip leaves48 range.leaves16 10 3
"$bin" strip leaves48 - 10 3 | od -An -tx1 | head -3

cmp nodes48 again.nodes48
cmp leaves48 again.leaves48
cmp nodes16 again.nodes16
cmp leaves16 again.leaves16
[ "$(grep ^ROOT first.out)" = "$(grep ^ROOT second.out)" ]
echo "== identical: the ROOT lines, the full-record files and the stripped files"
echo "== two trees of 1000000 ascending keys; the second a copy with 3 values or versions"
echo "   changed, 1 key removed and 1 inserted"
"$gen" --leaves 1000000 --ascending --seed 42 --full a.nodes48 a.leaves48 a.nodes16 a.leaves16 a.kvs
"$gen" --leaves 1000000 --ascending --seed 42 --changed 3 --removed 1 --inserted 1 \
  --full b.nodes48 b.leaves48 b.nodes16 b.leaves16 b.kvs
echo "== diff (status 1: the trees differ)"
status=0
"$bin" diff a.nodes48 a.leaves48 a.kvs b.nodes48 b.leaves48 b.kvs || status=$?
[ "$status" = 1 ]
echo "== the files are in $(pwd); the tool is $bin"
