#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs consumers
# against it: C++ through find_package and through pkg-config, C through
# pkg-config, each with <velorin/x.h> (the only form that resolves: the
# private headers stay out of the tree, and a bare <x.h> is not found); and
# runs the installed velorin command on its virtual chip.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
headers=$(cd "$work/prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./velorin/bno055.hpp ./velorin/bno055_c.h " ] ||
  { echo "installed headers are not exactly the two public ones: $headers" >&2; exit 1; }
export LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}"

cmake -S "$src" -B "$work/cpp" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cpp" >/dev/null
"$work/cpp/consumer_cpp"

pcdir=$(dirname "$(find "$work/prefix" -name velorin.pc | head -n 1)")
cflags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags velorin)
libs=$(PKG_CONFIG_PATH="$pcdir" pkg-config --libs velorin)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Wpedantic -o "$work/app-c" "$src/app.c" $cflags $libs
"$work/app-c"
# shellcheck disable=SC2086
c++ -std=c++20 -Wall -Wextra -Wpedantic -o "$work/app-cpp" "$src/main.cpp" $cflags $libs
"$work/app-cpp"
for header in bno055.hpp bno055_c.h; do
  printf '#include <%s>\nint main(void) { return 0; }\n' "$header" >"$work/bare.c"
  # shellcheck disable=SC2086
  if c++ -x c++ -std=c++20 -fsyntax-only "$work/bare.c" $cflags 2>/dev/null; then
    echo "pkg-config's flags resolve a bare <$header>: only <velorin/$header> should" >&2
    exit 1
  fi
done

# The installed command keeps its virtual chip (--sim, and sim -- PROGRAM,
# here the installed command itself reading over the i2c-dev calls), found
# from the install tree alone.
tool=$work/prefix/bin/velorin
unset LD_LIBRARY_PATH
"$tool" read --sim --count 2 --format json >"$work/read.json"
[ "$(wc -l <"$work/read.json")" -eq 2 ] || { echo "velorin read --sim gave no readings" >&2; exit 1; }
VELORIN_SIM_BOOT_MS=20 "$tool" sim -- "$tool" read --i2c /dev/i2c-1 --count 2 --format json >"$work/sim.json"
[ "$(wc -l <"$work/sim.json")" -eq 2 ] || { echo "velorin sim -- velorin read gave no readings" >&2; exit 1; }
# The sensor node's service: its unit and sample configuration.
grep -q '^ExecStart=.*/velorin read --config /etc/velorin/%i.conf$' "$work/prefix/lib/systemd/system/velorin@.service" ||
  { echo "the systemd unit velorin@.service is not installed" >&2; exit 1; }
[ -f "$work/prefix/share/velorin/node.conf.example" ] || { echo "the sample node configuration is not installed" >&2; exit 1; }
echo "installed tree: the public headers only, find_package, pkg-config, velorin --sim and sim -- work; the node's unit"
