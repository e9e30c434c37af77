#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs every one built
# (fuzz_<name>) on its seed corpus fuzz/corpus/<name>/ for a bounded time
# (FUZZ_SECONDS, default 25).
# New inputs go to a scratch folder; the corpus in the repository is only read.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-25}

cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD"

mkdir -p "$BUILD/artifacts"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/fuzz/ubsan.supp"
for binary in "$BUILD"/fuzz_*; do
  [ -x "$binary" ] || continue
  target=${binary##*/fuzz_}
  corpus=()
  [ -d "fuzz/corpus/$target" ] && corpus=("fuzz/corpus/$target")
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  echo "== fuzz_$target: ${SECONDS_PER_TARGET}s"
  "$BUILD/fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$target-" "$scratch" "${corpus[@]}"
  rm -rf "$scratch"
  trap - EXIT
done
echo "fuzz: all targets ran clean"
