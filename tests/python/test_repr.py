"""Text forms of the value classes ("%f" for every float component)."""

from __future__ import annotations

import math

import pytest

from support import MISSING_BUS


class TestVector3AndQuaternion:
    @pytest.mark.parametrize("xyz, text", [
        ((1, 2.5, -3), "<Vector3 x=1.000000 y=2.500000 z=-3.000000>"),
        ((0.1, 1e-7, -0.0), "<Vector3 x=0.100000 y=0.000000 z=-0.000000>"),
        ((1e20, -1e20, 0.5e-6),
         "<Vector3 x=100000002004087734272.000000 y=-100000002004087734272.000000 z=0.000000>"),
        ((3.4028234663852886e38, 0, 0),
         "<Vector3 x=340282346638528859811704183484516925440.000000 y=0.000000 z=0.000000>"),
        ((0.0000005, 0.0000015, 2.0000005),
         "<Vector3 x=0.000000 y=0.000002 z=2.000000>"),
    ])
    def test_vector3(self, velorin, xyz, text):
        v = velorin.Vector3(*xyz)
        assert repr(v) == text
        assert str(v) == text

    def test_quaternion_default(self, velorin):
        assert repr(velorin.Quaternion()) == (
            "<Quaternion w=1.000000 x=0.000000 y=0.000000 z=0.000000>")

    def test_quaternion_order_starts_with_w(self, velorin):
        assert repr(velorin.Quaternion(w=-0.5, x=1, y=2, z=3)) == (
            "<Quaternion w=-0.500000 x=1.000000 y=2.000000 z=3.000000>")

    @pytest.mark.parametrize("value, words", [
        (math.inf, ("inf",)), (-math.inf, ("-inf",)), (math.nan, ("nan", "-nan")),
    ])
    def test_non_finite(self, velorin, value, words):
        text = repr(velorin.Vector3(value, 0, 0))
        assert any(text == f"<Vector3 x={w} y=0.000000 z=0.000000>" for w in words)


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
        assert repr(a) == "<AllData accel=(0.000000,0.000000,0.000000) temp=-5>"
        a.mag.x = a.gyro.y = a.euler.z = a.linear_accel.x = a.gravity.y = 9.0
        a.quat = velorin.Quaternion(0.0, 1.0, 0.0, 0.0)
        assert repr(a) == "<AllData accel=(0.000000,0.000000,0.000000) temp=-5>"
        a.accel = velorin.Vector3(1, -2, 0.25)
        assert str(a) == "<AllData accel=(1.000000,-2.000000,0.250000) temp=-5>"

    @pytest.mark.parametrize("temp", [-128, -1, 0, 127])
    def test_all_data_temperature(self, velorin, temp):
        a = velorin.AllData()
        a.temp = temp
        assert repr(a).endswith(f" temp={temp}>")

    def test_raw_sensor_data(self, velorin, chip):
        raw = velorin.BNO055(0x28, chip.path).get_raw_sensor_data()
        raw.accel = velorin.Vector3(0, 0, 9.81)
        assert repr(raw) == (
            "<RawSensorData accel=(0.000000,0.000000,9.810000) mag=(0.000000,0.000000,0.000000) "
            "gyro=(0.000000,0.000000,0.000000)>")
        raw.mag.x, raw.gyro.z = -1.5, 1e20
        assert str(raw) == (
            "<RawSensorData accel=(0.000000,0.000000,9.810000) mag=(-1.500000,0.000000,0.000000) "
            "gyro=(0.000000,0.000000,100000002004087734272.000000)>")


class TestOtherTexts:
    def test_device_has_the_default_object_text(self, velorin):
        dev = velorin.BNO055(0x28, MISSING_BUS)
        assert repr(dev).startswith("<velorin.BNO055 object at 0x")

    def test_enumeration_texts(self, velorin):
        assert repr(velorin.OpMode.NDOF) == "<OpMode.NDOF: 12>"
        assert str(velorin.OpMode.NDOF) == "OpMode.NDOF"
        assert repr(velorin.AxisMapConfig.P2) == "<AxisMapConfig.P1: 36>"
