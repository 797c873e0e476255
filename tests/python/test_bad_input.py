"""What a careless or hostile caller can hand the Python module, one row per
argument: wrong types, values out of range, sequences of the wrong length,
callbacks that cannot be called. Each row states the outcome the caller gets
and checks that the device afterwards still reads, stays in its mode and keeps
its offsets."""

from __future__ import annotations

import math
import sys
import time

import pytest

OFFSETS = [(i * 11 + 3) % 256 for i in range(22)]
INT32_MAX = 2**31 - 1


@pytest.fixture
def ready(velorin, device, chip):
    """A device in NDOF with known offsets."""
    device.set_mode(velorin.OpMode.NDOF)
    device.set_sensor_offsets(OFFSETS)
    return device


def assert_still_works(velorin, device, chip):
    assert device.get_all_data() is not None
    assert device.get_mode() == velorin.OpMode.NDOF
    assert chip.mode == 12
    assert chip.offsets() == OFFSETS
    assert device.get_sensor_offsets() == OFFSETS


# (id, call(device, velorin, tmp_path)) -> TypeError before the driver is called
RAISES_TYPE_ERROR = [
    ("set_mode int", lambda d, v, t: d.set_mode(12)),
    ("set_mode None", lambda d, v, t: d.set_mode(None)),
    ("set_mode str", lambda d, v, t: d.set_mode("NDOF")),
    ("set_mode other enum", lambda d, v, t: d.set_mode(v.AxisMapSign.P1)),
    ("begin float", lambda d, v, t: d.begin(12.0)),
    ("set_axis_remap int", lambda d, v, t: d.set_axis_remap(0x24)),
    ("set_axis_sign other enum", lambda d, v, t: d.set_axis_sign(v.AxisMapConfig.P1)),
    ("set_ext_crystal_use missing", lambda d, v, t: d.set_ext_crystal_use()),
    ("offsets 21", lambda d, v, t: d.set_sensor_offsets([0] * 21)),
    ("offsets 23", lambda d, v, t: d.set_sensor_offsets([0] * 23)),
    ("offsets empty", lambda d, v, t: d.set_sensor_offsets([])),
    ("offsets 256", lambda d, v, t: d.set_sensor_offsets([0] * 21 + [256])),
    ("offsets -1", lambda d, v, t: d.set_sensor_offsets([-1] + [0] * 21)),
    ("offsets huge", lambda d, v, t: d.set_sensor_offsets([2**70] * 22)),
    ("offsets floats", lambda d, v, t: d.set_sensor_offsets([1.0] * 22)),
    ("offsets bytes", lambda d, v, t: d.set_sensor_offsets(bytes(22))),
    ("offsets str", lambda d, v, t: d.set_sensor_offsets("a" * 22)),
    ("offsets nested", lambda d, v, t: d.set_sensor_offsets([[0]] * 22)),
    ("offsets None", lambda d, v, t: d.set_sensor_offsets(None)),
    ("save path None", lambda d, v, t: d.save_calibration_file(None)),
    ("save path list", lambda d, v, t: d.save_calibration_file([str(t / "c.bin")])),
    ("load path int", lambda d, v, t: d.load_calibration_file(3)),
    ("auto path list", lambda d, v, t: d.enable_auto_calibration([str(t)])),
    ("rate str", lambda d, v, t: d.start_async_reading("fast", None)),
    ("rate None", lambda d, v, t: d.start_raw_async_reading(None, None)),
    ("rate complex", lambda d, v, t: d.start_async_reading(1j, None)),
    ("rate missing callback", lambda d, v, t: d.start_async_reading(50.0)),
    ("pin str", lambda d, v, t: d.start_interrupt_driven_reading("17", None)),
    ("pin float", lambda d, v, t: d.start_interrupt_driven_reading(17.0, None)),
    ("pin above int32", lambda d, v, t: d.start_interrupt_driven_reading(INT32_MAX + 1, None)),
    ("pin below int32", lambda d, v, t: d.start_interrupt_driven_reading(-INT32_MAX - 2, None)),
    ("to_euler_degrees of a Vector3", lambda d, v, t: v.to_euler_degrees(v.Vector3())),
]


@pytest.mark.parametrize("call", [c for _, c in RAISES_TYPE_ERROR],
                         ids=[name for name, _ in RAISES_TYPE_ERROR])
def test_wrong_arguments_raise_type_error_and_change_nothing(velorin, ready, chip, tmp_path,
                                                             call):
    before = ready.get_diagnostics()
    with pytest.raises(TypeError):
        call(ready, velorin, tmp_path)
    after = ready.get_diagnostics()
    assert (after.read_failures, after.write_failures) == (before.read_failures,
                                                           before.write_failures)
    assert list(tmp_path.iterdir()) == []
    assert_still_works(velorin, ready, chip)


@pytest.mark.parametrize("kwargs", [
    {"address": 256}, {"address": -1}, {"address": 2**64}, {"address": 0.5},
    {"address": None}, {"device": None}, {"device": 1},
])
def test_constructor_arguments_out_of_range_or_of_wrong_type(velorin, kwargs):
    with pytest.raises(TypeError):
        velorin.BNO055(**kwargs)


# Paths that are text but no usable file: False, and the chip is not touched.
@pytest.mark.parametrize("name, make", [
    ("missing", lambda t: str(t / "missing.bin")),
    ("empty", lambda t: ""),
    ("a directory", lambda t: str(t)),
    ("NUL inside", lambda t: str(t / "a\0b.bin")),
    ("very long", lambda t: str(t / ("x" * 5000))),
    ("not UTF-8 encodable", lambda t: str(t / "\udcff.bin")),
], ids=lambda v: v if isinstance(v, str) else None)
def test_calibration_paths_that_name_no_file(velorin, ready, chip, tmp_path, name, make):
    try:
        path = make(tmp_path)
    except Exception:  # the path itself could not be made
        pytest.skip("path not constructible")
    try:
        result = ready.load_calibration_file(path)
    except (TypeError, UnicodeError, ValueError):
        result = "raised"
    assert result in (False, "raised")
    assert_still_works(velorin, ready, chip)


@pytest.mark.parametrize("size, loads", [(0, False), (21, False), (22, True), (23, False),
                                         (4096, False)])
def test_calibration_files_of_each_size(velorin, ready, chip, tmp_path, size, loads):
    path = tmp_path / "c.bin"
    content = bytes((i * 7) % 256 for i in range(size))
    path.write_bytes(content)
    assert ready.load_calibration_file(str(path)) is loads
    if loads:
        assert chip.offsets() == list(content[:22])
        ready.set_sensor_offsets(OFFSETS)
    assert_still_works(velorin, ready, chip)


@pytest.mark.parametrize("rate", [0, 0.0, -1, -50.0, math.nan, math.inf, -math.inf, 1e300, 10**400 // 10**399],
                         ids=["0", "0.0", "-1", "-50.0", "nan", "inf", "-inf", "1e300", "int 10"])
@pytest.mark.parametrize("start, stop", [
    ("start_async_reading", "stop_async_reading"),
    ("start_raw_async_reading", "stop_raw_async_reading"),
], ids=["async", "raw"])
@pytest.mark.timing
def test_rates_that_are_no_rate_still_read_and_stop(velorin, ready, chip, rate, start, stop):
    received = []
    assert getattr(ready, start)(rate, received.append) is True
    deadline = time.monotonic() + 5
    while not received and time.monotonic() < deadline:
        time.sleep(0.01)
    t0 = time.monotonic()
    getattr(ready, stop)()
    assert time.monotonic() - t0 < 2
    assert received, "no reading arrived"
    assert_still_works(velorin, ready, chip)


@pytest.mark.parametrize("pin", [-1, -5, 54, 999, INT32_MAX, -INT32_MAX - 1])
@pytest.mark.timing
def test_gpio_lines_that_do_not_exist(velorin, ready, chip, sim, pin):
    received = []
    # The start sets the line up before it returns, and fails when it cannot.
    assert ready.start_interrupt_driven_reading(pin, received.append) is False
    t0 = time.monotonic()
    ready.stop_interrupt_driven_reading()
    assert time.monotonic() - t0 < 1
    assert received == []
    assert sim.gpio_exported(pin) is False
    assert_still_works(velorin, ready, chip)


@pytest.mark.parametrize("callback", [None, 42, "text", [], object()],
                         ids=["None", "int", "str", "list", "object"])
@pytest.mark.parametrize("start, stop", [
    ("start_async_reading", "stop_async_reading"),
    ("start_raw_async_reading", "stop_raw_async_reading"),
], ids=["async", "raw"])
def test_callbacks_that_cannot_be_called_are_reported_once(velorin, ready, chip, capfd,
                                                           monkeypatch, callback, start, stop):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    before = ready.get_diagnostics().read_failures
    assert getattr(ready, start)(200.0, callback) is True
    deadline = time.monotonic() + 10
    while ready.callback_errors < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    getattr(ready, stop)()
    assert ready.callback_errors >= 3
    # One report for the start, with the TypeError of the call; the rest counted.
    assert [r.exc_type for r in reports] == [TypeError]
    assert "not callable" in str(reports[0].exc_value)
    _, err = capfd.readouterr()
    assert "Traceback" not in err
    # The reader did read: the chip saw its bursts and nothing failed.
    assert ready.get_diagnostics().read_failures == before
    assert_still_works(velorin, ready, chip)
    # A proper callable afterwards receives readings.
    received = []
    errors = ready.callback_errors
    assert getattr(ready, start)(200.0, received.append) is True
    time.sleep(0.1)
    getattr(ready, stop)()
    assert received
    assert ready.callback_errors == errors
