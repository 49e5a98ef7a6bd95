#!/usr/bin/env bash
# Configures and builds everything into build/ (or the directory given as $BUILD_DIR), with
# warnings as errors, as the project's CI builds. Arguments are further CMake options for the
# directory (for example -DCMAKE_BUILD_TYPE=Release); $JOBS parallel jobs (default: all CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DHOSTBRIDGE_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
