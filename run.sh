#!/usr/bin/env bash
# Installs what is missing, builds, and runs the velorin tool. With no
# arguments it runs a short demo on the moving virtual sensor; otherwise the
# arguments go to the velorin command (e.g. ./run.sh read --i2c /dev/i2c-1).
# It builds the tool, the virtual chip, the Python module (where Python 3.13
# can be had) and the examples (what the README's commands without a board
# use); ./test.sh builds the tests and benchmarks too. Everything the set-up and the build print goes to
# standard error: standard output is the command's alone, so
# ./run.sh read --sim --format json > f.json writes nothing but JSON.
set -euo pipefail
cd "$(dirname "$0")"
{
  source scripts/setup.sh
  velorin_setup run
  build=${VELORIN_BUILD_DIR:-$VELORIN_ROOT/build}
  velorin_log "Configuring the build in $build"
  python=()
  [ -n "${VELORIN_PY:-}" ] || python=(-DVELORIN_BUILD_PYTHON=OFF)
  velorin_configure "$build" -DVELORIN_BUILD_TESTS=OFF -DVELORIN_BUILD_BENCH=OFF "${python[@]}"
  velorin_log "Building the velorin command, the virtual chip, the Python module and the examples" \
              "(a few minutes the first time)"
  cmake --build "$build" -j "$(velorin_jobs)"
} >&2
if [ ! -x "$build/tools/velorin" ]; then
  echo "run.sh: $build/tools/velorin was not built (is VELORIN_BUILD_TOOLS off?)" >&2
  exit 1
fi
# The demo's closing hints name commands that work from here.
export VELORIN_COMMAND_NAME=./run.sh
if [ $# -eq 0 ]; then exec "$build/tools/velorin" demo; fi
exec "$build/tools/velorin" "$@"
