#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a C++
# consumer (find_package) and a C consumer (pkg-config) against it.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/cpp" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cpp" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/cpp/consumer_cpp"
pcdir=$(dirname "$(find "$work/prefix" -name velorin.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs velorin)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Wpedantic -o "$work/app" "$src/app.c" $flags
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/app"
