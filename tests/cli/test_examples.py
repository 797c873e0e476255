"""Every example in examples/ runs against the moving virtual sensor, the way
a user would run it on a board (the virtual chip answers on /dev/i2c-1)."""

from __future__ import annotations

import re

import pytest

from cli_support import EXAMPLES_BIN, EXAMPLES_SRC, PYTHON, base_env, run

ORIENTATION = re.compile(r"heading +[\d.]+ +roll +-?[\d.]+ +pitch +-?[\d.]+")

PYTHON_CASES = [
    # (script, arguments, a line every successful run prints, how many such lines)
    ("read_orientation.py", ["--count", "4", "--rate", "20"], ORIENTATION, 4),
    ("calibrate_and_save.py", ["--timeout", "20"], re.compile(r"^calibration restored$", re.M), 1),
    ("callback_reader.py", ["--seconds", "0.5"], re.compile(r"^#\s*\d+ heading", re.M), None),
    ("callback_reader.py", ["--seconds", "0.5", "--gpio", "4"], re.compile(r"^#\s*\d+ accel", re.M), None),
]


MOTION = re.compile(r"^motion #\d+ \(status 0x40\)", re.M)


def test_every_example_is_covered():
    covered = ({case[0] for case in PYTHON_CASES} | {"read_orientation.cpp", "read_orientation.c"}
               | {"wake_on_motion.py", "wake_on_motion.c"})
    present = {p.name for p in EXAMPLES_SRC.iterdir() if p.suffix in {".py", ".cpp", ".c"}}
    assert present == covered


@pytest.mark.parametrize("script,args,pattern,lines", PYTHON_CASES,
                         ids=[f"{c[0]} {' '.join(c[1])}" for c in PYTHON_CASES])
def test_python_example_runs_on_the_virtual_sensor(python_env, tmp_path, script, args, pattern, lines):
    result = run([PYTHON, EXAMPLES_SRC / script, *args], env=python_env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    found = pattern.findall(result.stdout)
    assert found, result.stdout
    if lines is not None:
        assert len(found) == lines
    if script == "calibrate_and_save.py":
        assert len((tmp_path / "bno055_calibration.bin").read_bytes()) == 22


def test_python_example_runs_under_velorin_sim(tool, module_dir, tmp_path):
    env = base_env(PYTHONPATH=str(module_dir))
    result = run([tool, "sim", "--", PYTHON, EXAMPLES_SRC / "read_orientation.py", "--count", "2"], env=env,
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert len(ORIENTATION.findall(result.stdout)) == 2


@pytest.mark.parametrize("program", ["read_orientation_cpp", "read_orientation_c"])
def test_compiled_example_runs_on_the_virtual_sensor(shim_env, program):
    binary = EXAMPLES_BIN / program
    if not binary.exists():
        pytest.skip(f"{binary} was not built")
    result = run([binary, "/dev/i2c-1", "3"], env=shim_env)
    assert result.returncode == 0, result.stderr
    assert len(ORIENTATION.findall(result.stdout)) == 3


@pytest.mark.parametrize("program", ["read_orientation_cpp", "read_orientation_c"])
def test_compiled_example_says_when_no_chip_is_found(program):
    binary = EXAMPLES_BIN / program
    if not binary.exists():
        pytest.skip(f"{binary} was not built")
    result = run([binary, "/dev/velorin-test-no-such-node", "1"], timeout=60)
    assert result.returncode == 1
    assert "no BNO055 found" in result.stderr


# The virtual sensor moves for 1 s and rests for 1 s; its INT pin latches as
# the chip's does. In 3.5 s it starts moving twice (at 0 and 2 s, counted
# from the start of the program, which sets up for about 1 s first): at least
# one and at most two motions, each reported once.
LATCHED = {"VELORIN_SIM_INT": "latched", "VELORIN_SIM_MOVE_REST": "1,1"}


def test_wake_on_motion_python(python_env, tmp_path):
    result = run([PYTHON, EXAMPLES_SRC / "wake_on_motion.py", "--seconds", "3.5"], env={**python_env, **LATCHED},
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert 1 <= len(MOTION.findall(result.stdout)) <= 2, result.stdout


def test_wake_on_motion_c(shim_env):
    binary = EXAMPLES_BIN / "wake_on_motion_c"
    if not binary.exists():
        pytest.skip(f"{binary} was not built")
    result = run([binary, "/dev/i2c-1", "17", "3.5"], env={**shim_env, **LATCHED})
    assert result.returncode == 0, result.stderr
    assert 1 <= len(MOTION.findall(result.stdout)) <= 2, result.stdout
