#!/usr/bin/env bash
# Installs every Debian 12 package the build, the program and the tests need.
# Idempotent; run as root (or through sudo).
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config git python3 dpkg-dev
  # libraries
  nlohmann-json3-dev libssl-dev libstb-dev libglfw3-dev libgl-dev libx11-dev
  libfreetype-dev libayatana-appindicator3-dev libsystemd-dev
  # fonts, embedded at build time
  fonts-noto-cjk fonts-dejavu-core fonts-noto-core fonts-symbola
  python3-fonttools
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 procps
  xvfb libgl1-mesa-dri x11-utils libxtst-dev imagemagick dbus python3-dbus python3-gi
  python3-zeroconf nftables socat strace time bc
  # the fuzzers: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # packaging checks: the launcher, the metadata, the manual pages and the .deb
  desktop-file-utils appstream lintian groff-base man-db dpkg-dev file
  # the Windows build: the mingw-w64 cross compiler (posix threads), GoogleTest's sources,
  # Wine to run the result, zip for the package
  g++-mingw-w64-x86-64-posix googletest wine wine64 zip
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The GUI toolkit is built from Debian's own source package (32-bit characters), and the
# Windows build's GLFW and FreeType too.
bash "$(dirname "$0")/fetch-sources.sh"
