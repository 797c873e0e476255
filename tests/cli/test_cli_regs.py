"""velorin regs: both pages dumped, one register read or written (after a
question, or with -y), on the chip a velorin sim shares between processes as
a board's bus does."""

from __future__ import annotations

import re

import pytest

from cli_support import base_env, run


def sim_sh(tool, script, stdin=None):
    return run_input([tool, "sim", "--", "sh", "-c", script], stdin)


def run_input(cmd, stdin):
    import subprocess
    return subprocess.run([str(c) for c in cmd], input=stdin, env=base_env(), capture_output=True, text=True,
                          timeout=60)


def test_dump_shows_both_pages_like_i2cdump(velorin):
    result = velorin("regs", "--sim")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines.count("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f") == 2
    rows = [line for line in lines if re.fullmatch(r"[0-7]0:( [0-9a-f]{2}| --){16}", line)]
    assert len(rows) == 16
    page0, page1 = rows[:8], rows[8:]
    assert page0[0].startswith("00: a0 fb 32 0f")  # chip, accelerometer, magnetometer, gyroscope IDs
    assert page0[3].split()[1 + 7] == "--"        # INT_STA left alone
    assert page1[0].split()[1 + 7] == "01"        # PAGE_ID while page 1 is read
    assert page1[0].split()[1 + 8] == "0d"        # ACC_CONFIG: 4 g, 62.5 Hz, normal


def test_get_and_set_on_the_shared_chip(tool):
    # The page-1 settings take a write only in CONFIG mode, as on the chip:
    # the read-back shows what the register holds.
    script = (f"{tool} regs get 0x3d && {tool} regs set 0x3d 0x05 -y && {tool} regs get 0x3D && "
              f"{tool} regs set 0x08 0x0e --page 1 --yes && {tool} regs set 0x3d 0 -y && "
              f"{tool} regs set 0x08 0x0e --page 1 --yes && {tool} regs get 8 --page 1 && {tool} regs get 0x07")
    result = sim_sh(tool, script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["0x00", "0x05 (read back)", "0x05", "0x0d (read back)",
                                          "0x00 (read back)", "0x0e (read back)", "0x0e", "0x00"]
    assert "Continue?" not in result.stderr


@pytest.mark.parametrize("answer, written", [("y\n", True), ("yes\n", True), ("n\n", False), ("", False)])
def test_set_asks_first(tool, answer, written):
    result = sim_sh(tool, f"{tool} regs set 0x3d 0x07; echo status $?; {tool} regs get 0x3d", stdin=answer)
    assert "WARNING! This writes 0x07 to register 0x3D of page 0 of the BNO055 on /dev/i2c-1" in result.stderr
    assert "Continue? [y/N]" in result.stderr
    assert f"status {0 if written else 1}" in result.stdout
    assert result.stdout.splitlines()[-1] == ("0x07" if written else "0x00")
    if not written:
        assert "not written (answer y, or give -y to write without asking)" in result.stderr


@pytest.mark.parametrize("args, message", [
    (("get",), "regs get takes one register"),
    (("get", "0x80"), "regs needs a register 0x00..0x7F, not '0x80'"),
    (("set", "0x3d", "256"), "regs needs a value 0x00..0xFF, not '256'"),
    (("set", "0x3d"), "regs set takes a register and a value"),
    (("set", "0x07", "1", "-y"), "regs set does not write PAGE_ID (0x07): give --page 1 instead"),
    (("peek",), "regs takes dump, get REG or set REG VALUE, not 'peek'"),
    (("--page", "1"), "regs dump shows both pages"),
    (("get", "0", "--page", "2"), "--page needs a register page, 0 or 1"),
    (("get", "0", "--mode", "AMG"), "no --mode or --axis"),
])
def test_usage_errors(velorin, args, message):
    result = velorin("regs", "--sim", *args)
    assert result.returncode == 2
    assert message in result.stderr


def test_no_chip(velorin):
    result = velorin("regs", "--i2c", "/dev/velorin-test-no-such-bus", "get", "0")
    assert result.returncode == 1
    assert "no I2C bus node /dev/velorin-test-no-such-bus" in result.stderr
