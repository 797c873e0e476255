"""velorin read --gpio ... --any-motion: on the virtual chip whose INT pin
latches as the datasheet says, one reading each time the moving sensor
starts moving, and nothing while it rests."""

from __future__ import annotations

import pytest

from cli_support import base_env, run

LATCHED = {"VELORIN_SIM_INT": "latched", "VELORIN_SIM_MOVE_REST": "1,1"}


@pytest.mark.parametrize("shared", [False, True], ids=["own chip", "velorin sim"])
@pytest.mark.parametrize("line", ["17", "gpiochip0:17"])
def test_a_reading_per_start_of_motion(tool, shim, line, shared):
    read = [tool, "read", "--gpio", line, "--any-motion", "0.5", "--duration", "5.5", "--format", "csv"]
    if shared:
        # The chip, its motion and its INT pin are the server's; the reader's
        # process follows the pin over the socket.
        result = run([tool, "sim", "--", *read], env=base_env(**LATCHED))
    else:
        env = base_env(LD_PRELOAD=str(shim), VELORIN_SIM_GPIO="1", VELORIN_SIM_I2C="/dev/i2c-1", VELORIN_SIM_MOTION="1",
                       **LATCHED)
        result = run(read, env=env)
    assert result.returncode == 0, result.stderr
    rows = result.stdout.splitlines()[1:]
    # The sensor starts moving every 2 s. The set-up passes through CONFIG,
    # which restarts the chip's detectors: a motion under way then may count
    # as starting just as the reader starts; later ones are 2 s apart.
    times = [t for t in (float(r.split(",")[0]) for r in rows) if t > 0.3]
    assert 2 <= len(times) <= 3, result.stdout
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(1.7 < g < 2.3 for g in gaps), times


def test_free_running_edges_stay_the_default(tool, shim):
    env = base_env(LD_PRELOAD=str(shim), VELORIN_SIM_GPIO="1", VELORIN_SIM_I2C="/dev/i2c-1", VELORIN_SIM_MOTION="1")
    result = run([tool, "read", "--gpio", "17", "--count", "20", "--format", "csv"], env=env)
    assert result.returncode == 0, result.stderr
    assert len(result.stdout.splitlines()) == 21


@pytest.mark.parametrize("args, message", [
    (["--gpio", ":17"], "--gpio needs CHIP:LINE such as gpiochip0:17"),
    (["--gpio", "gpiochip0:x"], "--gpio needs CHIP:LINE such as gpiochip0:17"),
    (["--any-motion", "0.5"], "--any-motion needs --gpio"),
    (["--gpio", "17", "--any-motion", "-1"], "--any-motion needs a positive threshold"),
    (["--gpio", "17", "--any-motion", "abc"], "--any-motion needs a positive threshold"),
])
def test_usage_errors(tool, args, message):
    result = run([tool, "read", *args])
    assert result.returncode == 2
    assert message in result.stderr


def test_a_threshold_out_of_range_fails_with_the_range(tool, shim):
    env = base_env(LD_PRELOAD=str(shim), VELORIN_SIM_GPIO="1", VELORIN_SIM_I2C="/dev/i2c-1", VELORIN_SIM_MOTION="1", **LATCHED)
    result = run([tool, "read", "--gpio", "17", "--any-motion", "40", "--count", "1"], env=env)
    assert result.returncode == 1
    assert "accelerometer any-motion threshold 40 m/s2 is out of range (0 to 19.5" in result.stderr


def test_a_line_that_cannot_be_requested(tool, shim):
    env = base_env(LD_PRELOAD=str(shim), VELORIN_SIM_GPIO="1", VELORIN_SIM_I2C="/dev/i2c-1")
    result = run([tool, "read", "--gpio", "gpiochip0:200", "--count", "1"], env=env)
    assert result.returncode == 1
    assert "could not request line 200 of gpiochip0" in result.stderr
    assert "Failed to request GPIO line 200 of /dev/gpiochip0 for interrupt monitoring: Invalid argument" in result.stderr
