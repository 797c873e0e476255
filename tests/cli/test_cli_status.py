"""velorin info shows identity, status and the power-on self-test;
velorin selftest runs the built-in test and fails with a failing part."""

from __future__ import annotations

import json

import pytest

from cli_support import base_env, run


def chip_env(shim, **extra):
    return base_env(LD_PRELOAD=str(shim), VELORIN_SIM_I2C="/dev/i2c-1", **extra)


def test_info_shows_identity_status_and_power_on_test(tool, shim):
    result = run([tool, "info"], env=chip_env(shim))
    assert result.returncode == 0, result.stderr
    assert "parts         accelerometer 0xFB, magnetometer 0x32, gyroscope 0x0F" in result.stdout
    assert "firmware      3.8 (0x0308), bootloader 0x15" in result.stdout
    assert "status        5 fusion algorithm running; clock source free" in result.stdout
    assert "self-test     MCU passed, accelerometer passed, magnetometer passed, gyroscope passed" in result.stdout
    assert ("sensors       accel +-4 g 62.5 Hz normal; gyro 2000 dps 32 Hz normal; mag 10 Hz regular force "
            "(not in force: the fusion sets its own)") in result.stdout
    amg = json.loads(run([tool, "info", "--mode", "AMG", "--format", "json"], env=chip_env(shim)).stdout)
    assert amg["sensors"] == {"accel_range_g": 4, "accel_bandwidth_hz": 1000, "gyro_range_dps": 2000,
                              "gyro_bandwidth_hz": 523, "mag_rate_hz": 10, "accel_power": "normal",
                              "gyro_power": "normal", "mag_operation": "regular", "mag_power": "force",
                              "in_force": True}
    record = json.loads(run([tool, "info", "--format", "json"], env=chip_env(shim)).stdout)
    assert record["identity"] == {"chip_id": 160, "accel_id": 251, "mag_id": 50, "gyro_id": 15,
                                  "software_revision": 0x0308, "bootloader_revision": 0x15}
    assert record["status"]["text"] == "fusion algorithm running"
    assert record["power_on_self_test"]["passed"] is True


@pytest.mark.parametrize("passed, code, failing", [
    ("15", 0, None),
    ("11", 1, "gyroscope FAILED"),
    ("14", 1, "accelerometer FAILED"),
    ("13", 1, "magnetometer FAILED"),
])
def test_selftest_exit_status_per_part(tool, shim, passed, code, failing):
    env = chip_env(shim, VELORIN_SIM_SELF_TEST_PASSED=passed)
    result = run([tool, "selftest"], env=env)
    assert result.returncode == code, result.stdout + result.stderr
    if failing:
        assert failing in result.stdout
        assert "result        FAILED" in result.stdout
    else:
        assert "result        passed" in result.stdout
    record = json.loads(run([tool, "selftest", "--format", "json"], env=env).stdout)
    assert record["self_test"]["passed"] is (code == 0)


def test_selftest_without_a_chip_fails(tool):
    result = run([tool, "selftest", "--i2c", "/dev/velorin-test-no-such-node"], timeout=60)
    assert result.returncode == 1


def test_info_text_and_json_agree_on_the_placement(tool, shim):
    # The chip keeps the placement an earlier command gave it until its power
    # is cut; both forms show what it carries.
    env = base_env(LD_PRELOAD=str(shim), VELORIN_SIM_I2C="/dev/i2c-1")
    script = (f"{tool} info --axis P6 >/dev/null && {tool} info && {tool} info --format json && "
              f"{tool} sim --power-cycle && {tool} info && {tool} info --format json")
    result = run([tool, "sim", "--", "sh", "-c", script], env=env)
    assert result.returncode == 0, result.stderr
    texts = [line for line in result.stdout.splitlines() if line.startswith("  axes")]
    records = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    assert texts == ["  axes          placement P6", "  axes          placement P1 (as powered up)"]
    assert [r["axes"] for r in records] == ["P6", "P1"]
    assert [r["axis_map"] for r in records] == [{"config": 0x21, "sign": 0x07}, {"config": 0x24, "sign": 0x00}]
