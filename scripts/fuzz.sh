#!/usr/bin/env bash
# Builds the libFuzzer programs of tests/fuzz with clang in build/fuzz (only they are built;
# every library they use is instrumented, with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each on its corpus.
#
#   scripts/fuzz.sh [SECONDS]              every fuzzer for SECONDS (default 60)
#   scripts/fuzz.sh --runs N [NAME...]     every fuzzer (or the named ones) to N executions
#
# The corpus in the source tree is only read: what a fuzzer adds goes to build/fuzz/corpus/NAME.
# An input that fails is saved as build/fuzz/artifacts/NAME-crash-* (or leak-, timeout-, oom-);
# once the fault is mended, copy it into the corpus folder, where the replay test (fuzz_tests,
# in the normal and sanitizer builds) runs it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=(-max_total_time="${1:-60}")
names=()
if [ "${1:-}" = "--runs" ]; then
  limit=(-runs="$2")
  names=("${@:3}")
fi

dir=build/fuzz
# Line tables only (-g1): a report still names file and line.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DBF_FUZZ=ON -DBF_GUI=OFF -DBF_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$dir" -j "$(nproc)" -t fuzzers

# One fuzzer: its name, program, corpus folder and dictionary; its output goes to a log that
# is printed when it ends, so two running side by side do not mix their lines.
fuzz_one() {
  local name=$1 program=$2 corpus=$3 dict=${4:-}
  mkdir -p "$dir/corpus/$name" "$dir/artifacts"
  local options=("${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$dir/artifacts/$name-")
  [ -n "$dict" ] && options+=(-dict="$dict")
  "$program" "${options[@]}" "$dir/corpus/$name" "$corpus" </dev/null >"$dir/$name.log" 2>&1
}

# As many at once as there are cores (each fuzzer is one process on one core).
failed=()
running=()
finish_oldest() {
  local name=${running[0]%%:*} pid=${running[0]#*:}
  running=("${running[@]:1}")
  local status=0
  wait "$pid" || status=$?
  echo "== fuzzing $name"
  cat "$dir/$name.log"
  ((status == 0)) || failed+=("$name")
}
# One line per fuzzer, written by tests/fuzz/CMakeLists.txt: name, program, corpus, dictionary.
while read -r name program corpus dict; do
  if ((${#names[@]})) && [[ ! " ${names[*]} " =~ " $name " ]]; then continue; fi
  ((${#running[@]} < $(nproc))) || finish_oldest
  fuzz_one "$name" "$program" "$corpus" "${dict:-}" &
  running+=("$name:$!")
done <"$dir/fuzzers.txt"
while ((${#running[@]})); do finish_oldest; done

if ((${#failed[@]})); then
  echo "fuzzers that found a failing input: ${failed[*]} (see $dir/artifacts)" >&2
  exit 1
fi
