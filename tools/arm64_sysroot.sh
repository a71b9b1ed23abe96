#!/usr/bin/env bash
# Lays out the arm64 libraries that the cross build links with, in a folder
# of their own: the packages are fetched with apt-get download (through an
# apt state of their own, so this machine's package lists and dpkg database
# stay as they are) and unpacked with dpkg-deb -x. Nothing is installed:
# installing them through multiarch would upgrade this machine's own libc and
# OpenSSL to the versions the archive pairs with them.
#
# DIR/lib is a link to the cross compiler's C and C++ runtime (RUNTIME/lib),
# so that DIR is also the root that qemu-user runs the aarch64 programs in
# (QEMU_LD_PREFIX): an installed tool, which has no run path, finds the C
# runtime and libcrypto there as it would on an arm64 machine.
#
# usage: tools/arm64_sysroot.sh DIR [RUNTIME]
#   (DIR/usr/include, DIR/usr/lib/aarch64-linux-gnu, DIR/lib; RUNTIME: /usr/aarch64-linux-gnu)
set -euo pipefail
dir=${1:?usage: arm64_sysroot.sh DIR [RUNTIME]}
runtime=${2:-/usr/aarch64-linux-gnu}
packages=(libssl-dev libssl3 libgtest-dev libgmock-dev)

stamp="$dir/.packages"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then
  ln -sfn "$runtime/lib" "$dir/lib"
  exit 0
fi

state="$dir.apt"
rm -rf "$dir" "$state"
mkdir -p "$state/lists/partial" "$state/archives/partial" "$state/debs" "$dir"
: >"$state/status"
apt_opts=(-q -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64"
  -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
  -o "Dir::Cache=$state" -o "Dir::Cache::archives=$state/archives"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root" -o "Acquire::Languages=none")
apt-get "${apt_opts[@]}" update >"$state/update.log"
(cd "$state/debs" && apt-get "${apt_opts[@]}" download "${packages[@]/%/:arm64}")
for deb in "$state/debs"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
ln -sfn "$runtime/lib" "$dir/lib"
echo "${packages[*]}" >"$stamp"
ls "$state/debs"
