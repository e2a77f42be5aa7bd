#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Then the Windows build: cross-built with
# mingw-w64, its tests run under Wine, the Windows tool against the Linux one, and the zip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_variant() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_variant build/normal -DBF_SANITIZE=OFF
run_variant build/sanitize -DBF_SANITIZE=ON -DBF_BENCHMARKS=OFF
BF_LINUX_CLI="$PWD/build/normal/src/cli/brackenfly-cli" bash scripts/build-windows.sh --test
