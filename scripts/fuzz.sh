#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one for a fixed time on top of
# its seed corpus. Fails when any target finds a crash, a leak, a hang or a sanitizer report, and
# prints the reproducer's path and bytes.
#   scripts/fuzz.sh [seconds per target] [target...]   (default: 20 s, every target)
#   MIVO_FUZZ_SECONDS   seconds per target, when no argument gives them
#   MIVO_FUZZ_BUILD_DIR build directory (default: build-fuzz)
#   MIVO_FUZZ_JOBS      targets run at the same time (default: one per core)
# Corpus growth is kept in <build>/fuzz-corpus/<target>, so a longer run later starts from it;
# the seeds in tests/fuzz/corpus are never changed. Reproduce one finding with
#   <build>/tests/fuzz/fuzz_<target> <reproducer file>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${MIVO_FUZZ_SECONDS:-20}}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "fuzz.sh: seconds per target must be a positive number, not \"$seconds\"" >&2
  exit 2
fi
"$root/scripts/deps.sh"
build="${MIVO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
# A unity build: each source of the parsers' library is compiled once, in batches.
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE= -DMIVO_FUZZ=ON -DCMAKE_UNITY_BUILD=ON >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/*.cc; do targets+=("$(basename "$src" .cc)"); done
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
cmake --build "$build" "${build_targets[@]}"

# A report stops the target at once; leaks count as findings.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
symbolizer="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

# Runs one target; its summary line goes to <log>.summary and, when it failed, its report (the end
# of its log and every reproducer) to <log>.report.
fuzz_one() {
  local t="$1"
  local bin="$build/tests/fuzz/fuzz_$t"
  local seeds="$root/tests/fuzz/corpus/$t"
  local work="$build/fuzz-corpus/$t"
  local artifacts="$build/fuzz-artifacts/$t/"
  local log="$build/fuzz-logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  rm -f "$artifacts"/* "$log.summary" "$log.report"
  # A unit that runs 60 s is a hang; on a busy machine a few slow seconds are not.
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=60 -report_slow_units=60
              -rss_limit_mb=2048 -artifact_prefix="$artifacts")
  [ -f "$root/tests/fuzz/$t.dict" ] && args+=(-dict="$root/tests/fuzz/$t.dict")
  local status=0
  "$bin" "${args[@]}" "$work" "$seeds" >"$log" 2>&1 || status=$?
  local execs added cov findings
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
  # A target that fails on its seeds prints no coverage line.
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  findings=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    printf '%-22s %12s execs %6s new %6s cov  FAILED (exit %d)\n' "$t" "${execs:-?}" \
      "${added:-?}" "${cov:-?}" "$status" >"$log.summary"
    {
      echo "fuzz_$t failed; the end of its log ($log):"
      grep -v '^#[0-9]' "$log" | tail -40 || true
      for f in "$artifacts"{crash,leak,timeout,oom}-*; do
        [ -f "$f" ] || continue
        echo "reproducer: $f ($(stat -c %s "$f") bytes)"
        echo "base64: $(base64 -w0 "$f")"
        od -A x -t x1z -v "$f" | head -32
      done
    } >"$log.report"
  else
    printf '%-22s %12s execs %6s new %6s cov  ok\n' "$t" "${execs:-?}" "${added:-?}" \
      "${cov:-?}" >"$log.summary"
  fi
}

# Each target runs on one core: as many run at once as there are cores.
jobs="${MIVO_FUZZ_JOBS:-$(nproc)}"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "-- $t (${seconds} s)"
  fuzz_one "$t" &
done
wait

failed=()
summary=()
for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  summary+=("$(cat "$log.summary" 2>/dev/null || echo "$t: no result")")
  if [ -f "$log.report" ] || [ ! -f "$log.summary" ]; then
    failed+=("$t")
    cat "$log.report" 2>/dev/null || true
  fi
done

echo "== fuzzing: ${seconds} s per target"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
