#!/usr/bin/env bash
# Fetches the Debian 12 source packages the project builds itself (the GUI toolkit with
# 32-bit characters, and the Windows build's GLFW, FreeType and OpenSSL) into third_party/src.
# The system's apt configuration is untouched: a private sources list, lists and cache.
# Idempotent; needs dpkg-dev (installed by install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/third_party
dest=$root/src
state=$root/apt
packages=(imgui glfw3 freetype openssl)

have_all=1
for p in "${packages[@]}"; do
  [ -f "$dest/.$p.done" ] || have_all=0
done
((have_all)) && exit 0

mirror=$(grep -hoE '^(URIs:|deb) +https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list \
  /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
  grep -oE 'https?://[^ ]+' | grep -v security | head -1 || true)
mirror=${mirror:-http://deb.debian.org/debian}

mkdir -p "$dest" "$state/lists/partial" "$state/cache/archives/partial" "$state/parts"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" \
  >"$state/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/parts"
  -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -q)
apt-get "${apt_opts[@]}" update
cd "$dest"
for p in "${packages[@]}"; do
  [ -f ".$p.done" ] && continue
  apt-get "${apt_opts[@]}" source "$p"
  touch ".$p.done"
done
