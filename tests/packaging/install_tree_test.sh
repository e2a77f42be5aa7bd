#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR (as a package would) and into a home-style
# prefix, then checks the tree: both programs, the launcher, the icons at every size, the
# AppStream metadata, both manual pages and the completion. The launcher, the metadata and the
# pages must also pass their own validators without a warning.
# Usage: install_tree_test.sh BUILD_DIR VERSION APP_ID
set -euo pipefail
build=$1
version=$2
app_id=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
problem() {
  echo "FAIL: $*" >&2
  failed=1
}

DESTDIR=$work/dest cmake --install "$build" --prefix /usr >"$work/install.log"
root=$work/dest/usr

expected=(
  bin/brackenfly bin/brackenfly-cli
  share/applications/brackenfly.desktop
  share/icons/hicolor/scalable/apps/brackenfly.svg
  "share/metainfo/$app_id.metainfo.xml"
  share/man/man1/brackenfly.1.gz share/man/man1/brackenfly-cli.1.gz
  share/bash-completion/completions/brackenfly-cli
  share/doc/brackenfly/copyright
)
for size in 16 24 32 48 64 128 256; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/brackenfly.png")
done
for file in "${expected[@]}"; do
  [ -f "$root/$file" ] || problem "not installed: $file"
done
for program in brackenfly brackenfly-cli; do
  [ -x "$root/bin/$program" ] || problem "$program is not executable"
done
[ "$failed" -eq 0 ] || exit 1

# Each bitmap is the size its folder names, with an alpha channel.
for size in 16 24 32 48 64 128 256; do
  info=$(file -b "$root/share/icons/hicolor/${size}x${size}/apps/brackenfly.png")
  [[ $info == "PNG image data, $size x $size, 8-bit/color RGBA"* ]] || problem "icon $size: $info"
done
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
  "$root/share/icons/hicolor/scalable/apps/brackenfly.svg" || problem "the SVG icon is not XML"

# The launcher: valid, runs the installed program, and its window class matches the window's.
launcher=$root/share/applications/brackenfly.desktop
out=$(desktop-file-validate "$launcher" 2>&1) || problem "desktop-file-validate: $out"
[ -z "$out" ] || problem "desktop-file-validate: $out"
for line in Exec=brackenfly Icon=brackenfly Terminal=false StartupWMClass=Brackenfly \
  "Categories=Network;FileTransfer;"; do
  grep -qxF "$line" "$launcher" || problem "launcher lacks $line"
done

out=$(appstreamcli validate --no-net "$root/share/metainfo/$app_id.metainfo.xml" 2>&1) ||
  problem "appstreamcli: $out"
grep -q "<release version=\"$version\"" "$root/share/metainfo/$app_id.metainfo.xml" ||
  problem "the metadata's release is not $version"

# Manual pages render without a single groff warning, as man shows them.
for page in brackenfly brackenfly-cli; do
  file=$root/share/man/man1/$page.1.gz
  out=$(zcat "$file" | groff -k -ww -z -man -Tutf8 2>&1) || problem "groff $page: $out"
  [ -z "$out" ] || problem "groff $page: $out"
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$file" 2>&1 >/dev/null) ||
    problem "man $page: $out"
  [ -z "$out" ] || problem "man $page: $out"
done

[ "$("$root/bin/brackenfly-cli" --version)" = "brackenfly-cli $version" ] ||
  problem "brackenfly-cli --version"
[ "$("$root/bin/brackenfly" --version)" = "brackenfly $version" ] || problem "brackenfly --version"

# The completion loads and offers the commands.
words=$(bash -c 'source "$1"; COMP_WORDS=(brackenfly-cli se); COMP_CWORD=1
  _init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};
    words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
  _brackenfly_cli; echo "${COMPREPLY[*]}"' _ "$root/share/bash-completion/completions/brackenfly-cli")
[ "$words" = "serve send" ] || problem "completion of 'se': '$words'"

# A per-user prefix works the same, without DESTDIR.
cmake --install "$build" --prefix "$work/home/.local" >"$work/install-home.log"
[ -x "$work/home/.local/bin/brackenfly-cli" ] || problem "no brackenfly-cli under the prefix"
[ -f "$work/home/.local/share/applications/brackenfly.desktop" ] ||
  problem "no launcher under the prefix"

exit "$failed"
