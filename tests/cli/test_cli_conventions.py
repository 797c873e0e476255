"""Conventions of the Linux tools users know, and output a program can use:
versions, bus numbers, case-insensitive values, attached short options,
--output, JSON from every command that prints a result."""

from __future__ import annotations

import json
import re
import subprocess

import pytest

from cli_support import BUILD_DIR, SOURCE_DIR


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version(velorin, flag):
    result = velorin(flag)
    assert result.returncode == 0
    assert re.fullmatch(r"velorin \d+\.\d+\.\d+\n", result.stdout)


def test_a_bus_number_names_its_node(tool, velorin):
    # As i2cdetect takes it: 1 is /dev/i2c-1, where `velorin sim` puts the chip.
    result = velorin("sim", "--", tool, "info", "--i2c", "1")
    assert result.returncode == 0, result.stderr
    assert "/dev/i2c-1, address 0x28" in result.stdout
    result = velorin("info", "--i2c", "97")
    assert result.returncode == 1
    assert "no I2C bus node /dev/i2c-97" in result.stderr


@pytest.mark.parametrize("args", [("read", "--format", "CSV", "--count", "2"), ("read", "-fcsv", "-n2"),
                                  ("read", "-f", "Csv", "-n", "2"), ("read", "--format=csv", "--count=2")],
                         ids=["upper-case", "attached", "mixed-case", "equals"])
def test_option_forms(velorin, args):
    result = velorin(*args, "--sim")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("seq,t,")
    assert len(lines) == 3


def test_an_unusual_address_is_tried_with_a_warning(tool, velorin):
    result = velorin("sim", "--", tool, "info", "--address", "0x08")
    assert "a BNO055 answers at 0x28 (ADR low) or 0x29 (ADR high), not at 0x08" in result.stderr
    assert "no BNO055 answers on /dev/i2c-1, address 0x08" in result.stderr
    assert result.returncode == 1


@pytest.mark.parametrize("args", [("info",), ("offsets",), ("read", "--count", "3", "--format", "json"),
                                  ("calibrate", "--timeout", "30")], ids=lambda a: a[0])
def test_output_to_a_file(velorin, tmp_path, args):
    out = tmp_path / "out.txt"
    result = velorin(*args, "--sim", "--output", out)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert out.read_text()


def test_output_that_cannot_be_opened(velorin, tmp_path):
    result = velorin("info", "--sim", "--output", tmp_path / "missing" / "out.txt")
    assert result.returncode == 1
    assert f"cannot open the output {tmp_path}/missing/out.txt: No such file or directory" in result.stderr


def test_info_as_json(velorin):
    result = velorin("info", "--sim", "--format", "json", "--axis", "P2")
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    assert info["chip_id"] == 0xA0
    assert info["mode"] == "NDOF"
    assert info["axes"] == "P2"
    assert set(info["calibration"]) == {"sys", "gyro", "accel", "mag"}
    assert set(info["orientation_deg"]) == {"heading", "roll", "pitch"}
    assert info["diagnostics"] == {"write_failures": 0, "read_failures": 0, "reconnect_attempts": 0}


def test_calibrate_as_json(velorin, tmp_path):
    saved = tmp_path / "calibration.bin"
    result = velorin("calibrate", "--sim", "--format", "json", "--save", saved, "--timeout", "30")
    assert result.returncode == 0, result.stderr
    record = json.loads(result.stdout)  # one object, no progress lines
    assert record["calibrated"] is True
    assert record["calibration"] == {"sys": 3, "gyro": 3, "accel": 3, "mag": 3}
    assert record["saved_to"] == str(saved)
    assert record["offsets"]["bytes"] == list(saved.read_bytes())


COMMANDS = ["info", "read", "calibrate", "offsets", "selftest", "view", "sim", "demo", "regs", "detect"]


def test_manual_page_is_the_commands_help(velorin):
    page = (BUILD_DIR / "tools" / "velorin.1").read_text()
    version = velorin("--version").stdout.split()[1]
    assert page.startswith(".TH VELORIN 1") and f"velorin {version}" in page.splitlines()[0]
    for command in COMMANDS:
        assert f".SS {command}\n" in page
        usage = velorin(command, "--help").stdout.splitlines()[0]
        assert usage.replace("-", "\\-") in page


@pytest.mark.parametrize("line, expected", [
    ("velorin ", {"info", "read", "calibrate", "offsets", "view", "sim", "demo", "--version"}),
    ("velorin read --f", {"--format"}),
    ("velorin read --format ", {"auto", "table", "csv", "json"}),
    ("velorin info --format ", {"text", "json"}),
    ("velorin info --mode ND", {"NDOF", "NDOF_FMC_Off"}),
    ("velorin view --", {"--port", "--listen", "--allow-save", "--sim"}),
    ("velorin read --g", {"--gpio", "--gyro-any-motion", "--gyro-high-rate", "--gyro-range", "--gyro-power"}),
    ("velorin read --", {"--any-motion", "--no-motion", "--slow-motion", "--high-g", "--mag-rate"}),
    ("velorin info --accel-range ", {"2", "4", "8", "16"}),
    ("velorin view --mag-power s", {"sleep", "suspend"}),
])
def test_bash_completion(line, expected):
    words = line.split(" ")
    script = (f"source '{SOURCE_DIR}/tools/velorin.bash-completion'; "
              f"COMP_WORDS=({' '.join(repr(w) for w in words)}); COMP_CWORD={len(words) - 1}; "
              "_velorin; printf '%s\\n' \"${COMPREPLY[@]}\"")
    result = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0, result.stderr
    assert expected <= set(result.stdout.split()), result.stdout


# -o is --output in every command that writes output (and nothing else).
@pytest.mark.parametrize("args, first", [
    (("read", "--sim", "-n", "2"), "seq,"),
    (("offsets", "--sim", "--format", "json"), "{"),
    (("info", "--sim"), "  bus"),
])
def test_short_o_is_output_in_every_command(velorin, tmp_path, args, first):
    target = tmp_path / "out"
    result = velorin(*args, "-o", target)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert target.read_text().startswith(first)


def test_short_o_is_not_save(velorin, tmp_path):
    result = velorin("view", "--sim", "-o", tmp_path / "x")
    assert result.returncode == 2
    assert "--output does not apply to 'view'" in result.stderr
