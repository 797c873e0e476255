"""The BNO055 class against a healthy virtual chip, against no chip at all,
and with wrong arguments."""

from __future__ import annotations

import array
import errno
import math
import struct

import pytest

from support import (ACC_DATA_X_LSB, AXIS_MAP_CONFIG, AXIS_MAP_SIGN, EUL_HEADING_LSB,
                     GRV_DATA_X_LSB, GYR_DATA_X_LSB, LIA_DATA_X_LSB, MAG_DATA_X_LSB,
                     MISSING_BUS, PWR_MODE)


def f32(value: float) -> float:
    return struct.unpack("f", struct.pack("f", value))[0]


ACCEL = f32(0.01)
MAG = f32(0.0625)
ANGLE = f32(math.pi / 2880)
QUAT = 2.0**-14


def scaled(counts, factor):
    return tuple(f32(c * factor) for c in counts)


# getter, first register, counts in register order, expected (x, y, z)
VECTOR_GETTERS = [
    ("get_accelerometer", ACC_DATA_X_LSB, (981, -1, 0), scaled((981, -1, 0), ACCEL)),
    ("get_magnetometer", MAG_DATA_X_LSB, (16, -32768, 32767),
     scaled((16, -32768, 32767), MAG)),
    ("get_gyroscope", GYR_DATA_X_LSB, (2880, 0, -16), scaled((2880, 0, -16), ANGLE)),
    # registers hold heading, roll, pitch; the vector is roll, pitch, heading
    ("get_euler_angles", EUL_HEADING_LSB, (5760, 16, -32),
     scaled((16, -32, 5760), ANGLE)),
    ("get_linear_acceleration", LIA_DATA_X_LSB, (100, -200, 32767),
     scaled((100, -200, 32767), ACCEL)),
    ("get_gravity", GRV_DATA_X_LSB, (0, 0, -981), scaled((0, 0, -981), ACCEL)),
]

GETTERS = [
    "get_accelerometer", "get_magnetometer", "get_gyroscope", "get_euler_angles",
    "get_linear_acceleration", "get_gravity", "get_quaternion", "get_temperature",
    "get_raw_sensor_data", "get_all_data", "get_calibration_status",
]

OFFSETS = [(i * 37 + 5) % 256 for i in range(22)]


def xyz(v):
    return (v.x, v.y, v.z)


class TestConstructor:
    def test_default_address_and_bus(self, velorin, sim):
        # The default bus node may already serve a chip (VELORIN_SIM_I2C);
        # either way the chip at 0x28 there answers a default device.
        chip = sim.add_chip("/dev/i2c-1", 0x28)
        chip.run()
        chip.set_temperature(-7)
        assert velorin.BNO055().get_temperature() == -7

    def test_address_and_device_by_keyword(self, velorin, sim, chip):
        other = sim.add_chip(chip.path, 41)
        assert other.address == 41
        other.run()
        chip.run()
        chip.set_temperature(10)
        # The chip at 41 is a fresh one: temperature 0.
        assert velorin.BNO055(address=41, device=chip.path).get_temperature() == 0
        assert velorin.BNO055(device=chip.path, address=40).get_temperature() == 10

    @pytest.mark.parametrize("kwargs", [
        {"address": 256}, {"address": -1}, {"address": 40.0}, {"address": "0x28"},
        {"device": None}, {"device": 1}, {"device": b"/dev/i2c-1"}, {"bus": "/dev/i2c-1"},
    ])
    def test_bad_arguments(self, velorin, kwargs):
        with pytest.raises(TypeError):
            velorin.BNO055(**kwargs)

    def test_device_path_with_nul_is_refused(self, velorin, chip):
        with pytest.raises(ValueError, match="embedded null character"):
            velorin.BNO055(0x28, chip.path + "\0")

    def test_construction_opens_nothing(self, velorin, chip):
        dev = velorin.BNO055(0x28, chip.path)
        assert chip.open_files == 0
        assert dev.get_temperature() == 0
        assert chip.open_files == 1
        del dev
        assert chip.open_files == 0

    def test_no_dynamic_attributes(self, velorin):
        dev = velorin.BNO055(0x28, MISSING_BUS)
        with pytest.raises(AttributeError):
            dev.name = "imu"


class TestBringUpAndModes:
    def test_begin_default_mode_is_ndof(self, velorin, device, chip):
        assert device.begin() is True
        assert chip.mode == 12
        assert device.get_mode() == velorin.OpMode.NDOF

    def test_begin_with_mode_and_set_mode(self, velorin, device, chip):
        assert device.begin(mode=velorin.OpMode.AMG) is True
        assert chip.mode == 7
        assert device.set_mode(velorin.OpMode.Config) is None
        assert chip.mode == 0
        assert device.get_mode() == velorin.OpMode.Config
        device.set_mode(mode=velorin.IMUPlus)
        assert device.get_mode() == velorin.OpMode.IMUPlus
        assert type(device.get_mode()) is velorin.OpMode

    def test_reset(self, device, chip):
        before = chip.reset_count
        assert device.reset() is True
        assert chip.reset_count == before + 1

    def test_external_crystal(self, device, chip):
        assert device.set_ext_crystal_use(True) is None
        assert chip.external_crystal is True
        device.set_ext_crystal_use(use_xtal=False)
        assert chip.external_crystal is False

    @pytest.mark.parametrize("placement", [f"P{i}" for i in range(8)])
    def test_axis_remap_and_sign(self, velorin, device, chip, placement):
        config = getattr(velorin.AxisMapConfig, placement)
        sign = getattr(velorin.AxisMapSign, placement)
        assert device.set_axis_remap(config) is None
        assert device.set_axis_sign(sign=sign) is None
        assert chip.register(AXIS_MAP_CONFIG) == int(config)
        assert chip.register(AXIS_MAP_SIGN) == int(sign)

    def test_power_modes(self, device, chip):
        assert device.enter_suspend_mode() is None
        assert chip.register(PWR_MODE) == 0x02
        assert device.enter_normal_mode() is None
        assert chip.register(PWR_MODE) == 0x00

    @pytest.mark.parametrize("call", [
        lambda d, v: d.set_mode(),
        lambda d, v: d.set_mode(12),
        lambda d, v: d.set_mode(v.AxisMapSign.P0),
        lambda d, v: d.begin(12),
        lambda d, v: d.begin(None),
        lambda d, v: d.set_axis_remap(v.AxisMapSign.P0),
        lambda d, v: d.set_axis_remap(0x21),
        lambda d, v: d.set_axis_sign(v.AxisMapConfig.P0),
        lambda d, v: d.set_axis_sign(4),
        lambda d, v: d.set_ext_crystal_use(),
    ])
    def test_wrong_arguments(self, velorin, call):
        dev = velorin.BNO055(0x28, MISSING_BUS)
        with pytest.raises(TypeError):
            call(dev, velorin)
        # Nothing reached the driver: no failed transfer was counted.
        assert repr(dev.get_diagnostics()) == (
            "<Diagnostics write_failures=0 read_failures=0 reconnect_attempts=0>")

    @pytest.mark.parametrize("value", [0x0D, 0x0F, 0x8C])
    def test_modes_that_do_not_exist_are_refused(self, velorin, value):
        dev = velorin.BNO055(0x28, MISSING_BUS)
        mode = velorin.OpMode(value)
        for call in (dev.set_mode, dev.begin, dev.attach_or_begin):
            with pytest.raises(ValueError, match="is not one of the thirteen"):
                call(mode)
        assert repr(dev.get_diagnostics()) == (
            "<Diagnostics write_failures=0 read_failures=0 reconnect_attempts=0>")

    def test_begin_docstring_says_what_it_does(self, velorin):
        doc = velorin.BNO055.begin.__doc__
        assert "reset it and bring it up in mode (default NDOF" in doc
        assert "within about two seconds when nothing acknowledges" in doc


class TestAttach:
    def test_attach_keeps_what_an_earlier_device_set(self, velorin, device, chip):
        assert device.begin(mode=velorin.OpMode.AMG) is True
        other = velorin.BNO055(0x28, chip.path)
        assert other.attach() is True
        assert chip.mode == 7  # no reset: still AMG
        assert other.get_mode() == velorin.OpMode.AMG
        assert other.last_error().code == velorin.ErrorCode.NoError

    def test_attach_or_begin_fits_a_fresh_and_a_running_chip(self, velorin, device, chip):
        # Freshly powered: CONFIG mode, no offsets. Brought up, readings real.
        assert device.attach_or_begin(velorin.OpMode.NDOF) is True
        assert chip.reset_count == 1
        assert chip.mode == 0x0C
        assert device.get_accelerometer().z != 0.0
        # Running: attached and switched, not reset.
        other = velorin.BNO055(0x28, chip.path)
        assert other.attach_or_begin(velorin.OpMode.IMUPlus) is True
        assert chip.reset_count == 1
        assert chip.mode == 0x08
        assert other.attach_or_begin(keep_mode=True) is True
        assert chip.mode == 0x08

    def test_reasons_of_failures(self, velorin):
        dev = velorin.BNO055(device="/dev/null")
        assert dev.attach() is False
        e = dev.last_error()
        assert e.code == velorin.ErrorCode.NotI2cAdapter
        assert e.errno == errno.ENOTTY
        assert e.text == "not an I2C adapter"
        assert repr(e) == f"<ErrorInfo not an I2C adapter errno={errno.ENOTTY} chip_id=0>"
        missing = velorin.BNO055(device="/dev/i2c-velorin-no-such-node")
        assert missing.attach() is False
        assert missing.last_error().code == velorin.ErrorCode.NoBusNode


class TestReadings:
    @pytest.fixture(autouse=True)
    def running_chip(self, chip):
        chip.run()

    @pytest.mark.parametrize("getter, reg, counts, expected", VECTOR_GETTERS)
    def test_vector_getters(self, velorin, device, chip, getter, reg, counts, expected):
        chip.set_vector(reg, *counts)
        v = getattr(device, getter)()
        assert type(v) is velorin.Vector3
        assert xyz(v) == expected

    def test_quaternion(self, velorin, device, chip):
        chip.set_quaternion(16384, -8192, 0, 1)
        q = device.get_quaternion()
        assert type(q) is velorin.Quaternion
        assert (q.w, q.x, q.y, q.z) == (1.0, -0.5, 0.0, QUAT)

    @pytest.mark.parametrize("celsius", [-128, -25, 0, 25, 127])
    def test_temperature(self, device, chip, celsius):
        chip.set_temperature(celsius)
        t = device.get_temperature()
        assert type(t) is int and t == celsius

    # The read-only property forms: the same reads as the get_* methods.
    @pytest.mark.parametrize("prop, getter", [
        ("accelerometer", "get_accelerometer"), ("magnetometer", "get_magnetometer"),
        ("gyroscope", "get_gyroscope"), ("euler", "get_euler_angles"),
        ("linear_acceleration", "get_linear_acceleration"), ("gravity", "get_gravity"),
        ("quaternion", "get_quaternion"), ("temperature", "get_temperature"),
    ])
    def test_reading_properties(self, velorin, device, chip, prop, getter):
        for _, reg, counts, _ in VECTOR_GETTERS:
            chip.set_vector(reg, *counts)
        chip.set_quaternion(16384, -8192, 0, 1)
        chip.set_temperature(-7)
        assert getattr(device, prop) == getattr(device, getter)()
        assert getattr(device, prop) is not None
        with pytest.raises(AttributeError):
            setattr(device, prop, None)
        chip.set_present(False)
        assert getattr(device, prop) is None

    def test_raw_sensor_data(self, velorin, device, chip):
        chip.set_vector(ACC_DATA_X_LSB, 1, 2, 3)
        chip.set_vector(MAG_DATA_X_LSB, 16, 32, 48)
        chip.set_vector(GYR_DATA_X_LSB, -16, 0, 16)
        raw = device.get_raw_sensor_data()
        assert type(raw) is velorin.RawSensorData
        assert xyz(raw.accel) == scaled((1, 2, 3), ACCEL)
        assert xyz(raw.mag) == (1.0, 2.0, 3.0)
        assert xyz(raw.gyro) == scaled((-16, 0, 16), ANGLE)

    def test_all_data(self, velorin, device, chip):
        for getter, reg, counts, _ in VECTOR_GETTERS:
            chip.set_vector(reg, *counts)
        chip.set_quaternion(16384, 0, 0, 0)
        chip.set_temperature(-25)
        data = device.get_all_data()
        assert type(data) is velorin.AllData
        for getter, _, _, expected in VECTOR_GETTERS:
            field = {"get_accelerometer": "accel", "get_magnetometer": "mag",
                     "get_gyroscope": "gyro", "get_euler_angles": "euler",
                     "get_linear_acceleration": "linear_accel",
                     "get_gravity": "gravity"}[getter]
            assert xyz(getattr(data, field)) == expected, field
        assert (data.quat.w, data.quat.x, data.quat.y, data.quat.z) == (1.0, 0.0, 0.0, 0.0)
        assert data.temp == -25

    def test_all_data_docstring(self, velorin):
        assert velorin.BNO055.get_all_data.__doc__.splitlines()[-1].startswith(
            "Every output from one 45-byte burst read (AllData:")

    @pytest.mark.parametrize("getter", ["get_accelerometer", "get_quaternion",
                                        "get_raw_sensor_data", "get_all_data"])
    def test_each_call_returns_a_new_independent_record(self, device, chip, getter):
        chip.set_vector(ACC_DATA_X_LSB, 100, 0, 0)
        first = getattr(device, getter)()
        second = getattr(device, getter)()
        assert first is not second
        target = first.accel if getter in ("get_raw_sensor_data", "get_all_data") else first
        target.x = 42.0
        again = getattr(device, getter)()
        check = again.accel if getter in ("get_raw_sensor_data", "get_all_data") else again
        assert check.x != 42.0

    @pytest.mark.parametrize("stat, levels, full", [
        (0xFF, (3, 3, 3, 3), True),
        (0xFC, (3, 3, 3, 0), False),
        (0x3F, (0, 3, 3, 3), False),
        (0xE4, (3, 2, 1, 0), False),
        (0x00, (0, 0, 0, 0), False),
    ])
    def test_calibration_status(self, velorin, device, chip, stat, levels, full):
        chip.set_calib_stat(stat)
        status = device.get_calibration_status()
        assert type(status) is velorin.CalibrationStatus
        assert (status.sys, status.gyro, status.accel, status.mag) == levels
        assert status.is_fully_calibrated() is full

    def test_diagnostics_is_a_snapshot(self, velorin, device, chip):
        d = device.get_diagnostics()
        assert type(d) is velorin.Diagnostics
        assert (d.write_failures, d.read_failures, d.reconnect_attempts) == (0, 0, 0)
        chip.set_present(False)
        assert device.get_accelerometer() is None
        assert d.read_failures == 0
        assert device.get_diagnostics().read_failures > 0


class TestOffsets:
    def test_get_returns_a_list_of_22_ints(self, device, chip):
        for i, value in enumerate(OFFSETS):
            chip.set_register(0x55 + i, value)
        offsets = device.get_sensor_offsets()
        assert type(offsets) is list
        assert all(type(b) is int for b in offsets)
        assert offsets == OFFSETS

    @pytest.mark.parametrize("convert", [list, tuple, bytearray, lambda v: array.array("B", v)],
                             ids=["list", "tuple", "bytearray", "array"])
    def test_set_accepts_sequences(self, device, chip, convert):
        assert device.set_sensor_offsets(convert(OFFSETS)) is None
        assert chip.offsets() == OFFSETS
        assert device.get_sensor_offsets() == OFFSETS

    def test_set_by_keyword(self, device, chip):
        device.set_sensor_offsets(data=[255] * 22)
        assert chip.offsets() == [255] * 22

    @pytest.mark.parametrize("data", [
        [0] * 21, [0] * 23, [], [0] * 21 + [256], [-1] + [0] * 21, [0.0] * 22,
        bytes(22), "x" * 22, None, 22, [None] * 22, ["1"] * 22,
    ], ids=["21", "23", "empty", "256", "negative", "floats", "bytes", "str", "None", "int",
            "Nones", "strs"])
    def test_set_rejects(self, device, chip, data):
        before = chip.offsets()
        with pytest.raises(TypeError):
            device.set_sensor_offsets(data)
        assert chip.offsets() == before

    def test_file_round_trip(self, device, chip, tmp_path):
        device.set_sensor_offsets(OFFSETS)
        path = tmp_path / "calibration.bin"
        assert device.save_calibration_file(str(path)) is True
        assert path.read_bytes() == bytes(OFFSETS)
        device.set_sensor_offsets([0] * 22)
        assert device.load_calibration_file(filepath=str(path)) is True
        assert chip.offsets() == OFFSETS

    def test_file_failures(self, device, tmp_path):
        assert device.load_calibration_file(str(tmp_path / "missing.bin")) is False
        short = tmp_path / "short.bin"
        short.write_bytes(bytes(21))
        assert device.load_calibration_file(str(short)) is False
        assert device.save_calibration_file(str(tmp_path / "no" / "dir.bin")) is False

    def test_auto_calibration_loads_at_begin(self, device, chip, tmp_path):
        path = tmp_path / "auto.bin"
        path.write_bytes(bytes(OFFSETS))
        assert device.enable_auto_calibration(str(path)) is None
        assert device.begin() is True
        assert chip.offsets() == OFFSETS
        assert device.disable_auto_calibration() is None

    @pytest.mark.parametrize("method", ["save_calibration_file", "load_calibration_file",
                                        "enable_auto_calibration"])
    @pytest.mark.parametrize("arg", [None, 1, 2.5, b"/tmp/velorin.bin",
                                     bytearray(b"/tmp/velorin.bin")])
    def test_paths_must_be_text(self, velorin, method, arg):
        with pytest.raises(TypeError):
            getattr(velorin.BNO055(0x28, MISSING_BUS), method)(arg)

    @pytest.mark.parametrize("method", ["save_calibration_file", "load_calibration_file",
                                        "enable_auto_calibration"])
    def test_path_with_nul_is_refused(self, device, chip, tmp_path, method):
        # Cut at the NUL, the path would name another file ("cal").
        path = str(tmp_path / "cal\0ibration.bin")
        with pytest.raises(ValueError, match="embedded null character"):
            getattr(device, method)(path)
        assert list(tmp_path.iterdir()) == []

    def test_path_that_is_not_utf8_encodable(self, device, tmp_path):
        with pytest.raises(UnicodeEncodeError):
            device.save_calibration_file(str(tmp_path / "\udcff.bin"))
        assert list(tmp_path.iterdir()) == []

    def test_non_ascii_path(self, device, chip, tmp_path):
        device.set_sensor_offsets(OFFSETS)
        path = tmp_path / "kalibrierung-äöü-✓.bin"
        assert device.save_calibration_file(str(path)) is True
        assert path.read_bytes() == bytes(OFFSETS)


class TestNoChip:
    """A device whose bus node does not exist, or whose chip does not answer."""

    @pytest.fixture(params=["missing node", "absent chip"])
    def silent_device(self, request, velorin):
        if request.param == "missing node":
            return velorin.BNO055(0x28, MISSING_BUS)
        chip = request.getfixturevalue("chip")
        chip.set_present(False)
        return velorin.BNO055(0x28, chip.path)

    @pytest.mark.parametrize("getter", GETTERS)
    def test_getters_return_none(self, silent_device, getter):
        assert getattr(silent_device, getter)() is None

    def test_get_mode_raises(self, missing_device):
        with pytest.raises(RuntimeError) as info:
            missing_device.get_mode()
        assert type(info.value) is RuntimeError
        assert str(info.value) == "Failed to get OPR_MODE"

    def test_get_sensor_offsets_raises(self, missing_device):
        with pytest.raises(RuntimeError) as info:
            missing_device.get_sensor_offsets()
        assert type(info.value) is RuntimeError
        assert str(info.value) == "Failed to get sensor offsets"

    @pytest.mark.parametrize("call, result", [
        (lambda d, v: d.begin(), False),
        (lambda d, v: d.reset(), False),
        (lambda d, v: d.set_mode(v.OpMode.NDOF), None),
        (lambda d, v: d.set_ext_crystal_use(True), None),
        (lambda d, v: d.set_axis_remap(v.AxisMapConfig.P3), None),
        (lambda d, v: d.set_axis_sign(v.AxisMapSign.P3), None),
        (lambda d, v: d.set_sensor_offsets(list(range(22))), None),
        (lambda d, v: d.enter_suspend_mode(), None),
        (lambda d, v: d.enter_normal_mode(), None),
        (lambda d, v: d.enable_auto_calibration("/tmp/velorin-none.bin"), None),
        (lambda d, v: d.disable_auto_calibration(), None),
        (lambda d, v: d.load_calibration_file("/nonexistent/velorin.bin"), False),
    ], ids=["begin", "reset", "set_mode", "set_ext_crystal_use", "set_axis_remap",
            "set_axis_sign", "set_sensor_offsets", "enter_suspend_mode", "enter_normal_mode",
            "enable_auto_calibration", "disable_auto_calibration", "load_calibration_file"])
    def test_operations_report_without_raising(self, velorin, missing_device, call, result):
        assert call(missing_device, velorin) is result

    def test_save_calibration_file_creates_nothing(self, missing_device, tmp_path):
        path = tmp_path / "cal.bin"
        assert missing_device.save_calibration_file(str(path)) is False
        assert not path.exists()

    def test_failures_are_counted(self, velorin, missing_device):
        missing_device.get_accelerometer()
        missing_device.set_mode(velorin.OpMode.Config)
        d = missing_device.get_diagnostics()
        assert d.read_failures > 0
        assert d.write_failures > 0
        assert d.reconnect_attempts > 0

    def test_readers_start_and_stop_without_chip(self, missing_device):
        got = []
        assert missing_device.start_async_reading(200.0, got.append) is True
        assert missing_device.start_raw_async_reading(200.0, got.append) is True
        # No line -5: the start fails after the set-up, the reader does not run.
        assert missing_device.start_interrupt_driven_reading(-5, got.append) is False
        missing_device.stop_async_reading()
        missing_device.stop_raw_async_reading()
        missing_device.stop_interrupt_driven_reading()
        assert got == []
