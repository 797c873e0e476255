"""The velorin command over a serial port: the virtual chip answers the UART
protocol on a pseudo-terminal served from this process, and the tool, a child
process, talks to it through its real serial-port code."""

from __future__ import annotations

import ctypes
import json
import struct

import pytest

from cli_support import BUILD_DIR

SIM_LIB = BUILD_DIR / "sim" / "libvelorin_sim.so"
# Output block 0x08..0x34: accel, mag, gyro, Euler, quaternion, linear,
# gravity (16-bit little-endian counts), temperature.
ACCEL = (981, 0, -981)  # 1 m/s^2 = 100 counts
QUAT = (16384, 0, 0, 0)  # 1.0 = 2^14 counts
TEMP = 27


def output_block() -> bytes:
    vec = struct.pack("<3h", *ACCEL) + bytes(5 * 6)
    block = vec[:18] + bytes(6) + struct.pack("<4h", *QUAT) + bytes(12) + bytes([TEMP])
    assert len(block) == 45
    return block


@pytest.fixture
def serial_chip(tool):
    if not SIM_LIB.exists():
        pytest.skip(f"no virtual chip library at {SIM_LIB}")
    sim = ctypes.CDLL(str(SIM_LIB))
    sim.velorin_sim_chip_new.restype = ctypes.c_void_p
    sim.velorin_sim_chip_new.argtypes = [ctypes.c_uint]
    sim.velorin_sim_chip_release.argtypes = [ctypes.c_void_p]
    sim.velorin_sim_chip_set_output_block.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    sim.velorin_sim_chip_reset_count.argtypes = [ctypes.c_void_p]
    sim.velorin_sim_uart_start.restype = ctypes.c_void_p
    sim.velorin_sim_uart_start.argtypes = [ctypes.c_void_p]
    sim.velorin_sim_uart_path.restype = ctypes.c_char_p
    sim.velorin_sim_uart_path.argtypes = [ctypes.c_void_p]
    sim.velorin_sim_uart_stop.argtypes = [ctypes.c_void_p]

    chip = sim.velorin_sim_chip_new(50)
    assert chip
    uart = sim.velorin_sim_uart_start(chip)
    assert uart, "the UART server did not start"
    # What the chip measures; the tool's bring-up (a reset) leaves it.
    sim.velorin_sim_chip_set_output_block(chip, output_block())

    class SerialChip:
        path = sim.velorin_sim_uart_path(uart).decode()

        @staticmethod
        def resets() -> int:
            return sim.velorin_sim_chip_reset_count(chip)

    try:
        yield SerialChip
    finally:
        sim.velorin_sim_uart_stop(uart)
        sim.velorin_sim_chip_release(chip)


def test_info_over_a_serial_port(velorin, serial_chip):
    result = velorin("info", "--uart", serial_chip.path)
    assert result.returncode == 0, result.stderr
    assert "BNO055 (chip id 0xA0)" in result.stdout
    assert f"{serial_chip.path} at 115200 baud" in result.stdout
    assert "mode          NDOF" in result.stdout
    assert "diagnostics   0 write failures, 0 read failures, 0 reconnect attempts" in result.stdout
    assert serial_chip.resets() == 1


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_read_over_a_serial_port(velorin, serial_chip, fmt):
    result = velorin("read", "--uart", serial_chip.path, "--count", 3, "--rate", 50, "--format", fmt)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    if fmt == "csv":
        assert lines[0].startswith("seq,t,monotonic,wall,accel_x,accel_y,accel_z,")
        assert len(lines) == 4
        for row in (line.split(",") for line in lines[1:]):
            assert len(row) == 34
            assert [float(x) for x in row[4:7]] == pytest.approx([9.81, 0.0, -9.81])
    else:
        assert len(lines) == 3
        for rec in map(json.loads, lines):
            assert rec["quat"]["w"] == pytest.approx(1.0)
            assert rec["temp"] == TEMP


def test_offsets_over_a_serial_port(velorin, serial_chip, tmp_path):
    saved = tmp_path / "calibration.bin"
    # The chip on the line is not calibrated: saving its offsets takes --force.
    result = velorin("offsets", "--uart", serial_chip.path, "--format", "json", "--save", saved, "--force")
    assert result.returncode == 0, result.stderr
    assert len(saved.read_bytes()) == 22
    assert json.loads(result.stdout)


def test_regs_over_a_serial_port(velorin, serial_chip):
    assert velorin("regs", "--uart", serial_chip.path, "get", "0").stdout == "0xa0\n"
    dump = velorin("regs", "--uart", serial_chip.path)
    assert dump.returncode == 0, dump.stderr
    assert "00: a0 fb 32 0f" in dump.stdout
