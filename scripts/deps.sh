#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, when any is missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-image-formats-plugins libgl-dev
  libgtest-dev googletest
  clang libfuzzer-14-dev lld ccache
  dosfstools mtools ntfs-3g fdisk gdisk qemu-utils zip unzip xz-utils e2fsprogs
  exfatprogs exfat-fuse fuse3
  imagemagick sqlite3 testdisk
  zlib1g-dev libzstd-dev libdeflate-dev libbz2-dev bzip2 liblzma-dev
  fonts-dejavu-core xvfb xauth
  nbdkit libnbd-bin gddrescue sleuthkit libjpeg62-turbo-dev libjpeg-turbo-progs
  lame flac vorbis-tools opus-tools p7zip-full ffmpeg
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Run as root or install sudo: missing ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
