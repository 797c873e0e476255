"""The sample stream's closing counters (text and JSON) and the real-time
priority of the thread that reads the chip (read and view)."""

from __future__ import annotations

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

from cli_support import base_env, run

COUNTERS = ["delivered", "missed", "dropped", "corrupted", "unconfirmed", "invalid", "read_failures", "resyncs"]
TEXT = re.compile(r"^velorin: stream: (\d+) rows, (\d+) samples delivered, (\d+) missed, (\d+) dropped, "
                  r"(\d+) corrupted frames caught, (\d+) unconfirmed, (\d+) invalid, (\d+) read failures, "
                  r"(\d+) resyncs, (period [0-9.]+ ms|period not locked)$")


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_stream_summary_counts_the_frames_read_while_the_chip_had_no_sample(tool, fmt):
    # Another program's `velorin offsets` takes the shared chip through CONFIG
    # mode, where its outputs hold no sample: the frames the stream reads
    # then are counted as invalid, and none is delivered.
    script = (f"'{tool}' read --duration 3 --format {fmt} >/dev/null & sleep 1; "
              f"for i in 1 2 3; do '{tool}' offsets >/dev/null || exit 1; done; wait $!")
    result = run([tool, "sim", "--", "sh", "-c", script], env=base_env(), timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    if fmt == "json":
        record = json.loads(next(line for line in lines if line.startswith('{"stream":')))["stream"]
        assert list(record) == ["rows", *COUNTERS, "period_ms"]
        counts = dict(record)
    else:
        match = next(m for m in map(TEXT.match, lines) if m)
        counts = dict(zip(["rows", *COUNTERS], map(int, match.groups()[:9])))
        assert not any(line.startswith('{"stream":') for line in lines)
    assert counts["rows"] >= 25 and counts["delivered"] >= counts["rows"]
    assert counts["invalid"] >= 1, result.stderr
    assert f"velorin: note: {counts['invalid']} frames invalid: " in result.stderr


def reader_threads(pid: int) -> list[tuple[int, int]]:
    """(policy, rt_priority) of each thread of the process."""
    threads = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        # Fields 40 and 41 of stat: rt_priority, policy (fields[0] is field 3).
        threads.append((int(fields[38]), int(fields[37])))
    return threads


SCHED_FIFO = 1
COMMANDS = {
    "read": ["read", "--sim", "--duration", "10", "--format", "csv"],
    "view": ["view", "--sim", "--port", "0"],
}


def started(proc: subprocess.Popen) -> None:
    """Waits for the command's first line of output: the stream or the view runs."""
    assert proc.stdout.readline(), proc.stderr.read()


def stopped(proc: subprocess.Popen) -> str:
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=20)
    return err


@pytest.mark.parametrize("command", COMMANDS)
def test_realtime_priority_runs_the_reading_thread_at_that_priority(tool, command):
    if os.geteuid() != 0:
        pytest.skip("setting a real-time priority needs root (CAP_SYS_NICE) here")
    proc = subprocess.Popen([str(tool), *COMMANDS[command], "--realtime-priority", "17"], env=base_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        started(proc)
        deadline = time.monotonic() + 5
        while (SCHED_FIFO, 17) not in reader_threads(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        threads = reader_threads(proc.pid)
    finally:
        err = stopped(proc)
    assert threads.count((SCHED_FIFO, 17)) == 1, threads
    assert "real-time priority" not in err


@pytest.mark.parametrize("command, warning", [
    ("read", "velorin: warning: Stream: real-time priority 17 refused (Operation not permitted); "
             "running at normal priority"),
    ("view", "velorin: warning: view: real-time priority 17 refused (Operation not permitted); "
             "running at normal priority"),
])
def test_realtime_priority_refused_warns_and_runs_at_normal_priority(tool, command, warning):
    # No RLIMIT_RTPRIO allowance, and for root no CAP_SYS_NICE: as for a
    # user who was given neither.
    if not shutil.which("prlimit") or (os.geteuid() == 0 and not shutil.which("setpriv")):
        pytest.skip("needs prlimit (and setpriv as root) from util-linux")
    prefix = ["prlimit", "--rtprio=0"] + (["setpriv", "--bounding-set=-sys_nice"] if os.geteuid() == 0 else [])
    proc = subprocess.Popen([*prefix, str(tool), *COMMANDS[command], "--realtime-priority", "17"], env=base_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        started(proc)
        time.sleep(0.5)
        threads = reader_threads(proc.pid)
    finally:
        err = stopped(proc)
    assert warning in err.splitlines(), err
    assert all(policy != SCHED_FIFO for policy, _ in threads), threads
    assert proc.returncode == 0, err


@pytest.mark.parametrize("args, message", [
    (["read", "--sim", "--raw"], "--realtime-priority applies to the sample stream: not with --raw or --gpio"),
    (["read", "--sim", "--gpio", "17"], "--realtime-priority applies to the sample stream: not with --raw or --gpio"),
    (["info", "--sim"], "--realtime-priority does not apply to 'info'"),
])
def test_realtime_priority_where_it_does_not_apply(velorin, args, message):
    result = velorin(*args, "--realtime-priority", "17")
    assert result.returncode == 2
    assert f"velorin: error: {message}" in result.stderr


@pytest.mark.parametrize("value", ["0", "100", "-1", "high"])
def test_realtime_priority_out_of_range(velorin, value):
    result = velorin("read", "--sim", "--realtime-priority", value)
    assert result.returncode == 2
    assert (f"--realtime-priority needs a real-time (SCHED_FIFO) priority, 1..99, not '{value}'"
            in result.stderr)
