"""Background readers driven from Python: delivery on the reader's thread,
copies, exceptions raised by callbacks, release of the callables, and the
interpreter lock around stops and deallocation."""

from __future__ import annotations

import concurrent.futures
import gc
import itertools
import os
import sys
import textwrap
import threading
import time
import weakref

import pytest

from support import ACC_DATA_X_LSB, GYR_DATA_X_LSB, MAG_DATA_X_LSB, run_python, wait_until

LOG = "[velorin::BNO055] "
STOPPED = {
    "async": "Background async reading thread stopped.",
    "raw": "Background raw async reading thread stopped.",
    "irq": "Hardware interrupt waiting thread stopped.",
}
RECORD = {"async": "AllData", "raw": "RawSensorData", "irq": "RawSensorData"}
READER_NAME = {"async": "async", "raw": "raw async", "irq": "interrupt-driven"}

_pins = itertools.count(20)


class Reader:
    """Starts and stops one of the three readers of a device. The interrupt
    reader gets a GPIO line of its own and is fed edges by pulse()."""

    def __init__(self, kind, device, sim):
        self.kind = kind
        self.device = device
        self.sim = sim
        self.pin = next(_pins) if kind == "irq" else None

    def start(self, callback, rate_hz=200.0):
        if self.kind == "async":
            return self.device.start_async_reading(rate_hz, callback)
        if self.kind == "raw":
            return self.device.start_raw_async_reading(rate_hz=rate_hz, callback=callback)
        started = self.device.start_interrupt_driven_reading(gpio_pin=self.pin, callback=callback)
        if started:
            assert wait_until(lambda: self.sim.gpio_open_value_files(self.pin) > 0)
        return started

    def stop(self):
        getattr(self.device, {"async": "stop_async_reading", "raw": "stop_raw_async_reading",
                              "irq": "stop_interrupt_driven_reading"}[self.kind])()

    def pulse(self):
        """Makes the reader produce readings (the polling ones do on their own)."""
        if self.kind == "irq":
            self.sim.rising_edge(self.pin)

    def collect(self, received, count, timeout=10.0):
        """Waits until received holds at least count entries."""
        deadline = time.monotonic() + timeout
        while len(received) < count and time.monotonic() < deadline:
            seen = len(received)
            self.pulse()
            wait_until(lambda: len(received) > seen, timeout=0.5, interval=0.002)
        return len(received) >= count


@pytest.fixture(params=["async", "raw", "irq"])
def reader(request, device, sim):
    r = Reader(request.param, device, sim)
    yield r
    r.stop()


class Recorder:
    """A callable object that records its calls."""

    def __init__(self, action=None):
        self.calls = []
        self.threads = set()
        self.action = action

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.threads.add(threading.get_ident())
        if self.action:
            self.action(*args)


def fields(record):
    return (record.accel.x, record.accel.y, record.accel.z)


class TestDelivery:
    @pytest.fixture(autouse=True)
    def running_chip(self, chip):
        chip.run()

    def test_records_arrive_on_another_thread(self, velorin, reader, chip):
        chip.set_vector(ACC_DATA_X_LSB, 100, 200, 300)
        rec = Recorder()
        assert reader.start(rec) is True
        assert reader.collect(rec.calls, 3)
        reader.stop()
        assert threading.get_ident() not in rec.threads
        assert len(rec.threads) == 1
        for args, kwargs in rec.calls:
            assert kwargs == {}
            assert len(args) == 1
            assert type(args[0]) is getattr(velorin, RECORD[reader.kind])
            assert fields(args[0]) == pytest.approx((1.0, 2.0, 3.0))

    def test_delivered_records_are_private_copies(self, reader, chip):
        rec = Recorder()
        chip.set_vector(ACC_DATA_X_LSB, 100, 0, 0)
        assert reader.start(rec) is True
        assert reader.collect(rec.calls, 2)
        chip.set_vector(ACC_DATA_X_LSB, 500, 0, 0)
        n = len(rec.calls)
        assert reader.collect(rec.calls, n + 3)
        reader.stop()
        records = [args[0] for args, _ in rec.calls]
        assert len({id(r) for r in records}) == len(records)
        assert records[0].accel.x == pytest.approx(1.0)
        assert records[-1].accel.x == pytest.approx(5.0)
        # A record kept across deliveries stays as it was delivered.
        records[0].accel.y = 7.0
        assert all(r.accel.y == 0.0 for r in records[1:])

    def test_all_fields_of_a_burst(self, velorin, device, chip):
        chip.set_vector(ACC_DATA_X_LSB, 0, 0, 0)
        chip.set_vector(MAG_DATA_X_LSB, 16, 0, 0)
        chip.set_vector(GYR_DATA_X_LSB, 0, 0, 0)
        chip.set_temperature(21)
        chip.set_quaternion(16384, 0, 0, 0)
        got = []
        assert device.start_async_reading(200.0, got.append) is True
        assert wait_until(lambda: len(got) >= 1)
        device.stop_async_reading()
        data = got[0]
        assert data.mag.x == 1.0 and data.temp == 21 and data.quat.w == 1.0
        assert repr(data) == "<AllData accel=(0.0,0.0,0.0) temp=21>"

    def test_callback_may_use_the_device(self, reader, device, chip):
        chip.set_temperature(33)
        temps = []
        assert reader.start(lambda record: temps.append(device.get_temperature())) is True
        assert reader.collect(temps, 3)
        reader.stop()
        assert set(temps) == {33}

    def test_thread_local_data_lasts_across_deliveries(self, reader):
        # Each reader thread keeps one Python thread state for all its deliveries.
        local = threading.local()
        seen = []

        def count(record):
            local.n = getattr(local, "n", 0) + 1
            seen.append(local.n)
        assert reader.start(count) is True
        assert reader.collect(seen, 4)
        reader.stop()
        assert seen == list(range(1, len(seen) + 1))

    def test_readers_run_together(self, device, sim, chip):
        readers = {k: Reader(k, device, sim) for k in ("async", "raw", "irq")}
        got = {k: [] for k in readers}
        for kind, r in readers.items():
            assert r.start(got[kind].append, rate_hz=300.0) is True
        for kind, r in readers.items():
            assert r.collect(got[kind], 3), kind
        for r in readers.values():
            r.stop()
        counts = {k: len(v) for k, v in got.items()}
        time.sleep(0.05)
        assert {k: len(v) for k, v in got.items()} == counts

    def test_stop_is_idempotent_and_restart_works(self, reader):
        reader.stop()
        first = Recorder()
        assert reader.start(first) is True
        assert reader.collect(first.calls, 1)
        reader.stop()
        reader.stop()
        n = len(first.calls)
        second = Recorder()
        assert reader.start(second) is True
        assert reader.collect(second.calls, 1)
        reader.stop()
        assert len(first.calls) == n


class TestCallbackFailures:
    @pytest.fixture
    def unraisable(self, monkeypatch):
        seen = []
        monkeypatch.setattr(sys, "unraisablehook", seen.append)
        return seen

    def test_raising_callback_keeps_the_reader_running_and_is_reported_once(
            self, reader, device, chip, capfd, unraisable):
        device.use_standard_error()

        def fail(record):
            raise ValueError("callback failure")
        rec = Recorder(fail)
        for start in (1, 2):
            assert reader.start(rec) is True
            assert reader.collect(rec.calls, 5 * start)
            reader.stop()
            # Every exception is counted; the first of each start is reported.
            assert device.callback_errors == len(rec.calls)
            assert len(unraisable) == start
        report = unraisable[0]
        assert report.exc_type is ValueError
        assert str(report.exc_value) == "callback failure"
        assert report.exc_traceback.tb_frame.f_code.co_name in {"__call__", "fail"}
        assert report.err_msg == (f"Exception ignored in the callback of the {READER_NAME[reader.kind]}"
                                  f" reader of BNO055 {chip.path}@0x28")
        out, err = capfd.readouterr()
        assert out == ""
        assert [line for line in err.splitlines() if not line.startswith(LOG)] == []
        assert STOPPED[reader.kind] in err
        assert sys.exc_info() == (None, None, None)

    def test_default_hook_prints_one_traceback(self, reader, device, capfd, monkeypatch):
        # What a user sees without a hook of their own: the first exception
        # with its traceback on standard error, not one per reading.
        monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)

        def fail(record):
            return 1 / 0
        rec = Recorder(fail)
        assert reader.start(rec) is True
        assert reader.collect(rec.calls, 20)
        reader.stop()
        _, err = capfd.readouterr()
        assert err.count("Traceback (most recent call last)") == 1
        assert err.count("ZeroDivisionError: division by zero") == 1
        assert "Exception ignored in the callback of the" in err
        assert device.callback_errors == len(rec.calls) >= 20

    @pytest.mark.parametrize("callback", [None, 42, "not callable"])
    def test_not_callable_is_accepted_and_reported_once(self, reader, device, chip, capfd,
                                                        unraisable, callback):
        device.use_standard_error()
        assert reader.start(callback) is True
        # Deliveries happen: the reader keeps reading the chip.
        for _ in range(3):
            reader.pulse()
            time.sleep(0.03)
        reader.stop()
        out, err = capfd.readouterr()
        assert [line for line in err.splitlines() if not line.startswith(LOG)] == []
        assert STOPPED[reader.kind] in err
        assert [r.exc_type for r in unraisable] == [TypeError]
        assert device.callback_errors >= 1

    def test_callback_with_wrong_arity_is_reported(self, reader, device, capfd, unraisable):
        calls = []

        def takes_two(a, b):  # called with one argument: TypeError every time
            calls.append(a)
        assert reader.start(takes_two) is True
        for _ in range(3):
            reader.pulse()
            time.sleep(0.03)
        reader.stop()
        assert calls == []
        assert [r.exc_type for r in unraisable] == [TypeError]
        assert "takes_two()" in str(unraisable[0].exc_value)
        _, err = capfd.readouterr()
        assert "Traceback" not in err and "TypeError" not in err

    def test_errors_of_two_readers_are_reported_separately(self, velorin, device, sim, unraisable):
        def fail(record):
            raise KeyError(type(record).__name__)
        a, b = Recorder(fail), Recorder(fail)
        assert device.start_async_reading(200.0, a) is True
        assert device.start_raw_async_reading(200.0, b) is True
        assert wait_until(lambda: len(a.calls) >= 3 and len(b.calls) >= 3)
        device.stop_async_reading()
        device.stop_raw_async_reading()
        assert sorted(str(r.exc_value) for r in unraisable) == ["'AllData'", "'RawSensorData'"]
        assert device.callback_errors == len(a.calls) + len(b.calls)

    def test_stop_from_own_callback_is_refused(self, reader):
        errors = []

        def stop_self(record):
            try:
                reader.stop()
            except RuntimeError as e:
                errors.append(str(e))
        assert reader.start(stop_self) is True
        assert reader.collect(errors, 2)
        reader.stop()
        method = {"async": "stop_async_reading", "raw": "stop_raw_async_reading",
                  "irq": "stop_interrupt_driven_reading"}[reader.kind]
        assert errors[0] == f"{method}() cannot be called from the callback of the reader it stops"

    def test_callback_may_stop_another_reader(self, device, sim):
        other = Reader("raw", device, sim)
        other_calls = []
        assert other.start(other_calls.append) is True
        stopped = threading.Event()

        def stop_other(record):
            if not stopped.is_set():
                other.stop()
                stopped.set()
        main = Reader("async", device, sim)
        assert main.start(stop_other) is True
        assert stopped.wait(10)
        main.stop()
        n = len(other_calls)
        time.sleep(0.05)
        assert len(other_calls) == n


    def test_callbacks_stopping_each_others_readers_both_end(self, device, sim):
        first_raw, returned = threading.Event(), []

        def async_callback(record):
            if "async" not in returned and first_raw.wait(2):
                device.stop_raw_async_reading()
                returned.append("async")

        def raw_callback(record):
            first_raw.set()
            if "raw" not in returned:
                time.sleep(0.01)  # the async callback is inside its stop now
                device.stop_async_reading()
                returned.append("raw")
        assert device.start_raw_async_reading(1000.0, raw_callback) is True
        assert device.start_async_reading(1000.0, async_callback) is True
        deadline = time.monotonic() + 5
        while len(returned) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert sorted(returned) == ["async", "raw"], "the two callbacks deadlocked"
        device.stop_async_reading()
        device.stop_raw_async_reading()


class TestCallableLifetime:
    def test_refused_start_releases_its_callable(self, reader):
        first = Recorder()
        assert reader.start(first) is True
        second = Recorder()
        watcher = weakref.ref(second)
        refs = sys.getrefcount(second)
        assert reader.start(second) is False
        assert sys.getrefcount(second) == refs
        del second
        assert watcher() is None
        # The first callable keeps receiving readings.
        n = len(first.calls)
        assert reader.collect(first.calls, n + 2)

    def test_stopped_reader_keeps_callable_until_replaced(self, reader):
        first = Recorder()
        watcher = weakref.ref(first)
        assert reader.start(first) is True
        reader.stop()
        del first
        gc.collect()
        assert watcher() is not None
        assert reader.start(Recorder()) is True
        reader.stop()
        assert watcher() is None

    def test_device_releases_callables(self, velorin, chip, sim):
        dev = velorin.BNO055(0x28, chip.path)
        callables = [Recorder(), Recorder(), Recorder()]
        watchers = [weakref.ref(c) for c in callables]
        for kind, c in zip(("async", "raw", "irq"), callables):
            assert Reader(kind, dev, sim).start(c) is True
        del callables, c
        assert all(w() is not None for w in watchers)
        del dev
        assert [w() for w in watchers] == [None, None, None]


class TestLifetimeAndLocks:
    def test_dropping_the_device_stops_running_readers(self, velorin, chip, sim, capfd):
        dev = velorin.BNO055(0x28, chip.path)
        dev.use_standard_error()
        got = {k: [] for k in ("async", "raw", "irq")}
        for kind in got:
            r = Reader(kind, dev, sim)
            assert r.start(got[kind].append) is True
            assert r.collect(got[kind], 1)
        assert chip.open_files == 1
        watcher = weakref.ref(dev)
        del dev, r
        assert watcher() is None
        _, err = capfd.readouterr()
        for kind in got:
            assert STOPPED[kind] in err
        assert chip.open_files == 0
        counts = {k: len(v) for k, v in got.items()}
        time.sleep(0.05)
        assert {k: len(v) for k, v in got.items()} == counts

    def test_stop_while_main_thread_runs_python(self, reader):
        # The main thread keeps the interpreter busy while another thread stops
        # the reader during deliveries.
        rec = Recorder(lambda record: sum(range(200)))
        assert reader.start(rec, rate_hz=2000.0) is True
        assert reader.collect(rec.calls, 2)
        stopper = threading.Thread(target=reader.stop)
        stopper.start()
        while stopper.is_alive():
            reader.pulse()
            sum(range(1000))
        stopper.join()
        n = len(rec.calls)
        reader.pulse()
        time.sleep(0.05)
        assert len(rec.calls) == n


def _sim_env(name):
    return {"VELORIN_SIM_I2C": f"/dev/velorin-sub-{os.getpid()}-{name}",
            "VELORIN_SIM_BOOT_MS": "5"}


def run_with_chip(name, code, timeout=120):
    env = _sim_env(name)
    prelude = f"import os, sys, threading, time, velorin\nBUS = {env['VELORIN_SIM_I2C']!r}\n"
    return run_python(prelude + textwrap.dedent(code), timeout=timeout, env=env)


@pytest.mark.usefixtures("shim")
class TestNoDeadlock:
    """Races between deliveries and the threads that stop readers, repeated
    many times in a fresh interpreter (a hang fails by the timeout)."""

    def test_stop_from_another_thread_while_delivering(self):
        result = run_with_chip("stop", """
            dev = velorin.BNO055(0x28, BUS)
            starts = [
                (dev.start_async_reading, dev.stop_async_reading),
                (dev.start_raw_async_reading, dev.stop_raw_async_reading),
            ]
            rounds = 150
            for i in range(rounds):
                start, stop = starts[i % 2]
                first = threading.Event()
                def callback(record):
                    first.set()
                    sum(range(300))
                assert start(5000.0, callback)
                assert first.wait(10)
                stopper = threading.Thread(target=stop)
                stopper.start()
                while stopper.is_alive():
                    sum(range(500))
                stopper.join()
            print("rounds", rounds)
        """)
        assert result.returncode == 0, result.stderr[-3000:]
        assert result.stdout == "rounds 150\n"

    @pytest.mark.parametrize("kind, rounds", [("async", 120), ("raw", 120), ("irq", 12)])
    def test_starts_and_stops_of_one_reader_from_several_threads(self, kind, rounds):
        # The start and stop methods let the interpreter lock go, so Python
        # threads really do call them at the same time.
        result = run_with_chip(f"control-{kind}", f"""
            dev = velorin.BNO055(0x28, BUS)
            start, stop = {{
                "async": (lambda cb: dev.start_async_reading(2000.0, cb), dev.stop_async_reading),
                "raw": (lambda cb: dev.start_raw_async_reading(2000.0, cb), dev.stop_raw_async_reading),
                "irq": (lambda cb: dev.start_interrupt_driven_reading(21, cb), dev.stop_interrupt_driven_reading),
            }}[{kind!r}]
            calls = []
            errors = []
            def worker(k):
                try:
                    for i in range({rounds}):
                        if (i + k) % 2 == 0:
                            start(calls.append)
                        else:
                            stop()
                except BaseException as e:
                    errors.append(repr(e))
            threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            stop()
            n = len(calls)
            time.sleep(0.05)
            assert len(calls) == n, "a callback ran after the last stop"
            assert not errors, errors
            print("done")
        """, timeout=120)
        assert result.returncode == 0, result.stderr[-3000:]
        assert result.stdout == "done\n"

    def test_drop_from_another_thread_while_delivering(self):
        result = run_with_chip("drop", """
            rounds = 100
            for i in range(rounds):
                box = [velorin.BNO055(0x28, BUS)]
                box[0].use_standard_error()
                first = threading.Event()
                def callback(record):
                    first.set()
                    sum(range(300))
                assert box[0].start_async_reading(5000.0, callback)
                assert box[0].start_raw_async_reading(5000.0, callback)
                assert first.wait(10)
                dropper = threading.Thread(target=box.clear)
                dropper.start()
                while dropper.is_alive():
                    sum(range(500))
                dropper.join()
            print("rounds", rounds)
        """)
        assert result.returncode == 0, result.stderr[-3000:]
        assert result.stdout == "rounds 100\n"
        assert result.stderr.count("Background async reading thread stopped.") == 100

    def test_last_reference_dropped_inside_own_callback(self):
        result = run_with_chip("self-drop", """
            box = {"dev": velorin.BNO055(0x28, BUS)}
            box["dev"].use_standard_error()
            dropped = threading.Event()
            def callback(record):
                if box.pop("dev", None) is not None:
                    dropped.set()
            box["dev"].start_async_reading(200.0, callback)
            assert dropped.wait(10)
            time.sleep(0.3)
            print("alive")
        """)
        assert result.returncode == 0, result.stderr[-3000:]
        assert result.stdout == "alive\n"
        assert "Background async reading thread stopped." in result.stderr

    @pytest.mark.parametrize("keep", ["module global", "reference cycle in a class"])
    def test_interpreter_exit_with_running_readers(self, keep):
        code = """
            dev = velorin.BNO055(0x28, BUS)
            dev.use_standard_error()
            count = [0]
            def callback(record):
                count[0] += 1
            dev.start_async_reading(2000.0, callback)
            dev.start_raw_async_reading(2000.0, callback)
            while count[0] < 20:
                time.sleep(0.001)
        """
        if keep != "module global":
            code += """
            class Holder:
                pass
            h = Holder()
            h.me = h
            h.dev = dev
            del dev
            """
        code += """
            print("leaving")
        """
        result = run_with_chip("exit", code)
        assert result.returncode == 0, result.stderr[-3000:]
        assert result.stdout == "leaving\n"
        assert "Background async reading thread stopped." in result.stderr
        assert "Background raw async reading thread stopped." in result.stderr


# Programs that end while one of their readers is being stopped or deleted by
# another thread. Whether a worker then still asks for the interpreter lock as
# the interpreter finalizes depends on timing, so each one runs in several
# interpreters at once.
EXIT_RACES = {
    "device dropped inside its own callback": """
        box = {"dev": velorin.BNO055(0x28, BUS)}
        dropped = threading.Event()
        def callback(record):
            if box.pop("dev", None) is not None:
                dropped.set()
                sum(range(100000))
        box["dev"].start_raw_async_reading(2000.0, lambda record: None)
        box["dev"].start_async_reading(2000.0, callback)
        assert dropped.wait(10)
        print("leaving")
    """,
    "reader stopped by a daemon thread": """
        dev = velorin.BNO055(0x28, BUS)
        count = [0]
        def callback(record):
            count[0] += 1
        dev.start_async_reading(2000.0, callback)
        while count[0] < 5:
            time.sleep(0.001)
        threading.Thread(target=dev.stop_async_reading, daemon=True).start()
        print("leaving")
    """,
}


@pytest.mark.usefixtures("shim")
@pytest.mark.parametrize("race", list(EXIT_RACES))
def test_program_ends_cleanly_while_a_reader_is_going_away(race):
    runs = 16
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda i: run_with_chip(f"exit-race-{i}", EXIT_RACES[race], timeout=60),
                                range(runs)))
    failed = [r for r in results if r.returncode != 0 or r.stdout != "leaving\n"]
    assert not failed, (f"{len(failed)} of {runs} ended badly; first: exit {failed[0].returncode}\n"
                        + failed[0].stderr[-2000:])
