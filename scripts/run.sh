#!/bin/sh
# Sets up, builds both bundles with clang and starts the application from its bundle.
set -eu
cd "$(dirname "$0")/.."

sh scripts/setup.sh

build=${HALVO_BUILD_DIR:-build/app}
sh scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j"$(nproc)"

exec "$build/Vantrel_Halvo/bin/Vantrel_Halvo" "$@"
