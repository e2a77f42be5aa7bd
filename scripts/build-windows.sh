#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 and writes dist/brackenfly-windows-x64.zip:
# the programs, a README and the licence texts of everything linked into them.
#   bash scripts/build-windows.sh          the programs and the zip
#   bash scripts/build-windows.sh --test   also every test program, run under Wine; with
#                                          BF_LINUX_CLI set to a Linux brackenfly-cli, the
#                                          two tools also exchange files over 127.0.0.1
#   bash scripts/build-windows.sh --build-only   every program and test program, nothing run
#                                          and no zip (a later --test finds them built)
# Idempotent. Wine runs in a private prefix under the build folder and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
run_tests=0
build_only=0
if [ "${1:-}" = "--test" ]; then run_tests=1; fi
if [ "${1:-}" = "--build-only" ]; then build_only=1; fi
bash scripts/install-deps.sh

build=build/windows
jobs=$(nproc)
# The panel too: the GUI toolkit, GLFW and FreeType are built from their Debian sources.
configure=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
  -DBF_GUI=ON)
if command -v ccache >/dev/null; then
  configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ -n "${BF_LINUX_CLI:-}" ]; then configure+=(-DBF_LINUX_CLI="$BF_LINUX_CLI"); fi
cmake -S . -B "$build" "${configure[@]}"

# The same Wine settings as the build's own test runs (cmake/windows-cross.cmake).
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d"
trap 'wineserver -k 2>/dev/null || true' EXIT
# Wine fills a new prefix on its first start; do it once, before test programs are listed
# in parallel.
if [ ! -f "$WINEPREFIX/system.reg" ]; then wine wineboot -i >/dev/null 2>&1 || true; fi

if ((build_only)); then
  cmake --build "$build" -j "$jobs"
  exit 0
fi

programs=(brackenfly brackenfly-cli)
if ((run_tests)); then
  cmake --build "$build" -j "$jobs"
  # One wineserver for the whole run: one that exits as a test program ends races the next
  # program's start ("wine client error ... Connection reset by peer"). Wine's own services
  # start with the first program and keep its output open; started here, by a program whose
  # output goes nowhere, they keep no test's output open (ctest would wait for it to end).
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
else
  cmake --build "$build" -j "$jobs" -t "${programs[@]}"
fi

# The package: programs stripped of their symbols, a README, the licences.
stage="$build/package/brackenfly-windows-x64"
rm -rf "$stage"
mkdir -p "$stage/licenses"
for program in "${programs[@]}"; do
  exe=$(find "$build/src" -name "$program.exe" -print -quit)
  x86_64-w64-mingw32-strip -o "$stage/$program.exe" "$exe"
done
cp packaging/windows/README.txt "$stage/README.txt"
cp /usr/share/doc/nlohmann-json3-dev/copyright "$stage/licenses/nlohmann-json.txt"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licenses/mingw-w64-runtime.txt"
cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright \
  "$stage/licenses/gcc-runtime-libstdc++.txt"
# The panel: the GUI toolkit, GLFW and FreeType built in, and the fonts it embeds.
sources=third_party/src
cp "$sources"/imgui-1.86+ds/LICENSE.txt "$stage/licenses/dear-imgui.txt"
cp "$sources"/glfw3-3.3.8/LICENSE.md "$stage/licenses/glfw.txt"
cp "$sources"/freetype-2.12.1+dfsg/docs/FTL.TXT "$stage/licenses/freetype.txt"
# OpenSSL, built from Debian's sources with the build (cmake/openssl_windows.cmake).
cp "$build/openssl/LICENSE.txt" "$stage/licenses/openssl.txt"
for font in fonts-noto-cjk fonts-noto-core fonts-dejavu-core fonts-symbola; do
  cp "/usr/share/doc/$font/copyright" "$stage/licenses/$font.txt"
done
mkdir -p dist
rm -f dist/brackenfly-windows-x64.zip
(cd "$build/package" && zip -qr -X "$OLDPWD/dist/brackenfly-windows-x64.zip" brackenfly-windows-x64)
echo "dist/brackenfly-windows-x64.zip: $(stat -c %s dist/brackenfly-windows-x64.zip) bytes"
