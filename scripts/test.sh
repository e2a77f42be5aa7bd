#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build; then the Windows build, cross-built
# with mingw-w64, its tests run under Wine. (A ThreadSanitizer build exists, -DBF_TSAN=ON, and
# joins this run once its suite has been seen clean.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# run_variant DIR CMAKE_OPTIONS... [-- CTEST_OPTIONS...]
run_variant() {
  local dir=$1
  shift
  local configure=() select=()
  while (($#)) && [ "$1" != "--" ]; do
    configure+=("$1")
    shift
  done
  if (($#)); then
    shift
    select=("$@")
  fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "${select[@]}"
}

run_variant build/normal -DBF_SANITIZE=OFF
# The Debian package of the normal build: contents, control fields, lintian.
bash scripts/check-package.sh build/normal
# Two tests stay out of this build, and run in the normal one: at the panel's exit LeakSanitizer
# reports 112 bytes allocated in a library already unloaded (no module name, so no suppression
# can match it) and fails the exit status the test checks; and re-registering a name within
# one responder is timed against announcement intervals that the sanitizer's slowdown stretches.
run_variant build/sanitize -DBF_SANITIZE=ON -DBF_BENCHMARKS=OFF -- \
  -E 'PanelGoodbye.EveryOrderlyExitIsSeenOnTheOtherSideAtOnce|NameOnLink.RegisteringANameAgainReplacesTheOlderRegistration'

# The Windows build, cross-built with mingw-w64: its test programs run under Wine, and the
# Windows tool exchanges files with the Linux one from the normal build; then the zip.
BF_LINUX_CLI="$PWD/build/normal/src/cli/brackenfly-cli" bash scripts/build-windows.sh --test
