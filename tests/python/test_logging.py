"""Where a device's log lines go: Python's logging (logger "velorin") by
default, standard error as the driver writes them on request, or a Python
callable; lines logged on reader threads and during recovery, with other
threads calling the device."""

from __future__ import annotations

import logging
import sys
import threading
import time

import pytest

from support import MISSING_BUS, PRELOAD, run_python, wait_until

LOG = "[velorin::BNO055] "


def velorin_records(caplog):
    return [r for r in caplog.records if r.name == "velorin"]


OPEN_FAILED = f"Failed to open I2C device: {MISSING_BUS}"


class TestDefaultSink:
    def test_python_logging_by_default(self, missing_device, capfd, caplog):
        with caplog.at_level(logging.INFO, logger="velorin"):
            assert missing_device.get_accelerometer() is None
        records = velorin_records(caplog)
        assert (logging.ERROR, OPEN_FAILED) in {(r.levelno, r.getMessage()) for r in records}
        assert {r.device for r in records} == {f"{MISSING_BUS}@0x28"}
        _, err = capfd.readouterr()
        assert LOG not in err

    def test_a_program_without_logging_set_up_sees_warnings_and_errors_only(self):
        # As a library's lines should: no handler of the module's own, so
        # logging's last resort writes WARNING and above to standard error.
        result = run_python(f"""
            import logging, velorin
            dev = velorin.BNO055(0x28, {MISSING_BUS!r})
            assert dev.get_accelerometer() is None
            assert dev.start_async_reading(50.0, lambda data: None)
            dev.stop_async_reading()
            assert logging.getLogger("velorin").handlers == []
        """)
        assert result.returncode == 0, result.stderr
        lines = result.stderr.splitlines()
        assert OPEN_FAILED in lines
        assert not any("Starting background async reading thread" in line for line in lines)  # INFO
        assert LOG not in result.stderr

    def test_standard_error_on_request(self, missing_device, capfd, caplog):
        missing_device.use_standard_error()
        with caplog.at_level(logging.INFO, logger="velorin"):
            missing_device.get_accelerometer()
        assert velorin_records(caplog) == []
        _, err = capfd.readouterr()
        assert f"{LOG}[ERROR] {OPEN_FAILED}\n" in err

    def test_none_restores_the_default(self, missing_device, capfd, caplog):
        missing_device.use_standard_error()
        missing_device.set_logger(print)
        missing_device.set_logger(None)
        with caplog.at_level(logging.INFO, logger="velorin"):
            missing_device.get_accelerometer()
        assert OPEN_FAILED in {r.getMessage() for r in velorin_records(caplog)}
        out, err = capfd.readouterr()
        assert LOG not in err and OPEN_FAILED not in out

    def test_routing_is_per_device(self, velorin, missing_device, capfd, caplog):
        other = velorin.BNO055(0x29, MISSING_BUS)
        missing_device.use_standard_error()
        with caplog.at_level(logging.INFO, logger="velorin"):
            other.get_accelerometer()
            missing_device.get_accelerometer()
        assert {r.device for r in velorin_records(caplog)} == {f"{MISSING_BUS}@0x29"}
        _, err = capfd.readouterr()
        assert f"{LOG}[ERROR] {OPEN_FAILED}\n" in err


class TestPythonLogging:
    def test_lines_of_a_call_arrive_before_it_returns(self, missing_device, capfd, caplog):
        missing_device.use_python_logging()
        with caplog.at_level(logging.INFO, logger="velorin"):
            assert missing_device.get_accelerometer() is None
            records = velorin_records(caplog)  # no wait: handed over by the call itself
        assert (logging.ERROR, OPEN_FAILED) in {(r.levelno, r.getMessage()) for r in records}
        assert {r.device for r in records} == {f"{MISSING_BUS}@0x28"}
        _, err = capfd.readouterr()
        assert LOG not in err

    def test_levels_are_mapped(self, device, chip, caplog):
        device.use_python_logging()
        with caplog.at_level(logging.INFO, logger="velorin"):
            assert device.start_async_reading(100.0, lambda data: None) is True
            device.stop_async_reading()
            chip.set_present(False)
            assert device.get_temperature() is None
        seen = {(r.levelname, r.getMessage()) for r in velorin_records(caplog)}
        assert ("INFO", "Starting background async reading thread...") in seen
        assert ("INFO", "Background async reading thread stopped.") in seen
        assert ("WARNING", "I2C/UART read failed, retrying...") in seen
        assert ("WARNING", "Attempting to reconnect I2C and reinitialize BNO055...") in seen
        assert ("ERROR", "I2C/UART read failed permanently") in seen
        assert {r.device for r in velorin_records(caplog)} == {f"{chip.path}@0x28"}

    def test_reader_lines_arrive_without_another_call(self, device, caplog):
        device.use_python_logging()
        with caplog.at_level(logging.INFO, logger="velorin"):
            assert device.start_async_reading(100.0, lambda data: None) is True
            # Only sleeping here: the reader's own line is handed over for it.
            assert wait_until(lambda: any(r.getMessage().startswith("Starting background async")
                                          for r in velorin_records(caplog)))
            device.stop_async_reading()
        assert velorin_records(caplog)[-1].getMessage() == "Background async reading thread stopped."


class TestCallableLogger:
    def test_receives_level_and_message(self, velorin, missing_device, capfd):
        lines = []
        missing_device.set_logger(lambda level, message: lines.append((level, message)))
        missing_device.get_accelerometer()
        assert (velorin.LogLevel.Error, OPEN_FAILED) in lines
        assert all(type(level) is velorin.LogLevel and type(message) is str
                   for level, message in lines)
        _, err = capfd.readouterr()
        assert LOG not in err

    @pytest.mark.parametrize("logger", [42, "print", [print]])
    def test_not_callable_is_refused(self, missing_device, caplog, logger):
        with pytest.raises(TypeError, match="logger must be a callable or None"):
            missing_device.set_logger(logger)
        with caplog.at_level(logging.INFO, logger="velorin"):
            missing_device.get_accelerometer()  # still the default sink
        assert OPEN_FAILED in {r.getMessage() for r in velorin_records(caplog)}

    def test_replacing_releases_the_old_logger(self, missing_device):
        import weakref

        class Sink:
            def __call__(self, level, message):
                pass
        first = Sink()
        watcher = weakref.ref(first)
        missing_device.set_logger(first)
        del first
        assert watcher() is not None
        missing_device.set_logger(print)
        assert watcher() is None

    def test_exception_is_reported_and_logging_goes_on(self, missing_device, monkeypatch):
        reports = []
        monkeypatch.setattr(sys, "unraisablehook", reports.append)
        calls = []

        def failing(level, message):
            calls.append(message)
            raise RuntimeError("logger failure")
        missing_device.set_logger(failing)
        missing_device.get_accelerometer()
        missing_device.get_gyroscope()
        assert calls.count(OPEN_FAILED) >= 2
        assert [str(r.exc_value) for r in reports] == ["logger failure"] * len(calls)
        assert reports[0].err_msg == f"Exception ignored in the logger of BNO055 {MISSING_BUS}@0x28"

    def test_called_on_a_thread_that_may_call_the_device(self, device, chip):
        # The recovery logs with the bus mutex held; the logger runs outside
        # every lock of the device, so even calling the device from it (which
        # takes that mutex) cannot deadlock.
        seen = []

        def logger(level, message):
            seen.append((message, device.get_diagnostics().reconnect_attempts))
        device.set_logger(logger)
        assert device.start_async_reading(100.0, lambda data: None) is True
        assert wait_until(lambda: seen)
        device.stop_async_reading()
        assert seen[0][0] == "Starting background async reading thread..."
        chip.set_present(False)
        call = threading.Thread(target=device.get_temperature, daemon=True)
        call.start()
        call.join(timeout=60)
        assert not call.is_alive()
        reconnects = [n for message, n in seen if message.startswith("Attempting to reconnect")]
        assert reconnects and reconnects[0] >= 1


def test_recovery_logged_on_a_reader_thread_while_other_threads_call(device, chip, caplog,
                                                                     tmp_path):
    # The async reader checks the calibration once a cycle (auto-calibration
    # on): with the chip gone that single-register read goes through the
    # recovery, which logs with the bus mutex held, on the reader's thread,
    # while two other threads keep calling the device.
    assert device.begin() is True
    device.use_python_logging()

    class SlowHandler(logging.Handler):
        def __init__(self):
            super().__init__()
            self.records = []

        def emit(self, record):
            time.sleep(0.002)  # a handler that takes its time, with the lock held
            self.records.append(record)
    handler = SlowHandler()
    logger = logging.getLogger("velorin")
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.INFO)
    stop = threading.Event()
    calls = {"all": 0, "diag": 0}

    def caller(kind):
        while not stop.is_set():
            if kind == "all":
                device.get_all_data()
            else:
                device.get_diagnostics()
            calls[kind] += 1
    threads = [threading.Thread(target=caller, args=(k,)) for k in calls]
    try:
        device.enable_auto_calibration(str(tmp_path / "calibration.bin"))
        assert device.start_async_reading(100.0, lambda data: None) is True
        for t in threads:
            t.start()
        chip.set_present(False)
        assert wait_until(lambda: any(r.getMessage().startswith("Reconnection failed")
                                      for r in handler.records), timeout=30)
        chip.set_present(True)
        assert wait_until(lambda: device.get_all_data() is not None)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=30)
        device.stop_async_reading()
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    assert not any(t.is_alive() for t in threads)
    assert calls["all"] > 0 and calls["diag"] > 0
    messages = [r.getMessage() for r in handler.records]
    assert "Attempting to reconnect I2C and reinitialize BNO055..." in messages
    assert messages[-1] == "Background async reading thread stopped."
    assert {r.device for r in handler.records} == {f"{chip.path}@0x28"}


def test_readers_running_at_exit_log_their_end_to_python(shim):
    # The exit hook stops the readers while logging still runs, and hands
    # their last lines over before it lets no thread into Python any more.
    code = """
        import ctypes, logging, sys, time
        from support import SIM_DIR, SimControl
        import velorin
        logging.basicConfig(level=logging.INFO, stream=sys.stdout,
                            format="%(levelname)s %(device)s %(message)s")
        sim = SimControl(ctypes.CDLL(str(SIM_DIR / "libvelorin_sim.so")))
        chip = sim.new_bus()
        dev = velorin.BNO055(0x28, chip.path)
        dev.use_python_logging()
        assert dev.start_async_reading(100.0, lambda data: None)
        assert dev.start_raw_async_reading(100.0, lambda data: None)
        time.sleep(0.05)
        print("DEVICE", chip.path + "@0x28", flush=True)
    """
    result = run_python(code, env={"LD_PRELOAD": str(PRELOAD)})
    assert result.returncode == 0, result.stderr
    assert LOG not in result.stderr
    lines = result.stdout.splitlines()
    name = next(line.split()[1] for line in lines if line.startswith("DEVICE "))
    assert f"INFO {name} Background async reading thread stopped." in lines
    assert f"INFO {name} Background raw async reading thread stopped." in lines
