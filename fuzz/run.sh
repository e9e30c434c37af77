#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs every one built
# (fuzz_<name>) on its seed corpus fuzz/corpus/<name>/ for a bounded time
# (FUZZ_SECONDS, default 25). FUZZ_JOBS targets (default: one per core) run
# side by side, each for its full time; each one's output is shown when it ends.
# New inputs go to a scratch folder; the corpus in the repository is only read.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-25}
JOBS=${FUZZ_JOBS:-$(nproc)}

cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD"

mkdir -p "$BUILD/artifacts"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/fuzz/ubsan.supp"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

declare -A running=()
failed=()
# Waits for one running target, shows its output and notes a failure.
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local target=${running[$pid]}
  unset "running[$pid]"
  cat "$work/$target.log"
  if [ "$status" -ne 0 ]; then
    echo "== fuzz_$target failed (exit $status)"
    failed+=("$target")
  fi
}

for binary in "$BUILD"/fuzz_*; do
  [ -x "$binary" ] || continue
  target=${binary##*/fuzz_}
  corpus=()
  [ -d "fuzz/corpus/$target" ] && corpus=("fuzz/corpus/$target")
  mkdir "$work/$target"
  while [ ${#running[@]} -ge "$JOBS" ]; do reap; done
  {
    echo "== fuzz_$target: ${SECONDS_PER_TARGET}s"
    "$binary" -max_total_time="$SECONDS_PER_TARGET" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$target-" "$work/$target" "${corpus[@]}"
  } >"$work/$target.log" 2>&1 &
  running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do reap; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all targets ran clean"
