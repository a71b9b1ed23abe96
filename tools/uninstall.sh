#!/usr/bin/env bash
# make install and make uninstall: what an install put in place, kept for each
# DESTDIR, and its removal.
#
#   tools/uninstall.sh --record MANIFEST [DESTDIR]
#     after an install: keeps the build's install_manifest.txt (MANIFEST) as
#     the record of what went under DESTDIR, beside it, one record a DESTDIR,
#     so that installs under several DESTDIRs can each be undone.
#   tools/uninstall.sh MANIFEST [DESTDIR]
#     removes every file that the last install under DESTDIR put in place (its
#     record, or MANIFEST itself where none was kept, as after a bare
#     cmake --install), then, in a staging folder (DESTDIR), every folder
#     that this leaves empty up to the staging folder itself; outside one,
#     only the package's own folder (share/doc/merkfix), so that no shared
#     system folder such as /usr/local/bin goes. The record goes with them.
set -euo pipefail
record=false
if [ "${1:-}" = --record ]; then
  record=true
  shift
fi
manifest=${1:?usage: uninstall.sh [--record] MANIFEST [DESTDIR]}
destdir=${2:-}
[ -z "$destdir" ] || destdir=$(realpath -m -- "$destdir")
# One record a DESTDIR, named by a digest of its absolute path.
key=$(printf '%s' "${destdir:-/}" | sha256sum | cut -c1-16)
kept="$(dirname -- "$manifest")/install_manifest.$key.txt"

if $record; then
  cp -- "$manifest" "$kept"
  exit 0
fi

if [ -f "$kept" ]; then
  list=$kept
elif [ -f "$manifest" ]; then
  list=$manifest
else
  echo "uninstall: nothing was installed from this build under ${destdir:-/}" >&2
  exit 1
fi
# The manifest names the files without DESTDIR, and its last line has no newline.
while IFS= read -r file || [ -n "$file" ]; do
  [ -n "$file" ] || continue
  file="$destdir$file"
  rm -f -- "$file"
  echo "-- Removed: $file"
  dir=$(realpath -m -- "$(dirname -- "$file")")
  if [ -n "$destdir" ]; then
    while [ "$dir" != "$destdir" ] && [ "$dir" != / ] && [ "${dir#"$destdir"/}" != "$dir" ] &&
      rmdir -- "$dir" 2>/dev/null; do
      dir=$(dirname -- "$dir")
    done
  elif [ "$(basename -- "$dir")" = merkfix ]; then
    rmdir -- "$dir" 2>/dev/null || true
  fi
done <"$list"
rm -f -- "$list"
