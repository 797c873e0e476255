#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests (plain,
# ASan+UBSan, TSan), the C interface test and the Python tests.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
velorin_setup

build=${VELORIN_BUILD_DIR:-$VELORIN_ROOT/build}
jobs=$(velorin_jobs)

velorin_log "Building (plain) in $build"
velorin_build "$build"
velorin_log "C++ and C tests"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

velorin_log "Python tests"
# The live view's page is tested in a headless Chromium.
command -v chromium >/dev/null || velorin_apt_install chromium ||
  velorin_log "SKIPPED the live view's browser test: chromium could not be installed"
pytest_dirs=()
for d in tests/python tests/cli; do [ -d "$d" ] && pytest_dirs+=("$d"); done
[ ${#pytest_dirs[@]} -eq 0 ] || VELORIN_BUILD_DIR=$build LD_PRELOAD="$build/sim/libvelorin_sim_preload.so" \
  "$VELORIN_PY" -m pytest -q -rs -p no:cacheprovider "${pytest_dirs[@]}"

if [ "${VELORIN_SKIP_SANITIZERS:-0}" != 1 ]; then
  # Unoptimised: these runs look for races and memory errors, and -O0 builds
  # in a fraction of the time.
  san_args=(-DCMAKE_BUILD_TYPE=Debug -DVELORIN_BUILD_PYTHON=OFF -DVELORIN_BUILD_TOOLS=OFF -DVELORIN_BUILD_BENCH=OFF)
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  velorin_log "Building with ASan+UBSan"
  velorin_build "$build-asan" -DVELORIN_SANITIZE=address "${san_args[@]}"
  ctest --test-dir "$build-asan" --output-on-failure -j "$jobs"
  velorin_log "Building with TSan"
  velorin_build "$build-tsan" -DVELORIN_SANITIZE=thread "${san_args[@]}"
  # TSan needs a mapping layout that high-entropy ASLR can break; run without ASLR.
  if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); else norand=(); fi
  "${norand[@]}" ctest --test-dir "$build-tsan" --output-on-failure -j "$jobs"
fi
have_libfuzzer() {
  command -v clang++ >/dev/null && [ -f "$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a")" ]
}
if [ "${VELORIN_SKIP_FUZZ:-0}" != 1 ]; then
  # libFuzzer comes with clang's runtime libraries.
  have_libfuzzer || velorin_apt_install clang libclang-rt-dev || true
  if have_libfuzzer; then
    velorin_log "Fuzzing (${VELORIN_FUZZ_SECONDS:-10} s per target)"
    VELORIN_FUZZ_BUILD_DIR=$build-fuzz tests/fuzz/run.sh "${VELORIN_FUZZ_SECONDS:-10}"
  else
    velorin_log "SKIPPED fuzzing: clang with libFuzzer could not be installed"
  fi
fi
velorin_log "All tests passed"
