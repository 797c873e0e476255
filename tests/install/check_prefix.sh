#!/usr/bin/env bash
# check_prefix.sh PREFIX: builds and runs consumers against an installed tree
# (a cmake --install prefix, or /usr of a root the Debian packages were
# installed into): C++ through find_package and through pkg-config, C through
# pkg-config, each with <velorin/x.h> (the only form that resolves: the
# private headers stay out of the tree, and a bare <x.h> is not found); and
# runs the installed velorin command on its virtual chip.
set -euo pipefail
prefix=$1
src=$(cd "$(dirname "$0")" && pwd)/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./velorin/bno055.hpp ./velorin/bno055_c.h " ] ||
  { echo "installed headers are not exactly the two public ones: $headers" >&2; exit 1; }
lib=$(find "$prefix" -name 'libvelorin.so.*' -type f | head -n 1)
[ -n "$lib" ] || { echo "no libvelorin.so.* under $prefix" >&2; exit 1; }
export LD_LIBRARY_PATH="$(dirname "$lib"):${LD_LIBRARY_PATH:-}"

cmake -S "$src" -B "$work/cpp" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cpp" >/dev/null
"$work/cpp/consumer_cpp"

pcdir=$(dirname "$(find "$prefix" -name velorin.pc | head -n 1)")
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
tool=$prefix/bin/velorin
unset LD_LIBRARY_PATH
"$tool" --version | grep -qx "velorin [0-9.]*" || { echo "velorin --version: no version" >&2; exit 1; }
"$tool" info --sim >"$work/info.txt" || { cat "$work/info.txt" >&2; echo "velorin info --sim failed" >&2; exit 1; }
"$tool" read --sim --count 2 --format json >"$work/read.json"
[ "$(wc -l <"$work/read.json")" -eq 2 ] || { echo "velorin read --sim gave no readings" >&2; exit 1; }
VELORIN_SIM_BOOT_MS=20 "$tool" sim -- "$tool" read --i2c /dev/i2c-1 --count 2 --format json >"$work/sim.json"
[ "$(wc -l <"$work/sim.json")" -eq 2 ] || { echo "velorin sim -- velorin read gave no readings" >&2; exit 1; }
# The sensor node's service: its unit and sample configuration.
grep -q '^ExecStart=.*/velorin read --config /etc/velorin/%i.conf$' "$prefix/lib/systemd/system/velorin@.service" ||
  { echo "the systemd unit velorin@.service is not installed" >&2; exit 1; }
[ -f "$prefix/share/velorin/node.conf.example" ] || { echo "the sample node configuration is not installed" >&2; exit 1; }
# Its parts come from the installed tree, not from the build it was made in.
resolved=$(ldd "$tool" | awk '/libvelorin_sim/ {print $3}')
case $resolved in "$prefix"/*) ;; *)
  echo "the installed velorin loads libvelorin_sim from outside $prefix: ${resolved:-none}" >&2; exit 1;; esac
echo "installed tree $prefix: the public headers only, find_package, pkg-config, velorin --version, info --sim, --sim and sim -- work; the node's unit"
