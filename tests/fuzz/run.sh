#!/bin/sh
# Builds the libFuzzer targets with clang (in build-fuzz beside the source tree,
# or $VELORIN_FUZZ_BUILD_DIR) and runs each for the given number of seconds
# (default 20). Needs the Debian packages clang and libclang-rt-dev (libFuzzer
# and the sanitizer runtimes); on Debian 12 the clang package pulls in the
# matching libclang-rt-14-dev.
#
#   tests/fuzz/run.sh            # about 20 s per target
#   tests/fuzz/run.sh 1800       # the long run: 30 minutes per target
#   tests/fuzz/run.sh --build    # only the build; --run [seconds]: only the runs
#
# VELORIN_FUZZ_JOBS (default 2) is both the build's jobs and the number of
# targets that run at once (each takes one core).
#
# The corpus grows in <build>/tests/fuzz/corpus/<target> and is reused by the
# next run; a crash leaves its input in <build>/tests/fuzz/artifacts/.
set -eu

build_step=1 run_step=1
case "${1:-}" in
    --build) run_step=0; shift ;;
    --run) build_step=0; shift ;;
esac
seconds=${1:-20}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELORIN_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${VELORIN_FUZZ_JOBS:-2}

if [ $build_step = 1 ]; then
    generator=
    if command -v ninja >/dev/null 2>&1; then generator="-G Ninja"; fi
    # shellcheck disable=SC2086
    cmake -S "$root" -B "$build" $generator \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVELORIN_FUZZ=ON -DVELORIN_BUILD_PYTHON=OFF -DVELORIN_BUILD_TOOLS=OFF -DVELORIN_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$jobs" --target velorin_fuzz_targets
fi
[ $run_step = 1 ] || exit 0

out="$build/tests/fuzz"
mkdir -p "$out/artifacts"

# A few seeds, so that the first seconds are not spent finding the frame starts.
seed() {  # seed <target> <name> <printf format>
    mkdir -p "$out/corpus/$1"
    # shellcheck disable=SC2059
    printf "$3" >"$out/corpus/$1/seed-$2"
}
seed uart_exchange read-one '\000\001\273\001\240'
seed uart_exchange read-status '\000\001\356\007'
seed uart_exchange write-ok '\002\000\356\001'
seed uart_exchange burst '\003\000\273\022\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022'
seed calibration_file exact '\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026'
seed calibration_file short '\001\002\003'
seed burst_decoding zero '\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000'
seed block_decoding zero '\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000'

targets="uart_exchange calibration_file burst_decoding block_decoding"
fuzz() {  # fuzz <target>: one run; its exit status in $out/<target>.status
    status=0
    "$out/fuzz_$1" -max_total_time="$seconds" -max_len=600 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$1-" "$out/corpus/$1" 2>"$out/$1.log" || status=$?
    echo $status >"$out/$1.status"
}
# $jobs targets at a time.
running=0
for target in $targets; do
    echo "fuzz_$target: ${seconds} s"
    fuzz "$target" &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then wait; running=0; fi
done
wait

status=0
for target in $targets; do
    if [ "$(cat "$out/$target.status")" != 0 ]; then
        echo "fuzz_$target FAILED; see $out/$target.log" >&2
        tail -n 40 "$out/$target.log" >&2
        status=1
    else
        echo "fuzz_$target:"
        grep -E '^stat::number_of_executed_units|^Done' "$out/$target.log" || true
    fi
done
exit $status
