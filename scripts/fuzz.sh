#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 in build-fuzz/ and runs each for a while.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 60 seconds, every target)
# Corpora live in build-fuzz/corpus/<target>/ and survive between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

need=()
for p in clang-16 libclang-rt-16-dev llvm-16; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]} > 0)); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# libstdc++ 12 offers std::expected to clang only when __cpp_concepts says 202002L, which clang 16
# implements without announcing it.
CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DZARN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L" >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^zarn_fuzz_target(\([a-z_0-9]*\) .*/\1/p' tests/fuzz/CMakeLists.txt)
fi
ninja -C build-fuzz "${targets[@]}" >/dev/null
# Readable stacks in crash reports.
if [[ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  seeds=()
  [[ -d "tests/fuzz/seeds/$t" ]] && seeds=("tests/fuzz/seeds/$t")
  echo "== $t (${seconds}s)"
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    "build-fuzz/corpus/$t" "${seeds[@]}" 2>&1 | grep -E "^stat::number_of_executed_units|^==|ERROR|SUMMARY|Done" || true
done
