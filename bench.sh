#!/usr/bin/env bash
# Builds what the bench needs and measures every figure of the README's
# Performance section on the virtual chip:
#   ./bench.sh           the full run (about 35 minutes: the stream's exactly-once
#                        figure runs 10 minutes for each of three chip clocks)
#   ./bench.sh --quick   about a minute
#   ./bench.sh --only 1,2
# Prints one table (figure, measured, goal, pass/short) and writes
# bench/results/periods.png and bench/results/results.json.
# VELORIN_BENCH_BUILD_DIR picks the build directory (default build-bench/).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
velorin_setup

build=${VELORIN_BENCH_BUILD_DIR:-$VELORIN_ROOT/build-bench}
velorin_log "Building the bench in $build"
velorin_configure "$build"
cmake --build "$build" -j "$(velorin_jobs)" --target velorin_bench_driver velorin_bench_stream velorin_sim_preload \
  velorin_python velorin_bench_alloc

# The plot needs matplotlib: a venv of its own beside the build, so that the
# project's test environment stays as it is. Without it the bench runs, unplotted.
venv=$build/bench-venv
if [ ! -x "$venv/bin/python" ]; then
  velorin_log "Creating the bench's Python environment in $venv"
  "$(velorin_find_python)" -m venv "$venv"
fi
if ! "$venv/bin/python" -c 'import matplotlib' 2>/dev/null; then
  velorin_log "Installing matplotlib for the plot"
  "$venv/bin/python" -m pip install -q matplotlib || velorin_log "matplotlib could not be installed: no plot"
fi

velorin_log "Running the bench"
# The readers' start and stop lines on standard error would break up the run's
# progress; everything else on standard error is shown.
VELORIN_BUILD_DIR=$build LD_PRELOAD="$build/sim/libvelorin_sim_preload.so" \
  "$venv/bin/python" bench/bench.py "$@" \
  2> >(grep -v --line-buffered '^\[velorin::BNO055\] \[INFO\]' >&2)
