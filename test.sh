#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests and the
# C interface test (plain, ASan+UBSan, TSan, and for arm64 and armhf under
# qemu-user), the Python tests and the fuzz targets.
#
# A C++ or C test that is skipped in any of these runs fails the whole run
# (VELORIN_ALLOW_SKIPS=1 only lists them). Switches: VELORIN_SKIP_SANITIZERS=1,
# VELORIN_SKIP_ARM=1, VELORIN_SKIP_FUZZ=1, VELORIN_SKIP_PACKAGES=1 (packages, wheel,
# docs); VELORIN_FUZZ_SECONDS (default 10).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
velorin_setup

build=${VELORIN_BUILD_DIR:-$VELORIN_ROOT/build}
jobs=$(velorin_jobs)
started=$SECONDS
summary=()   # one line per run, printed at the end
skipped=()   # "run: test" for every C++/C test that did not run

# note_ctest NAME LOG SECONDS: notes the result line of a ctest run's output
# and the tests it reports as not run.
note_ctest() {
  local name=$1 log=$2 seconds=$3 line
  while IFS= read -r line; do
    skipped+=("$name: $line")
  done < <(sed -n '/The following tests did not run:/,/^$/{/^[[:space:]]*[0-9]\+ - /p}' "$log" | sed 's/^[[:space:]]*[0-9]* - //')
  summary+=("$name: $(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1) (${seconds} s)")
}

# run_ctest NAME DIR [command prefix...]: runs DIR's tests and notes them. A
# test that fails is run once more: some tests measure waits (the sample
# stream's timing, the UART's reply windows) that two busy cores can stretch;
# the log keeps the first failure for a look.
run_ctest() {
  local name=$1 dir=$2 t0=$SECONDS; shift 2
  "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --repeat until-pass:2 2>&1 | tee "$dir/ctest.log"
  note_ctest "$name" "$dir/ctest.log" $((SECONDS - t0))
}

# arm_build TRIPLE: cross-builds for TRIPLE into $build-TRIPLE (optimised: the
# emulated programs run several times slower than native ones; -O1, as the
# tests mostly wait on the virtual chip and -O2 costs a third more compile
# time for little run time); a warning in its output fails test.sh. arm_test TRIPLE: runs its C++ and C tests under
# qemu-user, leaving out the timing tests (label "timing"), whose bounds mean
# nothing there.
arm_build() {
  local triple=$1 dir=$build-$1
  cmake -S "$VELORIN_ROOT" -B "$dir" -G Ninja --toolchain "$VELORIN_ROOT/cmake/$triple.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O1 -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DVELORIN_SANITIZE= -DVELORIN_BUILD_PYTHON=OFF -DVELORIN_BUILD_BENCH=OFF \
    -DVELORIN_BUILD_TESTS=ON -DVELORIN_BUILD_TOOLS=ON -DVELORIN_BUILD_SIM=ON >/dev/null || return 1
  cmake --build "$dir" -j "$jobs"
}
arm_test() {
  ctest --test-dir "$build-$1" --output-on-failure -j "$jobs" -LE timing --repeat until-pass:2
}
arm_triples=(aarch64-linux-gnu arm-linux-gnueabihf)

velorin_log "Building (plain) in $build"
t0=$SECONDS
# Without debug information: this build is run, not stepped through, and -g
# costs about a third of its compile time (the Python module's most).
velorin_build "$build" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
summary+=("plain build: $((SECONDS - t0)) s")

velorin_log "C++ and C tests"
run_ctest plain "$build"

velorin_log "Python tests"
# The live view's page is tested in a headless Chromium.
command -v chromium >/dev/null || velorin_apt_install chromium ||
  velorin_log "SKIPPED the live view's browser test: chromium could not be installed"
pytest_dirs=()
t0=$SECONDS
for d in tests/python tests/cli; do [ -d "$d" ] && pytest_dirs+=("$d"); done
# The shim fakes the GPIO tree only when asked to (VELORIN_SIM_GPIO=1).
[ ${#pytest_dirs[@]} -eq 0 ] || VELORIN_BUILD_DIR=$build VELORIN_SIM_GPIO=1 \
  LD_PRELOAD="$build/sim/libvelorin_sim_preload.so" \
  "$VELORIN_PY" -m pytest -q -rs -p no:cacheprovider "${pytest_dirs[@]}"
summary+=("pytest: passed ($((SECONDS - t0)) s)")

if [ "${VELORIN_SKIP_SANITIZERS:-0}" != 1 ]; then
  # Unoptimised: these runs look for races and memory errors, and -O0 builds
  # in a fraction of the time. -g1 keeps what the reports' stack traces show
  # (functions, files and lines) for less compile time than -g. The test
  # programs carry the virtual chip's shim linked in, so the i2c-dev and GPIO
  # paths run here too. Only what the tests run is built (not the examples).
  san_args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
            -DVELORIN_BUILD_PYTHON=OFF -DVELORIN_BUILD_TOOLS=OFF -DVELORIN_BUILD_BENCH=OFF)
  san_targets=(--target velorin_tests velorin_c_tests)
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  velorin_log "Building with ASan+UBSan"
  t0=$SECONDS
  velorin_configure "$build-asan" -DVELORIN_SANITIZE=address "${san_args[@]}"
  cmake --build "$build-asan" -j "$jobs" "${san_targets[@]}"
  summary+=("asan build: $((SECONDS - t0)) s")
  run_ctest asan "$build-asan"
  velorin_log "Building with TSan"
  t0=$SECONDS
  velorin_configure "$build-tsan" -DVELORIN_SANITIZE=thread "${san_args[@]}"
  cmake --build "$build-tsan" -j "$jobs" "${san_targets[@]}"
  summary+=("tsan build: $((SECONDS - t0)) s")
  # TSan needs a mapping layout that high-entropy ASLR can break; run without ASLR.
  if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); else norand=(); fi
  run_ctest tsan "$build-tsan" "${norand[@]}"
fi

have_libfuzzer() {
  command -v clang++ >/dev/null && [ -f "$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a")" ]
}
if [ "${VELORIN_SKIP_FUZZ:-0}" != 1 ]; then
  # libFuzzer comes with clang's runtime libraries.
  have_libfuzzer || velorin_apt_install clang libclang-rt-dev || true
  if have_libfuzzer; then
    velorin_log "Fuzzing (${VELORIN_FUZZ_SECONDS:-10} s per target)"
    t0=$SECONDS
    VELORIN_FUZZ_BUILD_DIR=$build-fuzz tests/fuzz/run.sh "${VELORIN_FUZZ_SECONDS:-10}"
    summary+=("fuzzing: build and runs passed ($((SECONDS - t0)) s)")
  else
    velorin_log "SKIPPED fuzzing: clang with libFuzzer could not be installed"
    summary+=("fuzzing: NOT RUN (no clang with libFuzzer)")
  fi
fi

# Last, on their own: the timed waits of the tests above (the UART replies)
# do not stand two cores' worth of compiling beside them.
if [ "${VELORIN_SKIP_ARM:-0}" = 1 ]; then
  summary+=("arm64, armhf: not run (VELORIN_SKIP_ARM=1)")
elif ! velorin_need_cross; then
  velorin_log "!!!!!!!! SKIPPED the arm64 and armhf builds and tests: the cross toolchains" \
              "(crossbuild-essential-arm64, crossbuild-essential-armhf) or qemu-user could not be installed"
  summary+=("arm64, armhf: NOT RUN (no cross toolchains or qemu-user)")
else
  for triple in "${arm_triples[@]}"; do
    velorin_log "$triple: cross build"
    t0=$SECONDS
    arm_build "$triple" 2>&1 | tee "$build/$triple-build.log"
    if grep -q 'warning:' "$build/$triple-build.log"; then
      velorin_log "FAILED: the $triple build has warnings (see above)"
      exit 1
    fi
    summary+=("$triple: built without warnings ($((SECONDS - t0)) s)")
    velorin_log "$triple: the C++ and C tests under qemu-user"
    t0=$SECONDS
    arm_test "$triple" 2>&1 | tee "$build-$triple/ctest.log"
    note_ctest "$triple (qemu-user, timing tests left out)" "$build-$triple/ctest.log" $((SECONDS - t0))
  done
fi

# What users install and look up: the Debian packages (from the builds
# above), the wheel and sdist (scripts/test_packages.sh), and the API
# reference (docs.sh; a warning fails it).
if [ "${VELORIN_SKIP_PACKAGES:-0}" != 1 ]; then
  velorin_log "Packages and API reference"
  t0=$SECONDS
  scripts/test_packages.sh "$build"
  ./docs.sh "$build/docs"
  summary+=("packages, wheel, sdist, docs: passed ($((SECONDS - t0)) s)")
fi

velorin_log "Summary ($((SECONDS - started)) s)"
for line in "${summary[@]}"; do echo "  $line"; done
if [ ${#skipped[@]} -gt 0 ]; then
  velorin_log "!!!!!!!! ${#skipped[@]} C++/C tests did NOT run:"
  for line in "${skipped[@]}"; do echo "  $line"; done
  if [ "${VELORIN_ALLOW_SKIPS:-0}" != 1 ]; then
    echo "A skipped test hides what it tests: make it run (VELORIN_ALLOW_SKIPS=1 only lists them)." >&2
    exit 1
  fi
fi
velorin_log "All tests passed"
