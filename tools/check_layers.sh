#!/usr/bin/env bash
# The layer check: every quoted include of src/ must go from a folder to one it
# may depend on; no units (a header and its source, src/<folder>/<name>.h and
# .cc) include each other in a cycle; and below the modes only die's own unit
# includes die.h, so that no layer but src/app ends the run (the others
# return their errors). Prints each fault and fails if any.
#   base  -> (nothing)
#   hash  -> base
#   io    -> base
#   proto -> base
#   tree  -> base, hash, io
#   app   -> every folder
set -euo pipefail
cd "${1:-$(dirname "$0")/..}/src"

declare -A allowed=(
  [base]="base"
  [hash]="base hash"
  [io]="base io"
  [proto]="base proto"
  [tree]="base hash io tree"
  [app]="base hash io proto tree app"
)

bad=0
for file in */*.h */*.cc; do
  from=${file%%/*}
  if [ -z "${allowed[$from]+x}" ]; then
    echo "layer check: $file lies in a folder outside the table"
    bad=1
    continue
  fi
  while IFS= read -r target; do
    to=${target%%/*}
    if [ "$to" = "$target" ] || [ ! -e "$target" ]; then
      echo "layer check: $file includes \"$target\", which is not a file of src/ named with its folder"
      bad=1
    elif [[ " ${allowed[$from]} " != *" $to "* ]]; then
      echo "layer check: $file includes \"$target\": $from may not depend on $to"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done
# Below the modes, die.h is included by die's own unit alone.
for file in */*.h */*.cc; do
  case "$file" in app/* | base/die.h | base/die.cc) continue ;; esac
  if grep -q '^[[:space:]]*#[[:space:]]*include[[:space:]]*"base/die.h"' "$file"; then
    echo "layer check: $file includes \"base/die.h\": only the modes end the run"
    bad=1
  fi
done

# The units' includes as edges, one "from to" pair a line, for tsort, which
# names the units of a cycle when there is one.
edges=$(for file in */*.h */*.cc; do
  from=${file%.*}
  echo "$from $from"
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" |
    while IFS= read -r target; do
      to=${target%.*}
      [ "$to" != "$from" ] && echo "$from $to"
    done
done)
if ! loops=$(tsort <<<"$edges" 2>&1 >/dev/null) || [ -n "$loops" ]; then
  echo "layer check: units include each other in a cycle:"
  sed 's/^tsort: /  /' <<<"$loops"
  bad=1
fi

[ "$bad" -eq 0 ] && echo "layer check: every include follows the table, in no cycle"
exit "$bad"
