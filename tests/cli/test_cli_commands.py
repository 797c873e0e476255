"""The velorin command end to end on the moving virtual sensor: in-process
(--sim) and through the preloaded shim on an I2C bus node (velorin sim --)."""

from __future__ import annotations

import json
import math
import os
import signal
import subprocess
import time

import pytest

from cli_support import base_env

CSV_ALL = ("seq,t,monotonic,wall,accel_x,accel_y,accel_z,mag_x,mag_y,mag_z,gyro_x,gyro_y,gyro_z,"
           "euler_roll,euler_pitch,euler_heading,roll_deg,pitch_deg,heading_deg,"
           "linear_x,linear_y,linear_z,gravity_x,gravity_y,gravity_z,quat_w,quat_x,quat_y,quat_z,temp,"
           "calib_sys,calib_gyro,calib_accel,calib_mag")
CSV_RAW = "t,accel_x,accel_y,accel_z,mag_x,mag_y,mag_z,gyro_x,gyro_y,gyro_z"
G = 9.80665


def norm(*v: float) -> float:
    return math.sqrt(sum(x * x for x in v))


@pytest.fixture(params=["in-process", "shim"])
def device(request, tool, velorin):
    """Runs a device command on the virtual sensor, either with --sim or as a
    program under `velorin sim --` reaching it through /dev/i2c-1."""
    def call(command: str, *args: object, **kwargs):
        if request.param == "in-process":
            return velorin(command, "--sim", *args, **kwargs)
        return velorin("sim", "--", tool, command, *args, **kwargs)
    call.kind = request.param
    return call


# ---------------------------------------------------------------------------
# Help

@pytest.mark.parametrize("command", ["", "info", "read", "calibrate", "offsets", "view", "sim", "demo"])
def test_help_is_on_every_command(velorin, command):
    result = velorin(*([command] if command else []), "--help")
    assert result.returncode == 0, result.stderr
    assert f"Usage: velorin {command or 'COMMAND'}" in result.stdout


def test_help_command_names_a_command(velorin):
    result = velorin("help", "read")
    assert result.returncode == 0
    assert "Usage: velorin read" in result.stdout


# ---------------------------------------------------------------------------
# info

def test_info_shows_identity_mode_calibration_and_diagnostics(device):
    result = device("info")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "BNO055 (chip id 0xA0)" in out
    assert "mode          NDOF" in out
    assert "calibration   sys " in out
    assert "diagnostics   0 write failures, 0 read failures, 0 reconnect attempts" in out
    bus = "virtual BNO055" if device.kind == "in-process" else "/dev/i2c-1, address 0x28"
    assert bus in out


@pytest.mark.parametrize("mode", ["IMUPlus", "ndof_fmc_off", "AMG", "Config"])
def test_info_brings_the_chip_up_in_the_mode_asked(velorin, mode):
    result = velorin("info", "--sim", "--mode", mode, "--axis", "P3")
    assert result.returncode == 0, result.stderr
    assert f"mode          {mode}".lower() in result.stdout.lower()
    assert "placement P3" in result.stdout


# ---------------------------------------------------------------------------
# read

def parse_csv(text: str, header: str) -> list[list[float]]:
    lines = text.splitlines()
    assert lines[0] == header
    rows = [[float(x) for x in line.split(",")] for line in lines[1:]]
    assert all(len(r) == len(header.split(",")) for r in rows)
    return rows


def test_read_csv_has_a_header_and_consistent_rows(device):
    result = device("read", "--count", 5, "--rate", 20)
    assert result.returncode == 0, result.stderr
    rows = parse_csv(result.stdout, CSV_ALL)
    assert len(rows) == 5
    cols = CSV_ALL.split(",")
    at = {name: i for i, name in enumerate(cols)}
    times = [r[at["t"]] for r in rows]
    assert times == sorted(times)
    for r in rows:
        assert norm(r[at["gravity_x"]], r[at["gravity_y"]], r[at["gravity_z"]]) == pytest.approx(G, abs=0.05)
        assert norm(r[at["quat_w"]], r[at["quat_x"]], r[at["quat_y"]], r[at["quat_z"]]) == pytest.approx(1, abs=2e-3)
        for axis in ("roll", "pitch", "heading"):
            assert math.degrees(r[at[f"euler_{axis}"]]) == pytest.approx(r[at[f"{axis}_deg"]], abs=0.02)
        assert 0 <= r[at["heading_deg"]] < 360
        assert r[at["temp"]] == pytest.approx(24, abs=2)


def test_read_rows_are_each_chip_sample_once_with_their_times(device):
    """Every chip sample at most once, numbered, with its monotonic and wall
    clock times; the stream's counters close the run on stderr."""
    before_wall = time.time()
    result = device("read", "--count", 30, "--rate", 100)
    after_wall = time.time()
    assert result.returncode == 0, result.stderr
    rows = parse_csv(result.stdout, CSV_ALL)
    at = {name: i for i, name in enumerate(CSV_ALL.split(","))}
    seqs = [int(r[at["seq"]]) for r in rows]
    assert seqs == sorted(set(seqs)), "no repeated rows"
    assert seqs[-1] - seqs[0] + 1 - len(seqs) <= 2, "gaps only when the host holds the stream up"
    data = [tuple(r[at["accel_x"]:]) for r in rows]
    assert len(set(data)) == len(data), "the moving sensor's samples all differ"
    for column in ("t", "monotonic", "wall"):
        values = [r[at[column]] for r in rows]
        assert values == sorted(values)
    assert all(before_wall - 1 <= r[at["wall"]] <= after_wall for r in rows)
    assert all(0 <= r[at["calib_sys"]] <= 3 for r in rows)
    summary = [line for line in result.stderr.splitlines() if line.startswith("velorin: stream: ")]
    assert len(summary) == 1
    for counter in ("samples delivered", "missed", "dropped", "corrupted frames caught", "unconfirmed"):
        assert counter in summary[0]


def test_read_json_lines_carry_every_output(device):
    result = device("read", "--count", 4, "--format", "json")
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(records) == 4
    for rec in records:
        assert set(rec) == {"seq", "t", "monotonic", "wall", "accel", "mag", "gyro", "euler", "euler_deg",
                            "linear_accel", "gravity", "quat", "temp", "calibration"}
        assert set(rec["calibration"]) == {"sys", "gyro", "accel", "mag"}
        assert all(len(rec[k]) == 3 for k in ("accel", "mag", "gyro", "linear_accel", "gravity"))
        assert set(rec["euler"]) == set(rec["euler_deg"]) == {"roll", "pitch", "heading"}
        assert norm(*rec["quat"].values()) == pytest.approx(1, abs=2e-3)
        assert norm(*rec["gravity"]) == pytest.approx(G, abs=0.05)
    assert records[0]["euler_deg"] != records[-1]["euler_deg"], "the virtual sensor should be moving"


def test_read_outputs_reads_only_those_asked_for(device):
    result = device("read", "--count", 4, "--format", "json", "--outputs", "quat,gravity")
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(records) == 4
    for rec in records:
        assert norm(*rec["quat"].values()) == pytest.approx(1, abs=2e-3)
        assert norm(*rec["gravity"]) == pytest.approx(G, abs=0.05)
        # Only what the stream read: no column of zeros for an output not read.
        assert set(rec) == {"seq", "t", "monotonic", "wall", "quat", "gravity"}
    assert "Euler angles' ranges unchecked" in result.stderr
    csv = device("read", "--count", 2, "--format", "csv", "--outputs", "quat,calib")
    assert csv.returncode == 0, csv.stderr
    assert csv.stdout.splitlines()[0] == (
        "seq,t,monotonic,wall,quat_w,quat_x,quat_y,quat_z,calib_sys,calib_gyro,calib_accel,calib_mag")


def test_read_outputs_is_for_the_stream_written_out(velorin, tmp_path):
    result = velorin("read", "--sim", "--outputs", "quat", "--mqtt", "mqtt://127.0.0.1:9")
    assert result.returncode == 2, result.stderr
    assert "--outputs" in result.stderr and "--mqtt" in result.stderr


@pytest.mark.parametrize("args", [("--outputs", "quaternion"), ("--outputs", "temp"), ("--outputs", "quat", "--raw")])
def test_read_outputs_refuses_what_it_cannot_read(velorin, args):
    result = velorin("read", "--sim", "--count", 1, *args)
    assert result.returncode == 2, result.stderr
    assert "--outputs" in result.stderr


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_read_raw_gives_only_the_raw_sensors(velorin, fmt):
    result = velorin("read", "--sim", "--raw", "--count", 3, "--format", fmt)
    assert result.returncode == 0, result.stderr
    if fmt == "csv":
        assert len(parse_csv(result.stdout, CSV_RAW)) == 3
    else:
        records = [json.loads(line) for line in result.stdout.splitlines()]
        assert len(records) == 3
        assert all(set(r) == {"t", "accel", "mag", "gyro"} for r in records)


def test_read_gpio_takes_readings_woken_by_the_interrupt_line(device):
    # --sim: the chip's latched INT pin, raised as the sensor starts moving
    # (every second); under velorin sim by default a free-running edge per sample.
    result = device("read", "--gpio", 17, "--any-motion", "0.5", "--count", 2, "--format", "json",
                    env=base_env(VELORIN_SIM_MOVE_REST="0.5,0.5"))
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(records) == 2
    assert all(set(r) == {"t", "accel", "mag", "gyro"} for r in records)


def test_read_for_a_duration_ends_by_itself(velorin):
    result = velorin("read", "--sim", "--duration", 0.5, "--rate", 20, "--format", "csv")
    assert result.returncode == 0, result.stderr
    rows = parse_csv(result.stdout, CSV_ALL)
    assert 3 <= len(rows) <= 12
    assert all(r[1] <= 0.5 for r in rows)


@pytest.mark.parametrize("args", [(), ("--raw",)], ids=["stream", "raw"])
def test_read_through_an_outage_logs_it_once_and_fails(velorin, shim_env, args):
    # The chip answers nothing for 2.5 s of the 6 s asked for.
    env = dict(shim_env, VELORIN_SIM_OUTAGE="2,2.5")
    result = velorin("read", "--i2c", "/dev/i2c-1", "--duration", 6, "--format", "csv", *args, env=env, timeout=60)
    assert result.returncode == 1, result.stderr
    warnings = [line for line in result.stderr.splitlines() if "warning:" in line]
    # Its start and its end, not a line per skipped read.
    assert len(warnings) <= 4, warnings
    assert result.stderr.count("I2C/UART readLen drop (frame skipped)") == 1
    assert "readLen drops ended: " in result.stderr
    assert "error: the chip gave no reading for 2." in result.stderr
    rows = result.stdout.splitlines()[1:]
    assert 20 <= len(rows) <= 40  # the readings before and after it


def test_read_table_redraws_in_place(velorin):
    result = velorin("read", "--sim", "--count", 3, "--format", "table")
    assert result.returncode == 0, result.stderr
    assert "heading" in result.stdout and "quaternion" in result.stdout
    assert "\033[" in result.stdout


def test_sim_serves_the_bus_node_given(tool, velorin):
    result = velorin("sim", "--i2c", "/dev/i2c-5", "--", tool, "read", "--i2c", "/dev/i2c-5", "--count", 2)
    assert result.returncode == 0, result.stderr
    assert len(parse_csv(result.stdout, CSV_ALL)) == 2


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_stops_the_reader_cleanly(tool, sig):
    proc = subprocess.Popen([str(tool), "read", "--sim", "--rate", "50", "--format", "csv"],
                            env=base_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        header = proc.stdout.readline()
        assert header.startswith("seq,t,monotonic,wall,accel_x")
        for _ in range(3):
            assert proc.stdout.readline()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert out == "" or out.endswith("\n")
    # Whole rows only, each as wide as the header.
    assert all(len(line.split(",")) == len(header.split(",")) for line in out.splitlines())


def test_a_closed_pipe_ends_the_reader(tool):
    proc = subprocess.run(f"'{tool}' read --sim --rate 50 | head -n 3", shell=True, env=base_env(),
                          capture_output=True, text=True, timeout=20)
    assert proc.returncode == 0
    assert len(proc.stdout.splitlines()) == 3


# ---------------------------------------------------------------------------
# calibrate and offsets

def offsets_json(result) -> dict:
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_calibrate_saves_the_offsets_once_fully_calibrated(device, tmp_path):
    path = tmp_path / "calibration.bin"
    result = device("calibrate", "--save", path)
    assert result.returncode == 0, result.stderr
    assert "sys 3/3  gyro 3/3  accel 3/3  mag 3/3" in result.stdout
    assert f"offsets saved to {path}" in result.stdout
    data = path.read_bytes()
    assert len(data) == 22 and any(data)


def test_calibrate_gives_up_after_its_timeout(velorin):
    result = velorin("calibrate", "--sim", "--timeout", 0.3, env=base_env(VELORIN_SIM_CALIB_SECONDS="30"))
    assert result.returncode == 1
    assert "not fully calibrated after 0.3 s" in result.stderr


def test_offsets_of_a_fresh_chip_are_zero(velorin):
    rec = offsets_json(velorin("offsets", "--sim", "--format", "json"))
    assert rec["bytes"] == [0] * 22
    assert rec["accel_radius"] == rec["mag_radius"] == 0


def test_offsets_save_then_load_round_trip(device, tmp_path):
    original = bytes([0x0D, 0x00, 0xF8, 0xFF, 0x22, 0x00, 0x1F, 0x00, 0x15, 0x01, 0xC0, 0xFF,
                      0xFE, 0xFF, 0x02, 0x00, 0x01, 0x00, 0xE8, 0x03, 0x95, 0x02])
    source = tmp_path / "in.bin"
    source.write_bytes(original)
    copy = tmp_path / "out.bin"
    rec = offsets_json(device("offsets", "--load", source, "--save", copy, "--format", "json"))
    assert bytes(rec["bytes"]) == original
    assert rec["accel_offset"] == [13, -8, 34]
    assert rec["mag_offset"] == [31, 277, -64]
    assert rec["gyro_offset"] == [-2, 2, 1]
    assert (rec["accel_radius"], rec["mag_radius"]) == (1000, 661)
    assert copy.read_bytes() == original


def test_offsets_text_shows_bytes_and_fields(velorin, tmp_path):
    source = tmp_path / "in.bin"
    source.write_bytes(bytes(range(1, 23)))
    result = velorin("offsets", "--sim", "--load", source)
    assert result.returncode == 0, result.stderr
    assert "offset bytes  01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16" in result.stdout
    assert "accel radius  5139" in result.stdout  # 0x1413


# ---------------------------------------------------------------------------
# demo

def test_demo_finishes_by_itself(velorin, tmp_path):
    started = time.monotonic()
    result = velorin("demo", "--keep", env=base_env(TMPDIR=str(tmp_path)), timeout=60)
    assert result.returncode == 0, result.stderr
    for step in ("1/5  Bring-up", "2/5  Calibration", "3/5  Live readings", "4/5  A reset", "5/5  Diagnostics"):
        assert step in result.stdout
    assert "fully calibrated" in result.stdout
    assert "the 22 offset bytes are back" in result.stdout
    saved = list(tmp_path.glob("velorin-demo-*/calibration.bin"))
    assert len(saved) == 1 and len(saved[0].read_bytes()) == 22
    assert time.monotonic() - started < 45
    assert "\033[" not in result.stdout, "no terminal control codes when not on a terminal"


@pytest.mark.parametrize("args, ends", [
    ((), "done"),
    (("--i2c", "/dev/velorin-test-no-such-bus"), "fails at once"),
])
def test_demo_removes_its_temporary_directory(velorin, tmp_path, args, ends):
    result = velorin("demo", *args, env=base_env(TMPDIR=str(tmp_path)), timeout=60)
    assert (result.returncode == 0) == (ends == "done"), result.stderr
    assert list(tmp_path.iterdir()) == [], "the demo left its temporary directory behind"


def test_demo_keep_keeps_the_directory_also_when_it_fails(velorin, tmp_path):
    result = velorin("demo", "--keep", "--i2c", "/dev/velorin-test-no-such-bus", env=base_env(TMPDIR=str(tmp_path)))
    assert result.returncode != 0
    assert [p.name[:len("velorin-demo-")] for p in tmp_path.iterdir()] == ["velorin-demo-"]


def test_stream_summary_says_not_locked_rather_than_a_zero_period(velorin):
    result = velorin("read", "--sim", "--count", 1, "--rate", 100)
    assert result.returncode == 0, result.stderr
    summary = next(line for line in result.stderr.splitlines() if line.startswith("velorin: stream: "))
    assert "period 0.000 ms" not in summary
    assert summary.endswith("period not locked") or float(summary.split("period ")[1].split()[0]) > 0


def test_stream_summary_explains_missed_samples(tool, tmp_path):
    # The reading process held up for 0.4 s (as by a busy machine) while the
    # chip, in the process of `velorin sim`, goes on making samples, which it
    # replaces before they are read.
    err, out = tmp_path / "err", tmp_path / "out"
    with open(err, "w") as stderr, open(out, "w") as stdout:
        proc = subprocess.Popen([str(tool), "sim", "--", str(tool), "read", "--i2c", "/dev/i2c-1", "--duration", "3",
                                 "--format", "csv"], stdout=stdout, stderr=stderr, env=base_env())
        # Held up once the stream delivers (the bring-up comes first).
        deadline = time.monotonic() + 20
        while len(out.read_text().splitlines()) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        reader = int(subprocess.run(["ps", "-o", "pid=", "--ppid", str(proc.pid)], capture_output=True,
                                    text=True).stdout.split()[0])
        os.kill(reader, signal.SIGSTOP)
        time.sleep(0.4)
        os.kill(reader, signal.SIGCONT)
        assert proc.wait(timeout=30) == 0
    lines = err.read_text().splitlines()
    summary = next(line for line in lines if line.startswith("velorin: stream: "))
    missed = int(summary.split(" samples delivered, ")[1].split(" missed")[0])
    assert missed > 0, summary
    assert f"velorin: note: {missed} samples missed: the chip made them but they were not read" in "\n".join(lines)



# Offsets of a chip that is not fully calibrated (or has none) are not kept
# unless asked for; loaded offsets are a saved calibration already.
@pytest.mark.parametrize("args, saved, message", [
    ((), False, "not saving the offsets: the chip has no offsets (all 22 bytes are zero"),
    (("--force",), True, "velorin: warning: saving the offsets anyway (--force): the chip has no offsets"),
])
def test_offsets_save_refuses_offsets_not_worth_keeping(velorin, tmp_path, args, saved, message):
    target = tmp_path / "calib.bin"
    result = velorin("offsets", "--sim", "--save", target, *args)
    assert result.returncode == (0 if saved else 1), result.stderr
    assert message in result.stderr
    assert target.exists() == saved


def test_offsets_save_refuses_a_chip_not_fully_calibrated(tool, shim, tmp_path):
    # Offsets on the chip, but its levels low (as after a load, or halfway
    # through a calibration).
    source = tmp_path / "in.bin"
    source.write_bytes(bytes(range(1, 23)))
    target = tmp_path / "out.bin"
    env = base_env(LD_PRELOAD=str(shim), VELORIN_SIM_I2C="/dev/i2c-1", VELORIN_SIM_CALIB_SECONDS="60")
    result = subprocess.run([str(tool), "sim", "--", "sh", "-c",
                             f"{tool} offsets --load {source} >/dev/null && {tool} offsets --save {target}"],
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "not saving the offsets: the chip is not fully calibrated (sys 0/3" in result.stderr
    assert not target.exists()
