#!/bin/sh
# Sets up, builds with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs every
# test label: unit, integration and gui. Integration and GUI tests start their own test sessions.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

sh scripts/setup.sh

build=${HALVO_TEST_BUILD_DIR:-build/test}
jobs=$(nproc)

sh scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=Debug -DHALVO_SANITIZE=ON
cmake --build "$build" -j"$jobs"

# The decoders of outside input under libFuzzer for a bounded time (a build of their own).
fuzz_build=${HALVO_FUZZ_BUILD_DIR:-build/fuzz}
fuzz_seconds=${HALVO_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  sh scripts/configure.sh "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALVO_BUILD_FUZZERS=ON -DHALVO_BUILD_BENCHMARKS=OFF >/dev/null
  fuzzers=$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
  # shellcheck disable=SC2086
  cmake --build "$fuzz_build" -j"$jobs" --target $fuzzers
  for fuzzer in $fuzzers; do
    corpus="$fuzz_build/corpus/$fuzzer"
    mkdir -p "$corpus"
    echo "fuzzing $fuzzer for ${fuzz_seconds}s"
    "$fuzz_build/tests/fuzz/$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" 2>"$fuzz_build/$fuzzer.log" ||
      { tail -n 60 "$fuzz_build/$fuzzer.log"; echo "fuzzer $fuzzer found a crash"; exit 1; }
  done
fi

# intercept_tls_get_addr=0: the sanitizer runtime of clang 14 takes a dynamic TLS block that
# happens to start 16 bytes into a page for an old glibc layout and reads a bogus range from
# the two words before it; the leak checker's tracer then dies at exit ("Tracer caught
# signal 11") after a test has passed. glibc allocates those blocks with malloc and keeps them
# in the thread's DTV, so the leak checker still reaches them without the interceptor.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"

ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 300 "$@"
