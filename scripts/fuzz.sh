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
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DBF_FUZZ=ON -DBF_GUI=OFF -DBF_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" -t fuzzers

failed=()
# One line per fuzzer, written by tests/fuzz/CMakeLists.txt: name, program, corpus, dictionary.
while read -r name program corpus dict; do
  if ((${#names[@]})) && [[ ! " ${names[*]} " =~ " $name " ]]; then continue; fi
  mkdir -p "$dir/corpus/$name" "$dir/artifacts"
  options=("${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$dir/artifacts/$name-")
  [ -n "${dict:-}" ] && options+=(-dict="$dict")
  echo "== fuzzing $name"
  if ! "$program" "${options[@]}" "$dir/corpus/$name" "$corpus" </dev/null; then
    failed+=("$name")
  fi
done <"$dir/fuzzers.txt"

if ((${#failed[@]})); then
  echo "fuzzers that found a failing input: ${failed[*]} (see $dir/artifacts)" >&2
  exit 1
fi
