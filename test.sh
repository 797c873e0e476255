#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests and the
# C interface tests (plain, ASan+UBSan, TSan, and for arm64 and armhf under
# qemu-user), the Python and command tests and the fuzz targets.
#
#   ./test.sh           the whole suite (what CI runs)
#   ./test.sh --quick   the plain build and its C++, C, Python and command tests
#
# The tests mostly wait on the virtual chip, so many run at once: ctest -j and
# pytest -n with several workers per core. The next build compiles in the
# background while the tests of the previous one run. Tests that measure time
# (ctest label "timing", pytest marker "timing") and those that hold the
# sample stream to the chip's clock (ctest label "alone") run one at a time while
# nothing else runs, and so do the fuzz targets (one per core). Each stage's
# time is printed as it ends, and a table of all stages closes the run.
#
# A C++ or C test that is skipped in any of these runs fails the whole run
# (VELORIN_ALLOW_SKIPS=1 only lists them). A ctest test that fails is run once
# more; the closing table counts these reruns (the goal is none). Switches:
# VELORIN_SKIP_SANITIZERS=1, VELORIN_SKIP_ARM=1, VELORIN_SKIP_FUZZ=1,
# VELORIN_SKIP_PACKAGES=1 (packages, wheel, docs); VELORIN_FUZZ_SECONDS (default 10).
set -euo pipefail
cd "$(dirname "$0")"

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
[ $quick = 0 ] || { VELORIN_SKIP_SANITIZERS=1; VELORIN_SKIP_ARM=1; VELORIN_SKIP_FUZZ=1; }

source scripts/setup.sh

build=${VELORIN_BUILD_DIR:-$VELORIN_ROOT/build}
jobs=$(velorin_jobs)
# Wait-bound tests at once: eight per core for ctest, four Python workers per core.
test_jobs=$((jobs * 8)); [ $test_jobs -le 64 ] || test_jobs=64
py_workers=$((jobs * 4)); [ $py_workers -le 32 ] || py_workers=32
# The sanitizer and ARM trees run their C++ tests in shards (see
# tests/cpp/CMakeLists.txt): there, starting a test program takes a fifth of a
# second of CPU, most of such a run one test a program.
shards=$((test_jobs * 2)); [ $shards -le 64 ] || shards=64
started=$SECONDS
state=$(mktemp -d)   # the stages' records (also from background stages)
logs=$build/test-logs  # the logs of the stages that run in the background
: >"$state/stages"; : >"$state/skipped"; : >"$state/reruns"

# record NAME SECONDS RESULT: one row of the closing table (a stage that ran
# in the background is marked so).
record() { printf '%s\t%s\t%s\n' "$1${STAGE_BACKGROUND:+ &}" "$2" "$3" >>"$state/stages"; }

# stage NAME COMMAND...: runs COMMAND as one stage of the run, prints its time
# and records it. COMMAND runs with errexit (as a job of its own: a function
# called on the left of || would not stop at its first failing command). A
# command may write its result line to $STAGE_RESULT.
stage() {
  local name=$1 t0=$SECONDS rc=0; shift
  local result_file
  result_file=$(mktemp "$state/result.XXXXXX")
  velorin_log "$name"
  STAGE_RESULT=$result_file "$@" &
  wait $! || rc=$?
  local result
  result=$(cat "$result_file"); rm -f "$result_file"
  if [ $rc = 0 ]; then result=${result:-passed}; else result="FAILED${result:+ ($result)}"; fi
  record "$name" $((SECONDS - t0)) "$result"
  velorin_log "$name: $result ($((SECONDS - t0)) s)"
  return $rc
}

# in_background NAME COMMAND...: starts COMMAND (one or more stages) in the
# background, its output in $logs/NAME.log; background_wait NAME waits for it
# and then shows that output.
declare -A bg_pids=()
in_background() {
  local name=$1; shift
  mkdir -p "$logs"
  velorin_log "$name: in the background (log: $logs/$name.log)"
  STAGE_BACKGROUND=1 "$@" >"$logs/$name.log" 2>&1 &
  bg_pids[$name]=$!
}
background_wait() {
  local name=$1 rc=0
  wait "${bg_pids[$name]}" || rc=$?
  unset "bg_pids[$name]"
  cat "$logs/$name.log"
  return $rc
}
# A run that stops early ends what it left in the background, children first
# seen, then the job itself.
kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
# summary: the table of the stages run so far, also when a stage failed.
summary_shown=0
summary() {
  summary_shown=1
  velorin_log "Summary: $((SECONDS - started)) s in all on $jobs cores (stages marked & were built in the background, beside the tests after them)"
  awk -F'\t' '{ printf "  %-58s %5s s  %s\n", $1, $2, $3 }' "$state/stages"
  echo "  reruns: $(wc -l <"$state/reruns")"
  sed 's/^/    /' "$state/reruns"
}
on_exit() {
  local pid
  for pid in "${bg_pids[@]}"; do kill_tree "$pid"; done
  [ $summary_shown = 1 ] || summary
  rm -rf "$state"
}
trap on_exit EXIT

# ctest_run NAME DIR [prefix command...] -- [ctest args...]: runs DIR's tests.
# A failing test is run once more: a fault that shows only now and then is
# still reported (the table counts each rerun and names it in the log).
ctest_run() {
  local name=$1 dir=$2 log rc=0; shift 2
  local prefix=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do prefix+=("$1"); shift; done
  shift
  log="$dir/ctest-${name// /-}.log"
  "${prefix[@]}" ctest --test-dir "$dir" --output-on-failure --repeat until-pass:2 "$@" 2>&1 | tee "$log" || rc=$?
  local line reruns
  while IFS= read -r line; do
    printf '%s: %s\n' "$name" "$line" >>"$state/skipped"
  done < <(sed -n '/The following tests did not run:/,/^$/{/^[[:space:]]*[0-9]\+ - /p}' "$log" |
           sed 's/^[[:space:]]*[0-9]* - //')
  reruns=$(grep -cE '^ *Start +[0-9]+: .* \(run 2/2\)$' "$log" || true)
  grep -E '^ *Start +[0-9]+: .* \(run 2/2\)$' "$log" | sed -E "s/^ *Start +[0-9]+: (.*) \(run 2\/2\)$/$name: \1/" \
    >>"$state/reruns" || true
  local passed
  passed=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
  echo "${passed:-no ctest result}, $reruns rerun(s)" >"$STAGE_RESULT"
  return $rc
}

# The tests that may run beside others, many at once; then those that measure
# time or hold the stream to the chip's clock (labels timing and alone), one
# at a time; under an emulator only the latter.
ctest_parallel() { ctest_run "$@" -j "$test_jobs" -LE 'timing|alone'; }
ctest_timing() { ctest_run "$@" -L 'timing|alone'; }
ctest_alone() { ctest_run "$@" -L alone; }

pytest_dirs=()
for d in tests/python tests/cli; do [ -d "$d" ] && pytest_dirs+=("$d"); done
# pytest_run ARGS...: the Python and command tests against the plain build,
# with the shim (which fakes the GPIO tree only when asked to:
# VELORIN_SIM_GPIO=1). Each test makes its own chips, bus nodes, temporary
# directories and ports, so workers do not meet.
pytest_run() {
  [ ${#pytest_dirs[@]} -gt 0 ] || { echo "no Python tests" >"$STAGE_RESULT"; return 0; }
  local log=$build/pytest.log rc=0
  VELORIN_BUILD_DIR=$build VELORIN_SIM_GPIO=1 LD_PRELOAD="$build/sim/libvelorin_sim_preload.so" \
    "$VELORIN_PY" -m pytest -q -rs -p no:cacheprovider "$@" "${pytest_dirs[@]}" 2>&1 | tee "$log" || rc=$?
  grep -E '^[0-9]+ (passed|failed)|^=+ .*(passed|failed).* =+$| in [0-9.]+s' "$log" | tail -n 1 |
    sed -E 's/^=+ //; s/ =+$//' >"$STAGE_RESULT"
  # pytest's 5: every test of the selection was deselected.
  [ $rc = 0 ] || [ $rc = 5 ]
}

# The builds. plain_build: without debug information (this build is run, not
# stepped through, and -g costs about a third of its compile time).
plain_build() {
  velorin_build "$build" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
}
# san_build SANITIZER DIR: unoptimised (these runs look for races and memory
# errors, and -O0 builds in a fraction of the time); -g1 keeps what the
# reports' stack traces show (functions, files and lines) for less compile
# time than -g. The test programs carry the virtual chip's shim linked in, so
# the i2c-dev and GPIO paths run here too. Only what the tests run is built.
san_build() {
  velorin_configure "$2" -DVELORIN_SANITIZE="$1" -DVELORIN_TEST_SHARDS=$shards -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVELORIN_BUILD_PYTHON=OFF -DVELORIN_BUILD_TOOLS=OFF -DVELORIN_BUILD_BENCH=OFF
  cmake --build "$2" -j "$jobs" --target velorin_tests velorin_c_tests
}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# TSan needs a mapping layout that high-entropy ASLR can break; run without ASLR.
norand=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); fi

# arm_build TRIPLE: cross-builds for TRIPLE into $build-TRIPLE (optimised: the
# emulated programs run several times slower than native ones; -O1, as the
# tests mostly wait on the virtual chip and -O2 costs a third more compile
# time for little run time); a warning in its output fails the stage. Its
# tests run under qemu-user without the timing tests, whose bounds mean
# nothing there.
arm_build() {
  local triple=$1 dir=$build-$1
  cmake -S "$VELORIN_ROOT" -B "$dir" -G Ninja --toolchain "$VELORIN_ROOT/cmake/$triple.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O1 -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DVELORIN_SANITIZE= -DVELORIN_BUILD_PYTHON=OFF -DVELORIN_BUILD_BENCH=OFF \
    -DVELORIN_BUILD_TESTS=ON -DVELORIN_BUILD_TOOLS=ON -DVELORIN_BUILD_SIM=ON -DVELORIN_TEST_SHARDS=$shards >/dev/null
  cmake --build "$dir" -j "$jobs" 2>&1 | tee "$dir/build.log"
  if grep -q 'warning:' "$dir/build.log"; then
    echo "the $triple build has warnings (see above)" | tee "$STAGE_RESULT" >&2
    return 1
  fi
  echo "built without warnings" >"$STAGE_RESULT"
}
arm_triples=(aarch64-linux-gnu arm-linux-gnueabihf)

have_libfuzzer() {
  command -v clang++ >/dev/null && [ -f "$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a")" ]
}
fuzz_dir=$build-fuzz

# setup: every package of the run, installed before anything runs beside
# anything else (apt takes one at a time).
have_cross=0 have_fuzz=0
setup() {
  velorin_setup
  # The live view's page is tested in a headless Chromium.
  command -v chromium >/dev/null || velorin_apt_install chromium ||
    velorin_log "SKIPPED the live view's browser test: chromium could not be installed"
  if [ "${VELORIN_SKIP_FUZZ:-0}" != 1 ]; then
    # libFuzzer comes with clang's runtime libraries.
    have_libfuzzer || velorin_apt_install clang libclang-rt-dev || true
  fi
  if [ "${VELORIN_SKIP_ARM:-0}" != 1 ]; then velorin_need_cross || true; fi
  if [ $quick = 0 ] && [ "${VELORIN_SKIP_PACKAGES:-0}" != 1 ]; then velorin_need_packaging; velorin_need_docs; fi
}
stage setup setup
velorin_setup  # installed now: sets this shell's VELORIN_PY and configure arguments
if [ "${VELORIN_SKIP_FUZZ:-0}" != 1 ] && have_libfuzzer; then have_fuzz=1; fi
if [ "${VELORIN_SKIP_ARM:-0}" != 1 ] && velorin_have_cross; then have_cross=1; fi
sanitizers=1; [ "${VELORIN_SKIP_SANITIZERS:-0}" != 1 ] || sanitizers=0

stage "plain build" plain_build

# The two lanes: each build compiles in the background while the tests of the
# build before it run.
fuzz_build() { VELORIN_FUZZ_JOBS=$jobs VELORIN_FUZZ_BUILD_DIR=$fuzz_dir tests/fuzz/run.sh --build; }
[ $sanitizers = 0 ] || in_background asan stage "ASan+UBSan build" san_build address "$build-asan"
stage "plain C++/C tests" ctest_parallel plain "$build" --
stage "Python and command tests" pytest_run -n "$py_workers" -m "not timing"
if [ $sanitizers = 1 ]; then
  background_wait asan
  in_background tsan stage "TSan build" san_build thread "$build-tsan"
  stage "ASan+UBSan C++/C tests" ctest_parallel asan "$build-asan" --
  background_wait tsan
fi
next_builds() {
  if [ $have_fuzz = 1 ]; then stage "fuzz build" fuzz_build; fi
  if [ $have_cross = 1 ]; then stage "${arm_triples[0]} build" arm_build "${arm_triples[0]}"; fi
}
[ $quick = 1 ] || in_background next next_builds
[ $sanitizers = 0 ] || stage "TSan C++/C tests" ctest_parallel tsan "$build-tsan" "${norand[@]}" --
[ $quick = 1 ] || background_wait next
if [ $have_cross = 1 ]; then
  in_background armhf stage "${arm_triples[1]} build" arm_build "${arm_triples[1]}"
  stage "${arm_triples[0]} C++/C tests (qemu-user)" ctest_parallel "${arm_triples[0]}" "$build-${arm_triples[0]}" --
  background_wait armhf
  stage "${arm_triples[1]} C++/C tests (qemu-user)" ctest_parallel "${arm_triples[1]}" "$build-${arm_triples[1]}" --
fi

# What users install and look up: the Debian packages (from the builds
# above), the wheel and sdist (scripts/test_packages.sh), and the API
# reference (docs.sh; a warning fails it).
packages_run() {
  scripts/test_packages.sh "$build"
  ./docs.sh "$build/docs"
}
if [ $quick = 0 ] && [ "${VELORIN_SKIP_PACKAGES:-0}" != 1 ]; then
  stage "packages, wheel, sdist, docs" packages_run
fi

# Alone: the tests that measure time, one at a time, then the fuzz targets.
stage "plain C++/C tests one at a time" ctest_timing "plain timing" "$build" --
stage "Python and command tests one at a time" pytest_run -m timing
if [ $sanitizers = 1 ]; then
  stage "ASan+UBSan C++/C tests one at a time" ctest_timing "asan timing" "$build-asan" --
  stage "TSan C++/C tests one at a time" ctest_timing "tsan timing" "$build-tsan" "${norand[@]}" --
fi
if [ $have_cross = 1 ]; then
  for triple in "${arm_triples[@]}"; do
    stage "$triple C++/C tests one at a time (qemu-user)" ctest_alone "$triple alone" "$build-$triple" --
  done
fi
if [ $have_fuzz = 1 ]; then
  fuzz_run() {
    VELORIN_FUZZ_JOBS=$jobs VELORIN_FUZZ_BUILD_DIR=$fuzz_dir tests/fuzz/run.sh --run "${VELORIN_FUZZ_SECONDS:-10}"
    echo "${VELORIN_FUZZ_SECONDS:-10} s per target, passed" >"$STAGE_RESULT"
  }
  stage "fuzzing" fuzz_run
fi

# What was not run, in the table too.
[ $quick = 0 ] || record "sanitizers, fuzzing, arm64, armhf" - "not run (--quick)"
if [ $quick = 0 ]; then
  [ $sanitizers = 1 ] || record "ASan+UBSan, TSan" - "not run (VELORIN_SKIP_SANITIZERS=1)"
  if [ "${VELORIN_SKIP_FUZZ:-0}" = 1 ]; then record fuzzing - "not run (VELORIN_SKIP_FUZZ=1)"
  elif [ $have_fuzz = 0 ]; then
    velorin_log "!!!!!!!! SKIPPED fuzzing: clang with libFuzzer could not be installed"
    record fuzzing - "NOT RUN (no clang with libFuzzer)"
  fi
  [ "${VELORIN_SKIP_PACKAGES:-0}" != 1 ] || record "packages, wheel, sdist, docs" - "not run (VELORIN_SKIP_PACKAGES=1)"
  if [ "${VELORIN_SKIP_ARM:-0}" = 1 ]; then record "arm64, armhf" - "not run (VELORIN_SKIP_ARM=1)"
  elif [ $have_cross = 0 ]; then
    velorin_log "!!!!!!!! SKIPPED the arm64 and armhf builds and tests: the cross toolchains" \
                "(crossbuild-essential-arm64, crossbuild-essential-armhf) or qemu-user could not be installed"
    record "arm64, armhf" - "NOT RUN (no cross toolchains or qemu-user)"
  fi
fi

summary
skips=$(wc -l <"$state/skipped")
if [ "$skips" -gt 0 ]; then
  velorin_log "!!!!!!!! $skips C++/C tests did NOT run:"
  sed 's/^/  /' "$state/skipped"
  if [ "${VELORIN_ALLOW_SKIPS:-0}" != 1 ]; then
    echo "A skipped test hides what it tests: make it run (VELORIN_ALLOW_SKIPS=1 only lists them)." >&2
    exit 1
  fi
fi
velorin_log "All tests passed"
