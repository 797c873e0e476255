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
    (("read", "--format", "xml"), "unknown format 'xml'"),
    (("read", "--gpio", "4", "--rate", "10"), "--rate does not apply with --gpio"),
    (("info", "--mode", "Turbo"), "unknown mode 'Turbo'"),
    (("info", "--axis", "P8"), "--axis needs a placement P0..P7"),
    (("info", "--address", "0x80"), "--address needs a 7-bit I2C address"),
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
    (("info", "--i2c", "/dev/null"), "no BNO055 answers on /dev/null, address 0x28"),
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
    result = velorin("sim", "--", tool, "read", "--gpio", 99, "--count", 2)
    assert result.returncode == 1
    assert "Failed to open GPIO value sysfs file for interrupt monitoring" in result.stderr
    assert "the interrupt reader could not be started on GPIO line 99" in result.stderr
    assert "is the line number right?" in result.stderr


def test_sim_reports_a_program_it_cannot_run(velorin):
    result = velorin("sim", "--", "velorin-test-no-such-program")
    assert result.returncode == 1
    assert "cannot run velorin-test-no-such-program" in result.stderr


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


def test_offsets_save_into_a_missing_directory_fails(velorin, tmp_path):
    result = velorin("offsets", "--sim", "--save", tmp_path / "missing" / "calibration.bin")
    assert result.returncode == 1
    assert "could not save the offsets" in result.stderr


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
