"""Driver calls run without the interpreter lock: other Python threads keep
running during bus transfers and the chip's waits, and several threads may call
one device at once, also while its readers deliver."""

from __future__ import annotations

import threading
import time

import pytest

# The ticker's count of 5 ms sleeps is the measure: run apart from other tests.
pytestmark = pytest.mark.timing


class Ticker:
    """A thread that counts 5 ms sleeps while the body of the with runs."""

    def __init__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            time.sleep(0.005)
            self.ticks += 1

    def __enter__(self):
        self._thread.start()
        time.sleep(0.02)  # running before the call starts
        self.ticks = 0
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def test_other_threads_run_during_begin(device, chip):
    # begin() resets the chip and waits more than half a second for it. While
    # the interpreter lock was held, the ticker advanced about once.
    with Ticker() as ticker:
        started = time.monotonic()
        assert device.begin() is True
        elapsed = time.monotonic() - started
    assert chip.reset_count >= 1
    assert elapsed > 0.5
    assert ticker.ticks >= 10, f"{ticker.ticks} ticks in {elapsed:.2f} s"


def test_other_threads_run_during_a_calibration_save(device, tmp_path):
    # A save passes through CONFIG mode and back: tens of milliseconds of
    # waits for the chip per call.
    assert device.begin() is True
    path = str(tmp_path / "calibration.bin")
    with Ticker() as ticker:
        started = time.monotonic()
        for _ in range(10):
            assert device.save_calibration_file(path) is True
        elapsed = time.monotonic() - started
    # With the lock held the ticker ran only between two saves (about 10
    # ticks); now it keeps most of its 5 ms ticks. A quarter is the bar.
    assert ticker.ticks >= int(elapsed / 0.005) // 4, f"{ticker.ticks} ticks in {elapsed:.2f} s"


def test_threads_calling_one_device_while_readers_deliver(velorin, device, chip):
    assert device.begin() is True
    stop = threading.Event()
    errors = []
    counts = {}

    def hammer(name, call, check):
        n = 0
        try:
            while not stop.is_set():
                assert check(call())
                n += 1
        except BaseException as e:  # reported below
            errors.append((name, e))
        counts[name] = n

    delivered = []

    def callback(data):
        # A callback that calls the device too.
        delivered.append(device.get_temperature())
    calls = [
        ("all", device.get_all_data, lambda r: type(r) is velorin.AllData),
        ("accel", device.get_accelerometer, lambda r: type(r) is velorin.Vector3),
        ("diag", device.get_diagnostics, lambda r: r.read_failures == 0),
        ("calib", device.get_calibration_status, lambda r: r is not None),
        ("mode", device.get_mode, lambda r: r == velorin.OpMode.NDOF),
    ]
    threads = [threading.Thread(target=hammer, args=c) for c in calls]
    assert device.start_async_reading(200.0, callback) is True
    assert device.start_raw_async_reading(200.0, lambda data: None) is True
    for t in threads:
        t.start()
    time.sleep(0.5)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    device.stop_async_reading()
    device.stop_raw_async_reading()
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert all(counts[name] > 0 for name, *_ in calls), counts
    assert delivered and all(t is not None for t in delivered)
