#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into tests/fixtures/fuzz/<target>
# in the encodings of fuzz/fuzz_input.h: tiny trees of every shape from
# gen_tree for refill, the committed protobuf fixtures and hand-made messages
# for proto, command lines over small record files for cli, and pairs of tiny
# trees with ascending keys for diff. Findings are
# added to the same directories by hand (crash-*, minimised). Seeds are
# committed, so run this again only after changing an encoding.
#
#   bash fuzz/make_corpus.sh build/release/gen_tree
set -euo pipefail
gen=${1:?usage: make_corpus.sh <gen_tree>}
here=$(cd "$(dirname "$0")/.." && pwd)
out=$here/tests/fixtures/fuzz
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out/proto" "$out/refill" "$out/cli" "$out/diff"

# Writes $1 as the bytes of the escaped text $2 (printf %b escapes: \xNN).
bytes() { printf '%b' "$2" >"$1"; }
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8)); }

# refill: header (nodes length, leaves length, output paths), then the files.
tree() { # name paths gen_tree-options...
  local name=$1 paths=$2
  shift 2
  "$gen" "$@" --key 0:6 --value 0:12 "$tmp/n" "$tmp/l" "$tmp/k" >/dev/null
  local n l
  n=$(stat -c%s "$tmp/n")
  l=$(stat -c%s "$tmp/l")
  bytes "$out/refill/$name" "$(le16 "$n")$(le16 "$l")\\x$(printf %02x "$paths")"
  cat "$tmp/n" "$tmp/l" "$tmp/k" >>"$out/refill/$name"
}
tree empty 0 --leaves 0
tree one-leaf 0 --leaves 1
tree two-leaves 0 --leaves 2
tree three-left 0 --leaves 3 --shape left
tree three-right 0 --leaves 3 --shape right
tree balanced-5 0 --leaves 5 --shape balanced
tree balanced-8 0 --leaves 8 --shape balanced
tree balanced-16 0 --leaves 16 --shape balanced --seed 3
tree random-9 0 --leaves 9 --shape random --seed 2
tree random-24 0 --leaves 24 --shape random --seed 4 --share 30
tree left-7 0 --leaves 7 --shape left
tree right-7 0 --leaves 7 --shape right
tree right-20 0 --leaves 20 --shape right --seed 5
# Full-record trees in place of the stripped files: refill refuses them, and
# verify, which reads the same bytes, starts from trees whose hashes match.
fulltree() { # name gen_tree-options...
  local name=$1
  shift
  "$gen" "$@" --key 0:6 --value 0:12 --full "$tmp/n48" "$tmp/l48" "$tmp/n" "$tmp/l" "$tmp/k" >/dev/null
  local n l
  n=$(stat -c%s "$tmp/n48")
  l=$(stat -c%s "$tmp/l48")
  bytes "$out/refill/$name" "$(le16 "$n")$(le16 "$l")\\x00"
  cat "$tmp/n48" "$tmp/l48" "$tmp/k" >>"$out/refill/$name"
}
fulltree full-one-leaf --leaves 1
fulltree full-balanced-5 --leaves 5 --shape balanced
fulltree full-random-9 --leaves 9 --shape random --seed 2 --share 30
fulltree full-right-6 --leaves 6 --shape right
# The other output paths: an input, the same path twice, a link to kvs, a
# directory, a missing directory.
tree out-is-kvs 6 --leaves 4 --shape balanced
tree outs-same-path 32 --leaves 4 --shape random
tree out-link-to-kvs 40 --leaves 4 --shape left
tree out-is-dir 48 --leaves 4 --shape right
tree out-missing-dir 7 --leaves 4 --shape balanced

# proto: the encoder-written fixtures, and messages at the walker's edges.
for f in snap1 snap2; do
  cp "$here/tests/fixtures/proto/$f/__metadata" "$out/proto/$f"
done
for f in seg_bare seg_empty seg_mixed seg_three; do
  cp "$here/tests/fixtures/proto/$f" "$out/proto/$f"
done
bytes "$out/proto/empty" ''
bytes "$out/proto/varint-max" '\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01'
bytes "$out/proto/fixed-fields" '\x0d\x01\x02\x03\x04\x09\x01\x02\x03\x04\x05\x06\x07\x08\x08\x01'
bytes "$out/proto/tree-entries" '\x0a\x0f\x08\x07\x12\x0b\x0a\x01\x61\x12\x03\x12\x01\xff\x12\x00\x12\x00'
bytes "$out/proto/long-tag" '\x88\x80\x80\x80\x80\x01\x2a\x88\x00\x2a'
bytes "$out/proto/records" '\x02\x08\x07\x02\x08\x08\x00\x04\x08\x01\x08\x05'

# cli: words separated by byte 0, then byte FF, then the file "f".
"$gen" --leaves 3 --key 0:6 --value 0:12 --full "$tmp/n48" "$tmp/l48" "$tmp/n" "$tmp/l" "$tmp/k" >/dev/null
cli() { # name words file
  bytes "$out/cli/$1" "$2\\xff"
  cat "$3" >>"$out/cli/$1"
}
head -c 49 "$tmp/l48" >"$tmp/odd"
: >"$tmp/none"
cli strip-whole 'strip\x00f\x00out' "$tmp/l48"
cli strip-stdout 'strip\x00f\x00-' "$tmp/n48"
cli strip-range 'strip\x00f\x00out\x001\x002' "$tmp/l48"
cli strip-end-range 'strip\x00f\x00out\x003\x000' "$tmp/l48"
cli strip-negative-count 'strip\x00f\x00-\x002\x00-1' "$tmp/l48"
cli strip-negative-first 'strip\x00f\x00out\x00-1\x007' "$tmp/l48"
cli strip-huge-count 'strip\x00f\x00out\x001\x009223372036854775807' "$tmp/l48"
cli strip-five-operands 'strip\x00f\x00out\x001\x002\x003' "$tmp/l48"
cli strip-bad-number 'strip\x00f\x00out\x00x\x005' "$tmp/l48"
cli strip-out-of-range 'strip\x00f\x00out\x001\x0099999999999999999999' "$tmp/l48"
cli strip-odd-size 'strip\x00f\x00out' "$tmp/odd"
cli strip-empty 'strip\x00f\x00out' "$tmp/none"
cli strip-onto-itself 'strip\x00f\x00f' "$tmp/l48"
cli strip-onto-link 'strip\x00f\x00l' "$tmp/l48"
cli strip-from-link 'strip\x00l\x00d/out' "$tmp/l48"
cli strip-dir-source 'strip\x00d\x00out' "$tmp/l48"
cli strip-dir-dest 'strip\x00f\x00d' "$tmp/l48"
cli strip-missing-dir 'strip\x00f\x00none/out' "$tmp/l48"
cli no-words '' "$tmp/none"
cli empty-mode '\x00' "$tmp/none"
cli unknown-mode 'Strip\x00f\x00out' "$tmp/l48"
cli strip-too-few 'strip\x00f' "$tmp/l48"
cli refill-self 'refill\x00f\x00f\x00f\x00o1\x00o2' "$tmp/l48"
cli refill-too-few 'refill\x00f\x00f\x00f\x00o1' "$tmp/l48"
cli verify-self 'verify\x00f\x00f\x00f' "$tmp/l48"
cli verify-too-few 'verify\x00f\x00l' "$tmp/l48"
cli roots-dir 'roots\x00d' "$tmp/none"
cli walver-file 'walver\x00f' "$out/proto/records"

# diff: header (five 16-bit lengths), then the six files of two trees.
full() { # prefix gen_tree-options...
  local p=$1
  shift
  "$gen" "$@" --ascending --key 8:10 --value 0:4 --full "$tmp/$p.n48" "$tmp/$p.l48" \
    "$tmp/$p.n" "$tmp/$p.l" "$tmp/$p.k" >/dev/null
}
pair() { # name (the trees are in $tmp/a.* and $tmp/b.*)
  local f h=''
  for f in a.n48 a.l48 a.k b.n48 b.l48; do h+=$(le16 "$(stat -c%s "$tmp/$f")"); done
  bytes "$out/diff/$1" "$h"
  cat "$tmp/a.n48" "$tmp/a.l48" "$tmp/a.k" "$tmp/b.n48" "$tmp/b.l48" "$tmp/b.k" >>"$out/diff/$1"
}
full a --leaves 10 --shape balanced && full b --leaves 10 --shape balanced --changed 2
pair changed-same-shape
full a --leaves 9 --seed 3 && full b --leaves 9 --seed 3 --removed 2 --inserted 2
pair removed-inserted
full a --leaves 8 --shape left && full b --leaves 8 --shape right
pair same-leaves-other-shape
full a --leaves 0 && full b --leaves 5
pair first-empty
full a --leaves 1 && full b --leaves 1 --changed 1
pair one-leaf-changed
full a --leaves 6 --seed 1 && full b --leaves 7 --seed 2
pair disjoint-keys
full a --leaves 8 --seed 4 && full b --leaves 8 --seed 4
pair identical
