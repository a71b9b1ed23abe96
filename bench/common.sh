# What the whole-process benchmarks share, sourced by each script: the
# machine they ran on, a warning for builds whose figures mean little, the
# checks of what a disk benchmark needs, and the median of the figures on
# standard input.

# print_environment BUILD...: the processor, the processors the run may use,
# the load, the kernels' instruction sets, and each build's type.
print_environment() {
  echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "cores:  $(nproc) in the affinity set; load now: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "flags:  $(grep -m1 flags /proc/cpuinfo | tr ' ' '\n' | grep -E '^(sha_ni|avx2|avx512f|avx512bw|avx512vl)$' | tr '\n' ' ')"
  local b type libonly
  for b in "$@"; do
    type=$(grep -m1 '^CMAKE_BUILD_TYPE:' "$b/CMakeCache.txt" | cut -d= -f2)
    libonly=$(grep -m1 '^MERKFIX_LIB_SHA_ONLY:' "$b/CMakeCache.txt" | cut -d= -f2)
    echo "build:  $b ($type, library-only hashing: $libonly)"
    [ "$type" = Release ] || echo "WARNING: $b is not a Release build; its figures mean little"
  done
  echo
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# require_disk NAME DIR WHY: exits with status 2 unless DIR is on a disk file
# system and the script runs as root (WHY says what root is needed for).
require_disk() {
  local name=$1 dir=$2 why=$3 fs
  fs=$(stat -f -c %T "$dir")
  case "$fs" in
    tmpfs | ramfs) echo "$name: $dir is on $fs, a memory file system; use a disk (DIR=...)" >&2; exit 2 ;;
  esac
  [ "$(id -u)" -eq 0 ] || { echo "$name: needs root to $why" >&2; exit 2; }
}
