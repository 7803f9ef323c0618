#!/bin/sh
# Configures a build directory with clang: scripts/configure.sh <build dir> [cmake options...]
# The project builds with clang only (see CMakeLists.txt). A directory configured earlier by
# another compiler loses its cache first, since CMake cannot switch the compiler of a configured
# directory; what it built is rebuilt.
set -eu
build=$1
shift
if [ -f "$build/CMakeCache.txt" ] &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++[-0-9]*$' "$build/CMakeCache.txt"; then
  echo "configure: $build was configured by another compiler; configuring it afresh with clang"
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
exec cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@"
