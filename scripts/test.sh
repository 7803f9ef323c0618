#!/bin/sh
# Sets up, builds (with AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test
# label: unit, integration and gui. Integration and GUI tests start their own test sessions.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

sh scripts/setup.sh

build=${HALVO_TEST_BUILD_DIR:-build/test}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVO_SANITIZE=ON
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"

ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 300 "$@"
