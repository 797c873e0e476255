"""velorin read --gpio ... --any-motion: on the virtual chip whose INT pin
latches as the datasheet says, one reading each time the moving sensor
starts moving, and nothing while it rests."""

from __future__ import annotations

import os

import pytest

from cli_support import base_env, run

LATCHED = {"VELORIN_SIM_INT": "latched", "VELORIN_SIM_MOVE_REST": "1,1"}


@pytest.mark.parametrize("shared", [False, True, "--sim"], ids=["own chip", "velorin sim", "--sim"])
@pytest.mark.parametrize("line", ["17", "gpiochip0:17"])
def test_a_reading_per_start_of_motion(tool, shim, line, shared):
    read = [tool, "read", "--gpio", line, "--any-motion", "0.5", "--duration", "5.5", "--format", "csv"]
    if shared == "--sim":
        # The command runs itself under velorin sim with the INT pin latched.
        result = run([*read, "--sim"], env=base_env(VELORIN_SIM_MOVE_REST="1,1"))
    elif shared:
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


@pytest.mark.parametrize("args, note", [
    (["--mode", "AMG", "--accel-range", "16", "--high-g", "150"], "the virtual chip's INT pin latches"),
    ([], "it rises only for the interrupt sources set up"),
])
def test_sim_raises_int_only_for_what_was_set_up(tool, args, note):
    # As on a board: no shake above 150 m/s², and no source at all, raise INT.
    result = run([tool, "read", "--sim", "--gpio", "17", *args, "--duration", "1.5", "--format", "csv"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[1:] == []
    assert "velorin: --sim with --gpio: " in result.stderr and note in result.stderr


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


def test_a_fifo_as_the_chip_fails_at_once(tool, shim, tmp_path):
    fifo = tmp_path / "chip"
    os.mkfifo(fifo)
    env = base_env(LD_PRELOAD=str(shim), VELORIN_SIM_GPIO="1", VELORIN_SIM_I2C="/dev/i2c-1")
    result = run([tool, "read", "--gpio", f"{fifo}:3", "--count", "1"], env=env, timeout=20)
    assert result.returncode == 1
    assert (f"Failed to request GPIO line 3 of {fifo} for interrupt monitoring: a FIFO, not a GPIO character "
            "device") in result.stderr

# A line by its name (as the board's device tree names it), by chip and
# offset, or by a bare number, which is the character device's line where the
# kernel has a character device; sysfs:N is the sysfs numbering.
@pytest.mark.parametrize("line, failure", [
    ("GPIO17", None),
    ("gpiochip0:17", None),
    ("17", None),
    ("sysfs:17", None),
    ("GPIO99", "no GPIO line named 'GPIO99' on the GPIO character devices"),
    ("99", "could not request line 99 of gpiochip0 (does the chip exist, and is the line free? "
           "A number in the sysfs numbering is given as --gpio sysfs:N)"),
    ("sysfs:99", "the interrupt reader could not be started on GPIO line 99"),
])
def test_gpio_lines_by_name_chip_line_or_number(tool, line, failure):
    result = run([tool, "sim", "--", tool, "read", "--gpio", line, "--count", "3", "--format", "csv"])
    assert result.returncode == (1 if failure else 0), result.stderr
    if failure:
        assert failure in result.stderr
    else:
        assert len(result.stdout.splitlines()) == 4


def test_a_bare_number_is_the_sysfs_number_without_a_character_device(tool, shim):
    if os.path.exists("/dev/gpiochip0"):
        pytest.skip("this machine has a GPIO character device")
    env = base_env(LD_PRELOAD=str(shim), VELORIN_SIM_I2C="/dev/i2c-1")  # no virtual GPIO at all
    result = run([tool, "read", "--gpio", "17", "--count", "1"], env=env)
    assert result.returncode == 1
    assert "the interrupt reader could not be started on GPIO line 17" in result.stderr


def latched_env(shim, move_rest):
    return base_env(LD_PRELOAD=str(shim), VELORIN_SIM_GPIO="1", VELORIN_SIM_I2C="/dev/i2c-1", VELORIN_SIM_MOTION="1",
                    VELORIN_SIM_INT="latched", VELORIN_SIM_MOVE_REST=move_rest)


# Each source, with a setting the moving sensor reaches and one it does not
# (moving 1 s, resting 1 s; its hand shakes it by up to 4 m/s² and 10 dps).
@pytest.mark.parametrize("args, move_rest, fires", [
    (["--high-g", "11"], "1,1", True),   # gravity plus the shake on one axis
    (["--high-g", "30"], "1,1", False),
    (["--gyro-any-motion", "1"], "1,1", True),
    (["--gyro-any-motion", "100"], "1,1", False),
    (["--slow-motion", "0.5"], "1,1", True),
    (["--slow-motion", "15"], "1,1", False),
    (["--no-motion", "0.5,1"], "1,2", True),   # still for 1 s of each 2 s rest
    (["--no-motion", "0.5,3"], "1,2", False),  # never still for 3 s
    (["--mode", "AMG", "--gyro-range", "125", "--gyro-high-rate", "8"], "1,1", True),
    (["--mode", "AMG", "--gyro-range", "125", "--gyro-high-rate", "100"], "1,1", False),
])
def test_each_source_fires_when_the_motion_meets_it(tool, shim, args, move_rest, fires):
    result = run([tool, "read", "--gpio", "17", *args, "--duration", "3", "--format", "csv"],
                 env=latched_env(shim, move_rest))
    assert result.returncode == 0, result.stderr
    rows = result.stdout.splitlines()[1:]
    assert bool(rows) == fires, result.stdout


@pytest.mark.parametrize("args, message", [
    (["--high-g", "12"], "--high-g needs --gpio"),
    (["--gyro-high-rate", "50"], "--gyro-high-rate needs --gpio"),
    (["--gpio", "17", "--high-g", "abc"], "--high-g needs a positive threshold in m/s², or THRESHOLD,SECONDS"),
    (["--gpio", "17", "--high-g", "12,0"], "--high-g needs a positive threshold in m/s², or THRESHOLD,SECONDS"),
    (["--gpio", "17", "--no-motion", "0.5,"], "--no-motion needs a positive threshold in m/s², or THRESHOLD,SECONDS"),
    (["--gpio", "17", "--slow-motion", "0.5,2"], "--slow-motion needs a positive threshold in m/s², not '0.5,2'"),
    (["--gpio", "17", "--gyro-any-motion", "-4"], "--gyro-any-motion needs a positive threshold in dps, not '-4'"),
    (["--gpio", "17", "--no-motion", "1", "--slow-motion", "1"], "choose one: --no-motion or --slow-motion"),
])
def test_interrupt_usage_errors(tool, args, message):
    result = run([tool, "read", *args])
    assert result.returncode == 2
    assert message in result.stderr


# The driver's range, for the sensor range set in the same command (in a
# mode where that range is in force).
@pytest.mark.parametrize("args, message", [
    (["--mode", "AMG", "--accel-range", "2", "--high-g", "25"],
     "high-g threshold 25 m/s2 is out of range (0 to 19.5304 m/s2 at the +-2 g range)"),
    (["--high-g", "12,1"], "high-g duration 1 s is out of range"),
    (["--no-motion", "0.5,400"], "no-motion duration 400 s is out of range (1 to 336 s)"),
    (["--mode", "AMG", "--gyro-range", "125", "--gyro-high-rate", "200"],
     "gyroscope high-rate threshold 200 dps is out of range"),
])
def test_a_value_the_chip_cannot_hold_fails_with_the_range(tool, shim, args, message):
    result = run([tool, "read", "--gpio", "17", *args, "--count", "1"], env=latched_env(shim, "1,1"))
    assert result.returncode == 1
    assert message in result.stderr


def test_the_range_given_converts_the_threshold(tool, shim):
    # 25 m/s² is beyond the ±2 g range (above) but within ±16 g.
    result = run([tool, "read", "--gpio", "17", "--mode", "AMG", "--accel-range", "16", "--high-g", "25",
                  "--duration", "1"], env=latched_env(shim, "1,1"))
    assert result.returncode == 0, result.stderr


# In a fusion mode a range given is kept but not in force: a threshold is not
# converted for it (nor refused for it); the command says why.
@pytest.mark.parametrize("args, option", [
    (["--accel-range", "2", "--high-g", "25"], "--accel-range"),
    (["--gyro-range", "125", "--gyro-high-rate", "200"], "--gyro-range"),
])
def test_a_range_not_in_force_does_not_convert_a_threshold(tool, shim, args, option):
    result = run([tool, "read", "--gpio", "17", *args, "--count", "1"], env=latched_env(shim, "1,1"))
    assert result.returncode == 2
    assert f"{option} is not in force in NDOF mode (the fusion sets its own)" in result.stderr
    assert "out of range" not in result.stderr
