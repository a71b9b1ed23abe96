#!/usr/bin/env bash
# Lays out the arm64 libraries that the cross build links with, in a folder
# of their own: the packages are fetched with apt-get download (through an
# apt state of their own, so this machine's package lists and dpkg database
# stay as they are) and unpacked with dpkg-deb -x. Nothing is installed:
# installing them through multiarch would upgrade this machine's own libc and
# OpenSSL to the versions the archive pairs with them.
#
# usage: tools/arm64_sysroot.sh DIR   (DIR/usr/include, DIR/usr/lib/aarch64-linux-gnu)
set -euo pipefail
dir=${1:?usage: arm64_sysroot.sh DIR}
packages=(libssl-dev libssl3 libgtest-dev libgmock-dev)

stamp="$dir/.packages"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then exit 0; fi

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
echo "${packages[*]}" >"$stamp"
ls "$state/debs"
