"""The sensor settings' options (--accel-range ... --mag-power): set on the
chip, read back by `velorin info`, kept by the chip for the next process, and
refused with the choices when a value is not one of them."""

from __future__ import annotations

import shlex

import pytest

from cli_support import base_env, run

ALL = ["--accel-range", "16", "--accel-bandwidth", "250", "--accel-power", "low-power-1",
       "--gyro-range", "250", "--gyro-bandwidth", "47", "--gyro-power", "fast-power-up",
       "--mag-rate", "30", "--mag-operation", "high-accuracy", "--mag-power", "normal"]
ALL_SHOWN = ("accel +-16 g 250 Hz low power 1; gyro 250 dps 47 Hz fast power up; "
             "mag 30 Hz high accuracy normal")


def sensors_line(info: str) -> str:
    return next(line for line in info.splitlines() if line.startswith("  sensors")).split(None, 1)[1]


def in_one_chip(tool, *commands: list[str]) -> list[str]:
    """Runs velorin commands one after the other on one virtual chip (as on a
    board: what one sets, the next finds); their outputs."""
    marker = "----"
    script = f"; echo {marker}; ".join(shlex.join([str(tool), *c]) for c in commands)
    result = run([tool, "sim", "--", "sh", "-c", script], env=base_env())
    assert result.returncode == 0, result.stderr
    return result.stdout.split(marker + "\n")


@pytest.mark.parametrize("given, shown", [
    (ALL, ALL_SHOWN),
    # Names as written in other ways, and numbers with other digits.
    (["--accel-bandwidth", "62.50", "--gyro-power", "Advanced_Power_Save", "--mag-operation", "LOW-POWER"],
     "accel +-4 g 62.5 Hz normal; gyro 2000 dps 523 Hz advanced power save; mag 10 Hz low power force"),
])
def test_settings_round_trip_and_stay_on_the_chip(tool, given, shown):
    first, again = in_one_chip(tool, ["info", "--mode", "AMG", *given], ["info"])
    assert sensors_line(first) == shown
    assert sensors_line(again) == shown


def test_a_setting_keeps_the_others_the_chip_has(tool):
    # The second process sets only the gyroscope's bandwidth and the
    # magnetometer's power: the rest stays as the first one set it.
    _, second = in_one_chip(tool, ["info", "--mode", "AMG", *ALL], ["info", "--gyro-bandwidth", "116",
                                                                     "--mag-power", "sleep"])
    assert sensors_line(second) == ("accel +-16 g 250 Hz low power 1; gyro 250 dps 116 Hz fast power up; "
                                    "mag 30 Hz high accuracy sleep")


def test_a_setting_in_a_fusion_mode_is_kept_but_not_in_force(tool):
    result = run([tool, "info", "--sim", "--mode", "NDOF", "--gyro-range", "500"])
    assert result.returncode == 0, result.stderr
    assert "the sensor settings are kept but not in force in NDOF mode" in result.stderr
    assert sensors_line(result.stdout).endswith("(not in force: the fusion sets its own)")
    assert "gyro 500 dps" in sensors_line(result.stdout)


def test_read_sets_them_too(tool):
    result = run([tool, "read", "--sim", "--mode", "AccOnly", "--accel-range", "2", "--count", "3", "--format", "csv"])
    assert result.returncode == 0, result.stderr
    assert "not in force" not in result.stderr
    assert len(result.stdout.splitlines()) == 4


@pytest.mark.parametrize("args, message", [
    (["info", "--accel-range", "3"], "--accel-range needs one of 2, 4, 8, 16 (g), not '3'"),
    (["info", "--accel-bandwidth", "62"], "--accel-bandwidth needs one of 7.81, 15.63, 31.25, 62.5, 125, 250, 500, "
                                          "1000 (Hz), not '62'"),
    (["read", "--gyro-range", "4000"], "--gyro-range needs one of 2000, 1000, 500, 250, 125 (dps), not '4000'"),
    (["view", "--gyro-power", "turbo"], "--gyro-power needs one of normal, fast-power-up, deep-suspend, suspend, "
                                        "advanced-power-save, not 'turbo'"),
    (["info", "--mag-rate", ""], "--mag-rate needs one of 2, 6, 8, 10, 15, 20, 25, 30 (Hz), not ''"),
    (["info", "--mag-power"], "--mag-power needs a value"),
    (["calibrate", "--mag-operation", "regular"], "--mag-operation does not apply to 'calibrate'"),
])
def test_a_bad_setting_is_a_usage_error(tool, args, message):
    result = run([tool, *args])
    assert result.returncode == 2
    assert message in result.stderr
