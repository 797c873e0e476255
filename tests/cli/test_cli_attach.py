"""Commands that look at the chip attach to it as it is, so that what one
command left (mode, offsets) survives into the next; the calibration store
brings the offsets back after a power cycle; errors give the driver's reason."""

from __future__ import annotations

import json
import subprocess
import time

import pytest

from cli_support import base_env

OFFSETS = bytes(range(1, 23))


@pytest.fixture
def session(tool, shim, tmp_path):
    """Runs a shell script under `velorin sim --` (one shared chip for all its
    processes), with $VELORIN the tool and the calibration store in tmp_path."""
    def call(script: str, *, timeout: float = 90) -> subprocess.CompletedProcess[str]:
        env = base_env(VELORIN=str(tool), XDG_STATE_HOME=str(tmp_path / "state"))
        return subprocess.run([str(tool), "sim", "--", "sh", "-c", script], env=env, capture_output=True,
                              text=True, timeout=timeout, cwd=tmp_path)
    return call


def offsets_lines(stdout: str) -> list[list[int]]:
    return [json.loads(line)["bytes"] for line in stdout.splitlines() if line.startswith('{"bytes"')]


def test_offsets_loaded_by_one_command_survive_into_the_next(session, tmp_path):
    (tmp_path / "calib.bin").write_bytes(OFFSETS)
    result = session("""
        $VELORIN offsets --load calib.bin > /dev/null &&
        $VELORIN info > /dev/null &&
        $VELORIN read --count 3 > /dev/null &&
        $VELORIN offsets --format json
    """)
    assert result.returncode == 0, result.stderr
    assert offsets_lines(result.stdout) == [list(OFFSETS)]


def test_info_keeps_the_mode_a_program_chose(session):
    result = session("$VELORIN info --mode AMG > /dev/null && $VELORIN info --format json")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["mode"] == "AMG"


def test_reset_on_request_loses_what_the_chip_held(session, tmp_path):
    (tmp_path / "calib.bin").write_bytes(OFFSETS)
    result = session("""
        $VELORIN offsets --load calib.bin > /dev/null &&
        $VELORIN offsets --reset --format json
    """)
    assert result.returncode == 0, result.stderr
    assert offsets_lines(result.stdout) == [[0] * 22]


def test_the_store_brings_the_calibration_back_after_a_power_cycle(session, tmp_path):
    result = session("""
        $VELORIN calibrate --save --format json &&
        $VELORIN sim --power-cycle &&
        $VELORIN offsets --format json &&
        $VELORIN info > /dev/null &&
        $VELORIN offsets --format json
    """)
    assert result.returncode == 0, result.stderr
    saved = json.loads(result.stdout.splitlines()[0])
    store = tmp_path / "state" / "velorin" / "i2c-1-0x28.bin"
    assert saved["saved_to"] == str(store)
    assert store.read_bytes() == bytes(saved["offsets"]["bytes"])
    after_power_cycle, after_info = offsets_lines(result.stdout)
    assert after_power_cycle == [0] * 22
    assert after_info == list(store.read_bytes())
    assert f"velorin: loaded the calibration from {store}" in result.stderr


@pytest.mark.parametrize("option, loaded", [("--no-calibration", False), ("--calibration other.bin", True)])
def test_the_store_can_be_skipped_or_replaced(session, tmp_path, option, loaded):
    store = tmp_path / "state" / "velorin"
    store.mkdir(parents=True)
    (store / "i2c-1-0x28.bin").write_bytes(bytes(22 * [9]))
    (tmp_path / "other.bin").write_bytes(OFFSETS)
    result = session(f"$VELORIN info {option} > /dev/null && $VELORIN offsets --format json")
    assert result.returncode == 0, result.stderr
    assert offsets_lines(result.stdout) == [list(OFFSETS) if loaded else [0] * 22]


def test_calibrate_save_checks_its_store_before_starting(tool, tmp_path):
    state = tmp_path / "state"
    state.write_text("not a directory")
    env = base_env(XDG_STATE_HOME=str(state))
    result = subprocess.run([str(tool), "calibrate", "--sim", "--save"], env=env, capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 1
    assert "cannot save the offsets to" in result.stderr


@pytest.mark.parametrize("args, message", [
    (("--i2c", "/dev/null"), "/dev/null is not an I2C adapter (Inappropriate ioctl for device)"),
    (("--i2c", "/"), "/ is not an I2C adapter (Is a directory)"),
    (("--uart", "/dev/null"), "/dev/null is not a serial port (Inappropriate ioctl for device)"),
    (("--i2c", "/dev/" + "i" * 5000), "the I2C bus node's name is too long (5005 characters; File name too long): "
                                      "name a node such as /dev/i2c-1"),
    (("--uart", "/dev/" + "u" * 5000), "the serial port's name is too long (5005 characters; File name too long): "
                                       "name a node such as /dev/ttyUSB0"),
])
def test_errors_say_what_is_wrong(velorin, args, message):
    result = velorin("info", *args, "-v")
    assert result.returncode == 1
    assert message in result.stderr
    assert "check wiring" not in result.stderr and "TX/RX" not in result.stderr


@pytest.mark.timing
def test_a_missing_chip_is_reported_within_about_a_second(tool, velorin):
    t0 = time.monotonic()
    result = velorin("sim", "--", tool, "info", "--address", "0x29")
    assert result.returncode == 1
    assert "no BNO055 answers on /dev/i2c-1, address 0x29" in result.stderr
    assert time.monotonic() - t0 < 5
