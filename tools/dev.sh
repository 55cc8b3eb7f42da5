#!/usr/bin/env bash
# Set-up, build, demo and tests for a fresh Debian 12 machine. Idempotent:
# installs only what is missing, then configures and builds incrementally.
#
#   tools/dev.sh demo    install, build the library and the tool, run the demo analysis
#   tools/dev.sh test    install, build, run every test (C++, Python, sanitizers)
#   tools/dev.sh build   install and build only
#   tools/dev.sh bench   install, build and run the benchmarks
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KELVORA_BUILD_DIR:-$repo/build}"
sanitize_dir="${KELVORA_SANITIZE_DIR:-$repo/build-sanitize}"
jobs="$(nproc 2>/dev/null || echo 2)"
python=/usr/bin/python3

packages=(
  build-essential cmake pkg-config
  libpcl-dev libcgal-dev libtbb-dev libeigen3-dev libboost-dev libgmp-dev libmpfr-dev
  libzip-dev libpugixml-dev libssl-dev
  libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-numpy python3-pytest python3-matplotlib python3-dask python3-distributed
)

install_dependencies() {
  local missing=()
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return
  fi
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# configure_and_build DIR [CMAKE_OPTION ...] [-- TARGET ...]: without targets,
# everything is built.
configure_and_build() {
  local dir="$1"; shift
  local options=() targets=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  if [ "$#" -gt 0 ]; then shift; targets=("$@"); fi
  cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
  if [ "${#targets[@]}" -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

cpp_tests() {
  configure_and_build "$build_dir" && (cd "$build_dir" && ctest --output-on-failure -j "$jobs")
}

python_tests() {
  KELVORA_LIBRARY="$build_dir/libKelvoraNative.so" KELVORA_CLI="$build_dir/tools/kelvora" \
    KELVORA_BUILD_DIR="$build_dir" PYTHONPATH="$repo/python" "$python" -m pytest -q -p no:cacheprovider "$repo/tests/python"
}

# The C++ suites once more under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitizer_tests() {
  configure_and_build "$sanitize_dir" -DKELVORA_SANITIZE=ON -DKELVORA_BUILD_CLI=OFF &&
    (cd "$sanitize_dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$jobs")
}

# Every stage runs even when an earlier one fails, so one red suite does not
# hide the state of the others; the summary names the failed ones.
run_tests() {
  local failed=() stage
  for stage in cpp_tests python_tests sanitizer_tests; do
    echo "== ${stage//_/ }" >&2
    if ! "$stage"; then failed+=("${stage//_/ }"); fi
  done
  if [ "${#failed[@]}" -gt 0 ]; then
    echo "FAILED: ${failed[*]}" >&2
    return 1
  fi
  echo "All test stages passed: cpp tests, python tests, sanitizer tests" >&2
}

command="${1:-}"
case "$command" in
  demo)
    install_dependencies
    # Only what the demo runs: the test suites take far longer to compile.
    configure_and_build "$build_dir" -- KelvoraNative kelvora
    "$build_dir/tools/kelvora" demo --output-dir "$repo/demo-output"
    ;;
  test)
    install_dependencies
    run_tests
    ;;
  build)
    install_dependencies
    configure_and_build "$build_dir"
    ;;
  bench)
    install_dependencies
    configure_and_build "$build_dir" -DKELVORA_BUILD_BENCH=ON
    for program in "$build_dir"/bench/*_bench; do "$program"; done
    ;;
  *)
    echo "usage: tools/dev.sh demo|test|build|bench" >&2
    exit 2
    ;;
esac
