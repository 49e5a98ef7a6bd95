#!/usr/bin/env bash
# Configures and builds everything into build/ (or the directory given as $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
build=${BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)"
