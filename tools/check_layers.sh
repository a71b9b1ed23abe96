#!/usr/bin/env bash
# The layer check: every quoted include of src/ must go from a folder to one it
# may depend on. Prints each include outside the table and fails if any.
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
[ "$bad" -eq 0 ] && echo "layer check: every include follows the table"
exit "$bad"
