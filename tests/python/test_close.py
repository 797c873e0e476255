"""close() and the context-manager protocol: the readers stop, the bus node is
closed, and every later call that needs the bus raises ValueError."""

from __future__ import annotations

import threading
import time

import pytest

from support import MISSING_BUS, wait_until

LOG = "[velorin::BNO055] "
CLOSED = "I/O operation on closed BNO055"


# Every method that needs the driver, with arguments (the reader starts get a
# callable; none of them is reached).
CALLS = [
    ("begin", ()), ("reset", ()), ("set_mode", ("NDOF",)), ("get_mode", ()),
    ("set_ext_crystal_use", (True,)), ("set_axis_remap", ("P1c",)), ("set_axis_sign", ("P1",)),
    ("get_accelerometer", ()), ("get_magnetometer", ()), ("get_gyroscope", ()),
    ("get_euler_angles", ()), ("get_linear_acceleration", ()), ("get_gravity", ()),
    ("get_quaternion", ()), ("get_temperature", ()), ("get_raw_sensor_data", ()),
    ("get_all_data", ()), ("get_calibration_status", ()), ("get_diagnostics", ()),
    ("save_calibration_file", ("path",)), ("load_calibration_file", ("path",)),
    ("enable_auto_calibration", ("path",)), ("disable_auto_calibration", ()),
    ("get_sensor_offsets", ()), ("set_sensor_offsets", ([0] * 22,)),
    ("enter_suspend_mode", ()), ("enter_normal_mode", ()),
    ("start_async_reading", (50.0, "callback")), ("stop_async_reading", ()),
    ("start_raw_async_reading", (50.0, "callback")), ("stop_raw_async_reading", ()),
    ("start_interrupt_driven_reading", (5, "callback")), ("stop_interrupt_driven_reading", ()),
]


def arguments(velorin, args, tmp_path, callback):
    out = []
    for a in args:
        if a == "NDOF":
            a = velorin.OpMode.NDOF
        elif a == "P1c":
            a = velorin.AxisMapConfig.P1
        elif a == "P1":
            a = velorin.AxisMapSign.P1
        elif a == "path":
            a = str(tmp_path / "calibration.bin")
        elif a == "callback":
            a = callback
        out.append(a)
    return out


def test_close_stops_readers_and_closes_the_bus(device, chip, capfd):
    device.use_standard_error()
    assert device.begin() is True
    assert device.start_async_reading(100.0, lambda data: None) is True
    assert device.start_raw_async_reading(100.0, lambda data: None) is True
    assert chip.open_files == 1
    assert device.closed is False
    device.close()
    assert device.closed is True
    assert chip.open_files == 0
    _, err = capfd.readouterr()
    assert f"{LOG}[INFO] Background async reading thread stopped." in err
    assert f"{LOG}[INFO] Background raw async reading thread stopped." in err
    device.close()  # a second close does nothing
    assert chip.open_files == 0


@pytest.mark.parametrize("name, args", CALLS, ids=[c[0] for c in CALLS])
def test_calls_after_close_raise(velorin, device, chip, tmp_path, name, args):
    import sys

    callback = object()
    assert device.get_all_data() is not None  # the bus is open
    device.close()
    before = sys.getrefcount(callback)
    with pytest.raises(ValueError, match=CLOSED):
        getattr(device, name)(*arguments(velorin, args, tmp_path, callback))
    assert sys.getrefcount(callback) == before  # a refused start keeps no reference
    assert chip.open_files == 0  # nothing reopened the bus


def test_what_still_works_after_close(velorin, device):
    device.close()
    assert device.callback_errors == 0
    device.set_logger(None)
    device.use_python_logging()
    assert device.closed is True
    # Argument errors still come first.
    with pytest.raises(TypeError):
        device.set_mode(12)


def test_with_closes_on_leaving(velorin, chip):
    with velorin.BNO055(0x28, chip.path) as dev:
        assert type(dev) is velorin.BNO055
        assert dev.begin() is True
        assert dev.start_async_reading(100.0, lambda data: None) is True
        assert chip.open_files == 1
    assert dev.closed is True
    assert chip.open_files == 0


def test_with_closes_when_an_exception_leaves(velorin, chip):
    with pytest.raises(KeyError):
        with velorin.BNO055(0x28, chip.path) as dev:
            dev.begin()
            raise KeyError("inside")
    assert dev.closed is True
    assert chip.open_files == 0


def test_enter_returns_the_device_itself(velorin, device):
    assert device.__enter__() is device
    assert device.__exit__(None, None, None) is None
    assert device.closed is True


def test_close_from_the_readers_own_callback(device, chip):
    # A worker cannot wait for itself: the device is closed at once for
    # every caller, and the bus once the callback has returned.
    outcome = []

    def close_self(data):
        if not outcome:
            device.close()
            outcome.append(device.closed)
    assert device.begin() is True
    assert device.start_async_reading(100.0, close_self) is True
    assert wait_until(lambda: outcome)
    assert outcome == [True]
    assert wait_until(lambda: chip.open_files == 0)
    with pytest.raises(ValueError, match=CLOSED):
        device.get_all_data()


def test_close_waits_for_a_call_of_another_thread(device, chip):
    # begin() resets the chip and waits for it; close() from another thread
    # lets it finish, then closes.
    results = []
    worker = threading.Thread(target=lambda: results.append(device.begin()))
    worker.start()
    wait_until(lambda: chip.reset_count > 0, timeout=5)
    device.close()
    worker.join(timeout=30)
    assert results == [True]
    assert chip.open_files == 0


def test_callbacks_calling_a_closed_device_get_value_error(device, chip, monkeypatch):
    import sys

    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    reached_close = threading.Event()

    def reads(data):
        reached_close.wait()
        device.get_temperature()
    assert device.begin() is True
    assert device.start_async_reading(100.0, reads) is True
    time.sleep(0.05)
    reached_close.set()
    device.close()
    assert chip.open_files == 0
    for report in reports:
        assert report.exc_type is ValueError and str(report.exc_value) == CLOSED


def test_closing_a_never_opened_device(velorin):
    dev = velorin.BNO055(0x28, MISSING_BUS)
    dev.close()
    assert dev.closed is True
