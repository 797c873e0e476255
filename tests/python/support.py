"""Helpers shared by the Python tests: paths of the build, chip registers,
the virtual chip's C interface and a runner for fresh interpreters."""

from __future__ import annotations

import ctypes
import itertools
import os
import pathlib
import subprocess
import sys
import textwrap
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("VELORIN_BUILD_DIR", "/work/main/build")).resolve()
MODULE_DIR = BUILD_DIR / "python"
SIM_DIR = BUILD_DIR / "sim"
PRELOAD = SIM_DIR / "libvelorin_sim_preload.so"

# Chip register addresses used by the tests.
ACC_DATA_X_LSB = 0x08
MAG_DATA_X_LSB = 0x0E
GYR_DATA_X_LSB = 0x14
EUL_HEADING_LSB = 0x1A
LIA_DATA_X_LSB = 0x28
GRV_DATA_X_LSB = 0x2E
OPR_MODE = 0x3D
PWR_MODE = 0x3E
AXIS_MAP_CONFIG = 0x41
AXIS_MAP_SIGN = 0x42
ACC_OFFSET_X_LSB = 0x55

# A bus path that no test registers and that does not exist on the host.
MISSING_BUS = "/dev/velorin-test-no-such-i2c-node"


def shim_loaded() -> bool:
    """True when this process runs with the virtual chip's preload shim."""
    return "libvelorin_sim_preload.so" in pathlib.Path("/proc/self/maps").read_text()


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    """Argument and result types of the virtual chip's C interface."""
    chip, path, uint, int_ = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint, ctypes.c_int
    for name, restype, argtypes in [
        ("velorin_sim_preload_active", int_, []),
        ("velorin_sim_i2c_add_at", chip, [path, uint, uint]),
        ("velorin_sim_i2c_open_files", int_, [path]),
        ("velorin_sim_i2c_remove", int_, [path]),
        ("velorin_sim_chip_release", None, [chip]),
        ("velorin_sim_chip_set_vector", int_, [chip, uint, int_, int_, int_]),
        ("velorin_sim_chip_set_quaternion", int_, [chip, int_, int_, int_, int_]),
        ("velorin_sim_chip_set_temperature", int_, [chip, int_]),
        ("velorin_sim_chip_set_calib_stat", int_, [chip, uint]),
        ("velorin_sim_chip_set_present", int_, [chip, int_]),
        ("velorin_sim_chip_get_register", int_, [chip, uint, uint]),
        ("velorin_sim_chip_set_register", int_, [chip, uint, uint, uint]),
        ("velorin_sim_chip_mode", int_, [chip]),
        ("velorin_sim_chip_external_crystal", int_, [chip]),
        ("velorin_sim_chip_reset_count", int_, [chip]),
        ("velorin_sim_chip_set_sample_clock", int_, [chip, ctypes.c_double, uint, uint]),
        ("velorin_sim_chip_samples_produced", ctypes.c_longlong, [chip]),
        ("velorin_sim_chip_set_read_bit_flips", int_, [chip, ctypes.c_double, int_, uint]),
        ("velorin_sim_chip_corrupted_reads", ctypes.c_longlong, [chip]),
        ("velorin_sim_motion_start", ctypes.c_void_p, [chip, uint]),
        ("velorin_sim_motion_set_still", int_, [ctypes.c_void_p, int_]),
        ("velorin_sim_motion_stop", None, [ctypes.c_void_p]),
        ("velorin_sim_chip_sample_interrupts", int_, [chip] + [ctypes.c_double] * 7),
        ("velorin_sim_chip_wire_interrupt_pin", int_, [chip, int_]),
        ("velorin_sim_chip_interrupt_pin", int_, [chip]),
        ("velorin_sim_chip_set_interrupts_in_fusion", int_, [chip, int_]),
        ("velorin_sim_chip_inject_shake", int_, [chip, ctypes.c_double, ctypes.c_double, ctypes.c_double, uint]),
        ("velorin_sim_chip_set_self_test", int_, [chip, uint, uint]),
        ("velorin_sim_chip_bus_write", int_, [chip, uint, uint, uint]),
        ("velorin_sim_gpio_rising_edge", int_, [int_]),
        ("velorin_sim_gpio_is_exported", int_, [int_]),
        ("velorin_sim_gpio_open_value_files", int_, [int_]),
    ]:
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, argtypes
    return lib


class SimControl:
    """The virtual chip's C interface (libvelorin_sim, the library the preload
    shim serves the bus nodes from), with Python-shaped arguments."""

    _ids = itertools.count()

    def __init__(self, lib: ctypes.CDLL):
        self._lib = _declare(lib)

    def preload_active(self) -> bool:
        return bool(self._lib.velorin_sim_preload_active())

    def new_bus(self, boot_ms: int = 5) -> "Chip":
        """A fresh chip at 0x28 on a bus node of its own."""
        path = f"/dev/velorin-test-i2c-{os.getpid()}-{next(self._ids)}"
        return self.add_chip(path, 0x28, boot_ms)

    def add_chip(self, path: str, address: int = 0x28, boot_ms: int = 5) -> "Chip":
        """A fresh chip at the address, on a node registered now if it was not."""
        handle = self._lib.velorin_sim_i2c_add_at(path.encode(), address, boot_ms)
        assert handle, f"no virtual chip could be put on {path} at {address:#x}"
        return Chip(self._lib, handle, path, address)

    def has_bus(self, path: str) -> bool:
        return self._lib.velorin_sim_i2c_open_files(path.encode()) >= 0

    def rising_edge(self, pin: int) -> None:
        self._lib.velorin_sim_gpio_rising_edge(pin)

    def gpio_exported(self, pin: int) -> bool:
        return bool(self._lib.velorin_sim_gpio_is_exported(pin))

    def gpio_open_value_files(self, pin: int) -> int:
        return self._lib.velorin_sim_gpio_open_value_files(pin)


class Chip:
    """One virtual chip at an address of a bus node."""

    def __init__(self, lib: ctypes.CDLL, handle: int, path: str, address: int = 0x28):
        self._lib = lib
        self._handle = handle
        self.path = path
        self.address = address

    def __del__(self):
        if self._handle:
            self._lib.velorin_sim_chip_release(self._handle)
            self._handle = None

    def _check(self, result: int) -> int:
        assert result >= 0, f"the virtual chip on {self.path} refused the call"
        return result

    def set_vector(self, first_reg: int, a: int, b: int, c: int) -> None:
        self._check(self._lib.velorin_sim_chip_set_vector(self._handle, first_reg, a, b, c))

    def set_quaternion(self, w: int, x: int, y: int, z: int) -> None:
        self._check(self._lib.velorin_sim_chip_set_quaternion(self._handle, w, x, y, z))

    def set_temperature(self, celsius: int) -> None:
        self._check(self._lib.velorin_sim_chip_set_temperature(self._handle, celsius))

    def set_calib_stat(self, value: int) -> None:
        self._check(self._lib.velorin_sim_chip_set_calib_stat(self._handle, value))

    def set_present(self, present: bool) -> None:
        self._check(self._lib.velorin_sim_chip_set_present(self._handle, int(present)))

    def register(self, reg: int, page: int = 0) -> int:
        return self._check(self._lib.velorin_sim_chip_get_register(self._handle, page, reg))

    def set_register(self, reg: int, value: int, page: int = 0) -> None:
        self._check(self._lib.velorin_sim_chip_set_register(self._handle, page, reg, value))

    def run(self, mode: int = 0x0C) -> None:
        """Puts the chip in an operating mode (NDOF by default) without a bus
        write: in CONFIG mode its outputs read zero."""
        self.set_register(0x3D, mode)

    def offsets(self) -> list[int]:
        return [self.register(ACC_OFFSET_X_LSB + i) for i in range(22)]

    def sample(self, accel=(0.0, 0.0, 9.81), gyro=(0.0, 0.0, 0.0), dt: float = 0.01) -> None:
        """One sensor sample for the interrupt engine (m/s², dps)."""
        self._check(self._lib.velorin_sim_chip_sample_interrupts(self._handle, *accel, *gyro, dt))

    def wire_interrupt_pin(self, pin: int) -> None:
        """The chip's latched INT pin drives sysfs GPIO line pin."""
        self._check(self._lib.velorin_sim_chip_wire_interrupt_pin(self._handle, pin))

    def bus_write(self, reg: int, value: int, page: int = 0) -> None:
        """A write over the bus, with its side effects, as another program makes it."""
        self._check(self._lib.velorin_sim_chip_bus_write(self._handle, page, reg, value))

    def set_self_test(self, passed_bits: int, duration_ms: int = 400) -> None:
        """Parts whose self-tests pass (ST_RESULT bits) and the built-in test's time."""
        self._check(self._lib.velorin_sim_chip_set_self_test(self._handle, passed_bits, duration_ms))

    @property
    def interrupt_pin(self) -> bool:
        return bool(self._check(self._lib.velorin_sim_chip_interrupt_pin(self._handle)))

    @property
    def mode(self) -> int:
        return self._check(self._lib.velorin_sim_chip_mode(self._handle))

    @property
    def external_crystal(self) -> bool:
        return bool(self._check(self._lib.velorin_sim_chip_external_crystal(self._handle)))

    @property
    def reset_count(self) -> int:
        return self._check(self._lib.velorin_sim_chip_reset_count(self._handle))

    @property
    def open_files(self) -> int:
        return self._check(self._lib.velorin_sim_i2c_open_files(self.path.encode()))

    def set_sample_clock(self, frequency_error: float, jitter_us: int = 200, seed: int = 1) -> None:
        """The chip's own output clock: its outputs change only at its samples."""
        self._check(self._lib.velorin_sim_chip_set_sample_clock(self._handle, frequency_error, jitter_us, seed))

    @property
    def samples_produced(self) -> int:
        return self._check(self._lib.velorin_sim_chip_samples_produced(self._handle))

    def set_read_bit_flips(self, probability: float, bit: int = -1, seed: int = 1) -> None:
        self._check(self._lib.velorin_sim_chip_set_read_bit_flips(self._handle, probability, bit, seed))

    @property
    def corrupted_reads(self) -> int:
        return self._check(self._lib.velorin_sim_chip_corrupted_reads(self._handle))

    def start_motion(self, seed: int = 1) -> "Motion":
        """A moving sensor driving the chip's outputs, until stopped."""
        handle = self._lib.velorin_sim_motion_start(self._handle, seed)
        assert handle, "the moving sensor could not be started"
        return Motion(self._lib, handle)

    def remove(self) -> None:
        self._lib.velorin_sim_i2c_remove(self.path.encode())


class Motion:
    """A moving virtual sensor on a chip."""

    def __init__(self, lib: ctypes.CDLL, handle: int):
        self._lib = lib
        self._handle = handle

    def set_still(self, still: bool) -> None:
        self._lib.velorin_sim_motion_set_still(self._handle, int(still))

    def stop(self) -> None:
        if self._handle:
            self._lib.velorin_sim_motion_stop(self._handle)
            self._handle = None

    def __del__(self):
        self.stop()


def run_python(code: str, *, timeout: float = 120, env: dict | None = None,
               executable: str | None = None) -> subprocess.CompletedProcess:
    """Runs a snippet in a fresh interpreter that can import the module."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [str(MODULE_DIR), str(pathlib.Path(__file__).parent)]
        + ([full_env["PYTHONPATH"]] if full_env.get("PYTHONPATH") else []))
    if env:
        full_env.update(env)
    return subprocess.run(
        [executable or sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=full_env)


def wait_until(predicate, timeout=10.0, interval=0.005):
    """Polls predicate until it is true or timeout seconds have passed; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
