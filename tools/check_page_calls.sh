#!/usr/bin/env bash
# The page check: every call that maps, advises, reserves, writes back or
# hands back pages, and every setting of the heap, is made by src/io, which
# owns those decisions (io/page_plan.h); the rest of src/ asks io's cursors
# and calls. Prints each such call or flag outside src/io and fails if any.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}/src"

calls='mmap|mmap64|munmap|mremap|madvise|posix_madvise|mincore|mlock|munlock|msync|fallocate'
calls+='|posix_fallocate|posix_fadvise|readahead|sync_file_range|fdatasync|mallopt|malloc_trim'
flags='MADV_[A-Z_]+|POSIX_FADV_[A-Z_]+|FALLOC_FL_[A-Z_]+|MAP_(SHARED|PRIVATE|POPULATE|FIXED)'
flags+='|M_(ARENA_MAX|TOP_PAD|TRIM_THRESHOLD|MMAP_THRESHOLD)'
found=$(grep -rnE --include='*.h' --include='*.cc' \
  "(^|[^A-Za-z0-9_.>])(::)?($calls)[[:space:]]*\(|\b($flags)\b" . |
  grep -v '^\./io/' | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
if [ -n "$found" ]; then
  echo "page check: these belong to src/io (io/page_plan.h owns every such decision):"
  echo "$found"
  exit 1
fi
echo "page check: every page, advice, reservation and heap call is made by src/io"
