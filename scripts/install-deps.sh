#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build and the tests need and this machine lacks.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686 icoutils
  wine wine32:i386
  hfsutils mame-tools macutils
  qemu-user g++-s390x-linux-gnu g++-arm-linux-gnueabihf
  exfat-fuse exfatprogs ntfs-3g fuse3 libfuse3-dev pkg-config lintian rpm rpmlint cpio bzip2
  strace valgrind hyperfine time acl
  mandoc man-db dpkg-dev file util-linux python3
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: must run as root to install packages" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
case " ${missing[*]} " in
  *":i386 "*)
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    ;;
esac
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
