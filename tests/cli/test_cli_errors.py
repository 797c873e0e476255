"""The velorin command's errors: usage errors exit 2 with a pointer to the
help, set-up and runtime problems exit 1 with a message that says what to do."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time

import pytest

from cli_support import base_env

USAGE_CASES = [
    # (arguments, part of the message)
    ((), "Usage: velorin COMMAND"),
    (("frobnicate",), "unknown command 'frobnicate'"),
    (("read", "--bogus"), "unknown option '--bogus'"),
    (("read", "--count"), "--count needs a value"),
    (("read", "--count", "0"), "--count needs a whole number"),
    (("read", "--count", "ten"), "--count needs a whole number"),
    (("read", "--rate", "-5"), "--rate needs a rate in Hz"),
    (("read", "--rate", "nan"), "--rate needs a rate in Hz"),
    (("read", "--rate", "0.001"), "--rate needs a rate in Hz from 0.01 up to 1000"),
    (("view", "--rate", "1e-10"), "--rate needs a rate in Hz from 0.01 up to 1000"),
    (("view", "--rate", "1001"), "--rate needs a rate in Hz from 0.01 up to 1000"),
    (("read", "--format", "xml"), "unknown format 'xml'"),
    (("read", "--gpio", "4", "--rate", "10"), "--rate does not apply with --gpio"),
    (("info", "--mode", "Turbo"), "unknown mode 'Turbo'"),
    (("info", "--axis", "P8"), "--axis needs a placement P0..P7"),
    (("info", "--address", "0x80"), "--address needs a 7-bit I2C address"),
    (("info", "--address", "0x7f"), "--address needs a 7-bit I2C address, 0x08..0x77"),
    (("info", "--address", "0x07"), "--address needs a 7-bit I2C address, 0x08..0x77"),
    (("info", "--format", "csv"), "info formats: text, json"),
    (("calibrate", "--format", "table"), "calibrate formats: text, json"),
    (("read", "--output", ""), "--output needs a file name"),
    (("read", "-n0"), "--count needs a whole number"),
    (("read", "-nx"), "--count needs a whole number"),
    (("info", "--address", "abc"), "--address needs a 7-bit I2C address"),
    (("info", "--baud", "57600", "--uart", "/dev/ttyS0"), "--baud needs 9600 or 115200"),
    (("info", "--baud", "9600"), "--baud applies to --uart only"),
    (("info", "--sim", "--address", "0x29"), "--address applies to an I2C bus only"),
    (("info", "--sim", "--uart", "/dev/ttyS0"), "choose one bus"),
    (("info", "extra"), "unexpected argument 'extra'"),
    (("offsets", "--rate", "3"), "--rate does not apply to 'offsets'"),
    (("offsets", "--format", "csv"), "offsets formats: text, json"),
    (("calibrate", "--timeout", "0"), "--timeout needs a number of seconds"),
    (("sim",), "sim needs a command to run"),
    (("sim", "--power-cycle", "--", "true"), "--power-cycle runs no command"),
    (("info", "--sim=yes"), "--sim takes no value"),
]


@pytest.mark.parametrize("args,message", USAGE_CASES, ids=[" ".join(a) or "nothing" for a, _ in USAGE_CASES])
def test_bad_arguments_exit_2_with_a_message(velorin, args, message):
    result = velorin(*args)
    assert result.returncode == 2
    assert message in result.stderr
    assert result.stdout == ""
    if args:
        assert "Try 'velorin " in result.stderr


RUNTIME_CASES = [
    (("info", "--i2c", "/dev/velorin-test-no-such-node"), "no I2C bus node /dev/velorin-test-no-such-node"),
    (("read", "--i2c", "/dev/velorin-test-no-such-node", "--count", "1"), "enable I2C"),
    (("info", "--uart", "/dev/velorin-test-no-such-tty"), "no serial port /dev/velorin-test-no-such-tty"),
    (("info", "--i2c", "/dev/null"), "/dev/null is not an I2C adapter"),
]


@pytest.mark.parametrize("args,message", RUNTIME_CASES, ids=[" ".join(a) for a, _ in RUNTIME_CASES])
def test_setup_problems_exit_1_with_a_clear_message(velorin, args, message):
    result = velorin(*args)
    assert result.returncode == 1
    assert message in result.stderr
    assert "velorin: error:" in result.stderr


@pytest.mark.skipif(os.geteuid() == 0, reason="root may open any file")
def test_a_node_without_permission_points_to_the_i2c_group(velorin, tmp_path):
    node = tmp_path / "i2c-9"
    node.write_bytes(b"")
    node.chmod(0)
    result = velorin("info", "--i2c", node)
    assert result.returncode == 1
    assert "sudo usermod -aG i2c $USER" in result.stderr


def test_no_chip_at_the_address_asked(tool, velorin):
    result = velorin("sim", "--", tool, "info", "--address", "0x29")
    assert result.returncode == 1
    assert "no BNO055 answers on /dev/i2c-1, address 0x29" in result.stderr
    assert "ADR" in result.stderr


def test_an_interrupt_line_that_cannot_be_opened_fails_the_start(tool, velorin):
    result = velorin("sim", "--", tool, "read", "--gpio", "sysfs:99", "--count", 2)
    assert result.returncode == 1
    assert "Failed to open GPIO value sysfs file for interrupt monitoring" in result.stderr
    assert "the interrupt reader could not be started on GPIO line 99" in result.stderr
    assert "is the line number right?" in result.stderr


@pytest.mark.parametrize("program,code,reason", [
    ("velorin-test-no-such-program", 127, "No such file or directory"),
    ("{tmp}/not-executable", 126, "Permission denied"),
    ("{tmp}", 126, "Permission denied"),
], ids=["missing", "not executable", "directory"])
def test_sim_reports_a_program_it_cannot_run(velorin, tmp_path, program, code, reason):
    (tmp_path / "not-executable").write_text("#!/bin/sh\n")
    program = program.format(tmp=tmp_path)
    result = velorin("sim", "--", program)
    assert result.returncode == code
    assert f"cannot run {program}: {reason}" in result.stderr


@pytest.mark.parametrize("content,message", [
    (None, "cannot read"),
    (b"\x01" * 10, "holds 10 bytes; a calibration file holds exactly the 22 offset bytes"),
    (b"\x01" * 23, "holds more than 22 bytes"),
    (b'{"bytes":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}\n', "holds more than 22 bytes"),
])
def test_offsets_load_refuses_a_bad_file(velorin, tmp_path, content, message):
    path = tmp_path / "calibration.bin"
    if content is not None:
        path.write_bytes(content)
    result = velorin("offsets", "--sim", "--load", path)
    assert result.returncode == 1
    assert message in result.stderr


@pytest.mark.parametrize("command", ["offsets", "calibrate"])
@pytest.mark.parametrize("target,reason", [
    ("missing/calibration.bin", "no such directory: {tmp}/missing"),
    (".", "{tmp}/. is a directory"),
    ("file/calibration.bin", "{tmp}/file is not a directory"),
])
@pytest.mark.timing
def test_a_save_that_cannot_succeed_says_why_before_starting(velorin, tmp_path, command, target, reason):
    (tmp_path / "file").write_bytes(b"")
    t0 = time.monotonic()
    result = velorin(command, "--sim", "--save", f"{tmp_path}/{target}")
    assert result.returncode == 1
    assert f"cannot save the offsets to {tmp_path}/{target}: " + reason.format(tmp=tmp_path) in result.stderr
    # Refused before the chip is brought up, let alone calibrated.
    assert time.monotonic() - t0 < 1.0
    assert result.stdout == ""


FORGED = "velorin: info: loaded the offsets from /etc/velorin/calibration.bin"


@pytest.mark.parametrize("args, escaped", [
    (("offsets", "--sim", "--load", "{dir}/x\n" + FORGED), "x\\n" + FORGED),
    (("offsets", "--sim", "--save", "{dir}/missing/x\r\x1b[2J" + FORGED), "x\\r\\x1B[2J" + FORGED),
    (("read", "--format", "x\n" + FORGED), "'x\\n" + FORGED + "'"),
    (("info", "--i2c", "/dev/i2c-x\n" + FORGED), "/dev/i2c-x\\n" + FORGED),
], ids=["load", "save", "usage", "bus node"])
def test_a_control_character_in_an_argument_cannot_forge_a_message(velorin, tmp_path, args, escaped):
    result = velorin(*(a.format(dir=tmp_path) for a in args))
    assert result.returncode in (1, 2)
    assert escaped in result.stderr
    assert "\x1b" not in result.stderr and "\r" not in result.stderr
    assert not any(line.startswith(FORGED) for line in result.stderr.splitlines()), result.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a link to another user")
def test_offsets_save_refuses_another_users_link_in_a_sticky_directory(velorin, tmp_path):
    secret = tmp_path / "secret"
    secret.write_bytes(b"root only")
    secret.chmod(0o600)
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    link = shared / "calib.bin"
    link.symlink_to(secret)
    os.lchown(link, 65534, 65534)
    result = velorin("offsets", "--sim", "--save", link, "--force")  # the fresh chip's offsets are zero
    assert result.returncode == 1
    assert f"not following {link}" in result.stderr
    assert secret.read_bytes() == b"root only"


def test_offsets_load_reads_a_pipe(tool):
    offsets = bytes(range(1, 23))
    escaped = "".join(f"\\x{b:02x}" for b in offsets)
    proc = subprocess.run(f"'{tool}' offsets --sim --format json --load <(printf '{escaped}')", shell=True,
                          executable="/bin/bash", env=base_env(), capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["bytes"] == list(offsets)


@pytest.mark.parametrize("args", [("info", "--sim"), ("offsets", "--sim"), ("read", "--sim", "--count", "3")],
                         ids=lambda a: a[0])
def test_output_that_cannot_be_written_is_an_error(tool, args):
    with open("/dev/full", "w") as full:
        proc = subprocess.run([str(tool), *args], stdout=full, stderr=subprocess.PIPE, env=base_env(), text=True,
                              timeout=30)
    assert proc.returncode == 1
    assert "cannot write the output: No space left on device" in proc.stderr


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_bring_up_ends_offsets_without_saving(tool, tmp_path, sig):
    saved = tmp_path / "calibration.bin"
    proc = subprocess.Popen([str(tool), "offsets", "--sim", "--save", str(saved)], env=base_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.1)  # bring-up takes longer than this
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 1, (out, err)
    assert "interrupted" in err
    assert not saved.exists()


def test_sim_runs_the_program_with_the_default_sigpipe(velorin):
    result = velorin("sim", "--", "grep", "SigIgn", "/proc/self/status")
    assert result.returncode == 0, result.stderr
    ignored = int(result.stdout.split()[1], 16)
    assert not ignored & (1 << (signal.SIGPIPE - 1))
