#!/usr/bin/env bash
# make uninstall: removes every file that the last install from a build put in
# place (the build's install_manifest.txt), then, in a staging folder
# (DESTDIR), every folder that this leaves empty up to the staging folder
# itself; outside one, only the package's own folder (share/doc/merkfix), so
# that no shared system folder such as /usr/local/bin goes.
#
# usage: tools/uninstall.sh MANIFEST [DESTDIR]
set -euo pipefail
manifest=${1:?usage: uninstall.sh MANIFEST [DESTDIR]}
destdir=${2:-}
if [ ! -f "$manifest" ]; then
  echo "uninstall: $manifest not found: nothing was installed from this build" >&2
  exit 1
fi
[ -z "$destdir" ] || destdir=$(realpath -m -- "$destdir")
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
done <"$manifest"
rm -f -- "$manifest"
