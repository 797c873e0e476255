"""Text forms of the value classes: every float component in the shortest
form that reads back as the same float32, written as Python writes a float."""

from __future__ import annotations

import math
import struct

import pytest

from support import MISSING_BUS


def float32(x: float) -> float:
    return struct.unpack("f", struct.pack("f", x))[0]


class TestVector3AndQuaternion:
    @pytest.mark.parametrize("xyz, text", [
        ((1, 2.5, -3), "<Vector3 x=1.0 y=2.5 z=-3.0>"),
        ((1.74, 0.1, -0.0), "<Vector3 x=1.74 y=0.1 z=-0.0>"),   # not 1.7400000095367432
        ((1e20, -1e20, 0.5e-6), "<Vector3 x=1e+20 y=-1e+20 z=5e-07>"),
        ((3.4028234663852886e38, 1e-45, 0), "<Vector3 x=3.4028235e+38 y=1e-45 z=0.0>"),
        ((0.0000005, 0.0000015, 2.0000005), "<Vector3 x=5e-07 y=1.5e-06 z=2.0000005>"),
        ((123456.7, 0.0001, 1e16), "<Vector3 x=123456.7 y=0.0001 z=1e+16>"),
        ((1e15, 0.00001, 16777216), "<Vector3 x=1000000000000000.0 y=1e-05 z=16777216.0>"),
    ])
    def test_vector3(self, velorin, xyz, text):
        v = velorin.Vector3(*xyz)
        assert repr(v) == text
        assert str(v) == text

    @pytest.mark.parametrize("value", [1.74, 0.1, 1 / 3, -9.80665, 1e-38, 6.1e-5, 2 ** 24 + 1, 0.007])
    def test_each_text_reads_back_as_the_same_float32(self, velorin, value):
        v = velorin.Vector3(value, 0, 0)
        shown = repr(v).split()[1][len("x="):]
        assert float32(float(shown)) == v.x
        # and no shorter text would
        digits = len(shown.replace("-", "").replace(".", "").split("e")[0].strip("0"))
        assert all(float32(float(f"{v.x:.{n}g}")) != v.x for n in range(1, digits))

    def test_quaternion_default(self, velorin):
        assert repr(velorin.Quaternion()) == "<Quaternion w=1.0 x=0.0 y=0.0 z=0.0>"

    def test_quaternion_order_starts_with_w(self, velorin):
        assert repr(velorin.Quaternion(w=-0.5, x=1, y=2, z=3)) == "<Quaternion w=-0.5 x=1.0 y=2.0 z=3.0>"

    @pytest.mark.parametrize("value, word", [(math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "nan")])
    def test_non_finite(self, velorin, value, word):
        assert repr(velorin.Vector3(value, 0, 0)) == f"<Vector3 x={word} y=0.0 z=0.0>"


class TestCountersAndLevels:
    def test_diagnostics_of_a_new_device(self, velorin):
        d = velorin.BNO055(0x28, MISSING_BUS).get_diagnostics()
        assert repr(d) == "<Diagnostics write_failures=0 read_failures=0 reconnect_attempts=0>"

    def test_diagnostics_example_and_limits(self, velorin):
        d = velorin.BNO055(0x28, MISSING_BUS).get_diagnostics()
        d.read_failures, d.reconnect_attempts = 2, 1
        assert repr(d) == "<Diagnostics write_failures=0 read_failures=2 reconnect_attempts=1>"
        d.write_failures = d.read_failures = d.reconnect_attempts = 4294967295
        assert str(d) == ("<Diagnostics write_failures=4294967295 read_failures=4294967295 "
                          "reconnect_attempts=4294967295>")

    def test_calibration_status(self, velorin, chip):
        chip.set_calib_stat(0xFC)
        status = velorin.BNO055(0x28, chip.path).get_calibration_status()
        assert repr(status) == "<CalibrationStatus sys=3 gyro=3 accel=3 mag=0>"
        status.sys = status.gyro = status.accel = status.mag = 255
        assert str(status) == "<CalibrationStatus sys=255 gyro=255 accel=255 mag=255>"


class TestBurstRecords:
    def test_all_data_shows_accel_and_temp_only(self, velorin):
        a = velorin.AllData()
        a.temp = -5
        assert repr(a) == "<AllData accel=(0.0,0.0,0.0) temp=-5>"
        a.mag.x = a.gyro.y = a.euler.z = a.linear_accel.x = a.gravity.y = 9.0
        a.quat = velorin.Quaternion(0.0, 1.0, 0.0, 0.0)
        assert repr(a) == "<AllData accel=(0.0,0.0,0.0) temp=-5>"
        a.accel = velorin.Vector3(1, -2, 0.25)
        assert str(a) == "<AllData accel=(1.0,-2.0,0.25) temp=-5>"

    @pytest.mark.parametrize("temp", [-128, -1, 0, 127])
    def test_all_data_temperature(self, velorin, temp):
        a = velorin.AllData()
        a.temp = temp
        assert repr(a).endswith(f" temp={temp}>")

    def test_raw_sensor_data(self, velorin, chip):
        raw = velorin.BNO055(0x28, chip.path).get_raw_sensor_data()
        raw.accel = velorin.Vector3(0, 0, 9.81)
        assert repr(raw) == (
            "<RawSensorData accel=(0.0,0.0,9.81) mag=(0.0,0.0,0.0) gyro=(0.0,0.0,0.0)>")
        raw.mag.x, raw.gyro.z = -1.5, 1e20
        assert str(raw) == (
            "<RawSensorData accel=(0.0,0.0,9.81) mag=(-1.5,0.0,0.0) gyro=(0.0,0.0,1e+20)>")


class TestOtherTexts:
    @pytest.mark.parametrize("address, path, text", [
        (0x28, "/dev/i2c-1", "<velorin.BNO055 device='/dev/i2c-1' address=0x28 open>"),
        (0x29, "/dev/i2c-'3'", "<velorin.BNO055 device=\"/dev/i2c-'3'\" address=0x29 open>"),
        (0x28, "/dev/i2c-\n", "<velorin.BNO055 device='/dev/i2c-\\n' address=0x28 open>"),
    ])
    def test_device_shows_bus_address_and_whether_open(self, velorin, address, path, text):
        dev = velorin.BNO055(address, path)
        assert repr(dev) == text
        dev.close()
        assert repr(dev) == text.replace(" open>", " closed>")

    def test_enumeration_texts(self, velorin):
        assert repr(velorin.OpMode.NDOF) == "<OpMode.NDOF: 12>"
        assert str(velorin.OpMode.NDOF) == "OpMode.NDOF"
        assert repr(velorin.AxisMapConfig.P2) == "<AxisMapConfig.P1: 36>"
