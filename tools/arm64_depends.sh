#!/usr/bin/env bash
# make package-arm64: prints the arm64 package's Depends field, which is the
# native package's. dpkg-shlibdeps reads the versions from the dpkg database,
# which holds no arm64 library on the build machine, so the cross package
# takes what it gave the native one from the same sources. That holds only
# while both binaries need the same libraries and the aarch64 one no symbol
# version beyond the native one's, which is checked first: the C library's
# versions start at another base on each processor (2.2.5 on x86-64, 2.17 on
# aarch64), so only its highest is compared.
#
# usage: tools/arm64_depends.sh NATIVE_DEB NATIVE_BINARY AARCH64_BINARY
set -euo pipefail
deb=${1:?usage: arm64_depends.sh NATIVE_DEB NATIVE_BINARY AARCH64_BINARY}
native=${2:?usage: arm64_depends.sh NATIVE_DEB NATIVE_BINARY AARCH64_BINARY}
cross=${3:?usage: arm64_depends.sh NATIVE_DEB NATIVE_BINARY AARCH64_BINARY}

needed() { "$1" -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort; }
versions() { "$1" -T "$2" | grep -oE '\((GLIBC|GLIBCXX|CXXABI|GCC|OPENSSL)_[0-9.]+\)' | tr -d '()' | sort -uV; }

fail() {
  echo "arm64_depends: $*: the native package's dependencies do not hold for arm64" >&2
  exit 1
}
[ "$(needed readelf "$native")" = "$(needed aarch64-linux-gnu-readelf "$cross")" ] ||
  fail "the two binaries need different libraries"
nv=$(versions objdump "$native")
cv=$(versions aarch64-linux-gnu-objdump "$cross")
extra=$(comm -13 <(grep -v '^GLIBC_' <<<"$nv" | sort) <(grep -v '^GLIBC_' <<<"$cv" | sort))
[ -z "$extra" ] || fail "$cross needs $(echo $extra)"
top() { grep '^GLIBC_' <<<"$1" | sort -V | tail -n 1; }
[ "$(printf '%s\n%s\n' "$(top "$cv")" "$(top "$nv")" | sort -V | tail -n 1)" = "$(top "$nv")" ] ||
  fail "$cross needs $(top "$cv")"
dpkg-deb -f "$deb" Depends
