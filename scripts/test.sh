#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build; then each fuzzer for a minute; then the
# engine, protocol, mDNS and command-line tests a third time under ThreadSanitizer; then the
# Windows build, cross-built with mingw-w64, its tests run under Wine, and its panel started
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage says how long it took, so the run's output shows where its time went.
stage_started=$SECONDS
stage_done() {
  echo "== $1: $((SECONDS - stage_started)) s (whole run so far: $SECONDS s)"
  stage_started=$SECONDS
}

bash scripts/install-deps.sh
stage_done "packages and sources"

jobs=$(nproc)
# Builds keep line tables only (-g1): reports and stack traces still name file and line, and
# they build about a third faster than with full debugging information (the package is
# stripped either way).
line_tables=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# run_variant DIR CMAKE_OPTIONS... [-- CTEST_OPTIONS...]
# BUILD_TARGETS="a b" in front of the call builds only those targets (default: all).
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
  local targets=()
  if [ -n "${BUILD_TARGETS:-}" ]; then
    read -r -a targets <<<"$BUILD_TARGETS"
    targets=(-t "${targets[@]}")
  fi
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  if [ -n "${BEFORE_TESTS:-}" ]; then "$BEFORE_TESTS"; fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "${select[@]}"
}

# The Windows build (OpenSSL first, then every program) runs beside the stages that follow
# the normal build, at the lowest priority: it takes the time the cores are idle while tests
# wait on sockets and timers, and none from the tests themselves.
windows_log=$PWD/build/windows-build.log
start_windows_build() {
  BF_LINUX_CLI="$PWD/build/normal/src/cli/brackenfly-cli" nice -n 19 \
    bash scripts/build-windows.sh --build-only >"$windows_log" 2>&1 &
  windows_build=$!
}
BEFORE_TESTS=start_windows_build run_variant build/normal -DBF_SANITIZE=OFF "${line_tables[@]}"
stage_done "normal build and tests"
# The Debian package of the normal build: contents, control fields, lintian.
bash scripts/check-package.sh build/normal
stage_done "package check"
# Two tests stay out of this build, and run in the normal one: at the panel's exit LeakSanitizer
# reports 112 bytes allocated in a library already unloaded (no module name, so no suppression
# can match it) and fails the exit status the test checks; and re-registering a name within
# one responder is timed against announcement intervals that the sanitizer's slowdown stretches.
# The descriptor flood runs the program out of descriptors on purpose, and UBSan's own check of
# an object's type needs a pipe to probe memory: with none left it reports every virtual call as
# made on an "invalid vptr" ("memory cannot be printed") and stops the program.
run_variant build/sanitize -DBF_SANITIZE=ON -DBF_BENCHMARKS=OFF "${line_tables[@]}" -- \
  -E 'PanelGoodbye.EveryOrderlyExitIsSeenOnTheOtherSideAtOnce|NameOnLink.RegisteringANameAgainReplacesTheOlderRegistration|AcceptUnderADescriptorLimit'
stage_done "sanitizer build and tests"

# Each fuzzer for 60 s, built with clang in build/fuzz (only the fuzzers and what they use).
bash scripts/fuzz.sh 60
stage_done "fuzzing"

# ThreadSanitizer: only the test programs of the threaded layers (and the programs their tests
# start), without the GUI, so this build stays small. Tests that wait on timers inside network
# namespaces stay out: under the sanitizer's slowdown their timing fails now and then and says
# nothing about races. Reports go to files, printed at the end, so that one from a program whose
# exit status no test looks at (a tool a test kills, say) still fails the run.
tsan_reports=$PWD/build/tsan-reports
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_reports/report"
trap 'cat "$tsan_reports"/report.* 2>/dev/null || true' EXIT
BUILD_TARGETS="manager_tests protocol_tests mdns_tests cli_tests" \
  run_variant build/tsan -DBF_TSAN=ON -DBF_GUI=OFF -DBF_BENCHMARKS=OFF "${line_tables[@]}" -- \
  -E '_NOT_BUILT|OnLink|DiscoveryCli|Zeroconf'
trap - EXIT
stage_done "thread sanitizer build and tests"
if compgen -G "$tsan_reports/report.*" >/dev/null; then
  echo "ThreadSanitizer reported races:" >&2
  cat "$tsan_reports"/report.* >&2
  exit 1
fi

# The Windows build, cross-built with mingw-w64: its test programs run under Wine, and the
# Windows tool exchanges files with the Linux one from the normal build; then the zip.
if ! wait "$windows_build"; then
  cat "$windows_log" >&2
  echo "the Windows build failed" >&2
  exit 1
fi
stage_done "rest of the Windows build"
BF_LINUX_CLI="$PWD/build/normal/src/cli/brackenfly-cli" bash scripts/build-windows.sh --test
stage_done "Windows build and tests"
# The Windows panel under Wine on a virtual screen, started by a Linux test inside a private
# network namespace (so its wineserver's sockets never reach this machine's network).
BF_WINDOWS_PANEL="$PWD/build/windows/src/shell/brackenfly.exe" \
  ctest --test-dir build/normal --output-on-failure --timeout 600 -R '^WinePanel\.'
stage_done "Windows panel under Wine"
