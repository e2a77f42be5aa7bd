#!/usr/bin/env bash
# Builds the Debian package from a finished build and checks it: its control fields, that it
# holds the programs, launcher, icons, metadata and manual pages, that the extracted
# brackenfly-cli runs, and that lintian finds no error (its warnings are printed).
# Usage: check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^#define BF_VERSION "\(.*\)"$/\1/p' "$build/generated/brackenfly_version.h")
arch=$(dpkg --print-architecture)
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log) || {
  cat "$work/cpack.log"
  exit 1
}
deb=$work/brackenfly_${version}_${arch}.deb
[ -f "$deb" ] || {
  echo "FAIL: cpack made no $(basename "$deb")" >&2
  ls "$work" >&2
  exit 1
}

failed=0
problem() {
  echo "FAIL: $*" >&2
  failed=1
}

info=$(dpkg-deb --info "$deb")
for field in "Package: brackenfly" "Version: $version" "Architecture: $arch" "Section: net"; do
  grep -qxF " $field" <<<"$info" || problem "control lacks '$field'"
done
grep -q '^ Maintainer: .*<.*@.*>' <<<"$info" || problem "no maintainer"
# Computed by dpkg-shlibdeps from the binaries, so the C library is always among them.
grep -q '^ Depends: .*libc6' <<<"$info" || problem "library dependencies were not computed"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/bin/brackenfly ./usr/bin/brackenfly-cli \
  ./usr/share/applications/brackenfly.desktop \
  ./usr/share/icons/hicolor/scalable/apps/brackenfly.svg \
  ./usr/share/icons/hicolor/48x48/apps/brackenfly.png \
  ./usr/share/icons/hicolor/256x256/apps/brackenfly.png \
  ./usr/share/metainfo/ \
  ./usr/share/man/man1/brackenfly.1.gz ./usr/share/man/man1/brackenfly-cli.1.gz \
  ./usr/share/bash-completion/completions/brackenfly-cli \
  ./usr/share/doc/brackenfly/copyright; do
  grep -qxF "$path" <<<"$contents" || problem "the package lacks $path"
done
grep -q '^\./usr/share/metainfo/.*\.metainfo\.xml$' <<<"$contents" || problem "no metainfo"

dpkg-deb -x "$deb" "$work/root"
out=$("$work/root/usr/bin/brackenfly-cli" --version) || problem "extracted brackenfly-cli failed"
[ "$out" = "brackenfly-cli $version" ] || problem "extracted brackenfly-cli --version: $out"

# lintian refuses nothing as root but says so; errors fail the check, warnings are listed.
lintian --allow-root --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
grep -v '^N:' "$work/lintian.txt" | sed 's/^/lintian: /' || true
if grep -q '^E:' "$work/lintian.txt"; then problem "lintian reports errors"; fi

[ "$failed" -eq 0 ] && echo "package ok: $(basename "$deb")"
exit "$failed"
