#!/usr/bin/env bash
# Installs what is missing, builds, and runs the velorin tool. With no
# arguments it runs a short demo on the moving virtual sensor; otherwise the
# arguments go to the velorin command (e.g. ./run.sh read --i2c /dev/i2c-1).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
velorin_setup
build=${VELORIN_BUILD_DIR:-$VELORIN_ROOT/build}
velorin_build "$build" >/dev/null
if [ ! -x "$build/tools/velorin" ]; then
  echo "run.sh: $build/tools/velorin was not built (is VELORIN_BUILD_TOOLS off?)" >&2
  exit 1
fi
if [ $# -eq 0 ]; then exec "$build/tools/velorin" demo; fi
exec "$build/tools/velorin" "$@"
