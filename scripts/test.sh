#!/usr/bin/env bash
# The test command: installs what the project needs, checks formatting, builds and runs every
# test with CTest. Exits non-zero on any failure.
#
#   scripts/test.sh              normal build in build/, all tests
#   scripts/test.sh --sanitize   ASan+UBSan build in build-asan/, unit tests only (and only what
#                                they need is built)
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/, the tests labelled
#                                concurrency only (and only what they need is built)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=normal
for arg in "$@"; do
  case "$arg" in
    --sanitize) mode=asan ;;
    --tsan) mode=tsan ;;
    *) echo "usage: scripts/test.sh [--sanitize | --tsan]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh

# Formatting must not drift.
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' \
  'tests/*.h' 'bench/*.cpp' 'bench/*.h')
if ((${#files[@]} > 0)); then
  if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/zarn-format.$$; then
    head -40 /tmp/zarn-format.$$ >&2
    rm -f /tmp/zarn-format.$$
    echo "formatting differs: run scripts/format.sh" >&2
    exit 1
  fi
  rm -f /tmp/zarn-format.$$
fi

jobs=$(nproc)
# A compiler cache, when the machine has one, only saves time on rebuilds.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [[ $mode == asan ]]; then
  build=build-asan
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON "${launcher[@]}" >/dev/null
  targets=(unit_tests)
  label=(-L unit)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [[ $mode == tsan ]]; then
  build=build-tsan
  # Without optimisation, and with line tables only: all that a report's stacks need, and the
  # quickest build.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DZARN_SANITIZE_THREAD=ON "${launcher[@]}" >/dev/null
  targets=(concurrency_tests)
  label=(-L concurrency)
  # The first report fails the test; a lock-order report shows where both locks were taken. No
  # suppressions: nothing outside our code has reported.
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
else
  build=build
  # Optimised as shipped, but without debug information: it doubled the compile time.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    "${launcher[@]}" >/dev/null
  targets=()
  label=()
fi
ninja -C "$build" -j"$jobs" "${targets[@]}"
[[ $mode != normal ]] || scripts/lint-openapi.sh

set +e
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 600 "${label[@]}" \
  >"$build/ctest.log" 2>&1
rc=$?
set -e
grep -E "tests passed|tests failed" "$build/ctest.log" || true
if ((rc != 0)); then
  sed -n '/The following tests FAILED/,$p' "$build/ctest.log"
  echo "full log: $build/ctest.log" >&2
fi
exit $rc
