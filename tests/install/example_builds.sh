#!/bin/sh
# The C embedding example built against an installed hostfs as an emulator's build would do it:
# a CMake project with find_package(hostfs), and a plain compiler call with pkg-config.
# usage: example_builds.sh PREFIX LIBDIR EXAMPLE_SOURCE_DIR SCRATCH CMAKE CC
set -eu
prefix=$1 libdir=$2 src=$3 scratch=$4 cmake=$5 cc=$6
rm -rf "$scratch"
mkdir -p "$scratch"

"$cmake" -S "$src" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
"$cmake" --build "$scratch/cmake" >/dev/null
"$scratch/cmake/embed"

PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
export PKG_CONFIG_PATH
pkg-config --exists --print-errors hostfs
"$cc" -std=c99 -Wall -Wextra -Wpedantic -o "$scratch/embed" "$src/embed.c" $(pkg-config --cflags --libs hostfs)
"$scratch/embed"
