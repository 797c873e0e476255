"""Helpers shared by the Python tests: paths of the build, chip registers,
the virtual chip's control library and a runner for fresh interpreters."""

from __future__ import annotations

import ctypes
import itertools
import os
import pathlib
import subprocess
import sys
import textwrap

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


class SimControl:
    """The virtual chip's control library, with Python-shaped arguments."""

    _ids = itertools.count()

    def __init__(self, lib: ctypes.CDLL):
        self._lib = lib
        lib.simctl_add_chip.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        lib.simctl_has_bus.argtypes = [ctypes.c_char_p]
        lib.simctl_external_crystal.argtypes = [ctypes.c_char_p]
        lib.simctl_remove_bus.argtypes = [ctypes.c_char_p]
        lib.simctl_open_files.argtypes = [ctypes.c_char_p]
        lib.simctl_set_present.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.simctl_set_vector.argtypes = [ctypes.c_char_p] + [ctypes.c_int] * 4
        lib.simctl_set_quaternion.argtypes = [ctypes.c_char_p] + [ctypes.c_int] * 4
        lib.simctl_set_temperature.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.simctl_set_calib_stat.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.simctl_get_register.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        lib.simctl_set_register.argtypes = [ctypes.c_char_p] + [ctypes.c_int] * 3
        lib.simctl_mode.argtypes = [ctypes.c_char_p]
        lib.simctl_reset_count.argtypes = [ctypes.c_char_p]
        lib.simctl_gpio_rising_edge.argtypes = [ctypes.c_int]
        lib.simctl_gpio_exported.argtypes = [ctypes.c_int]
        lib.simctl_gpio_open_value_files.argtypes = [ctypes.c_int]

    def new_bus(self, boot_ms: int = 5) -> "Chip":
        """A fresh chip at 0x28 on a bus node of its own."""
        path = f"/dev/velorin-test-i2c-{os.getpid()}-{next(self._ids)}"
        return self.add_chip(path, 0x28, boot_ms)

    def add_chip(self, path: str, address: int = 0x28, boot_ms: int = 5) -> "Chip":
        """A fresh chip at the address, on a node registered now if it was not."""
        self._lib.simctl_add_chip(path.encode(), address, boot_ms)
        return Chip(self._lib, path, address)

    def has_bus(self, path: str) -> bool:
        return bool(self._lib.simctl_has_bus(path.encode()))

    def rising_edge(self, pin: int) -> None:
        self._lib.simctl_gpio_rising_edge(pin)

    def gpio_exported(self, pin: int) -> bool:
        return bool(self._lib.simctl_gpio_exported(pin))

    def gpio_open_value_files(self, pin: int) -> int:
        return self._lib.simctl_gpio_open_value_files(pin)


class Chip:
    """One virtual chip on a bus node. The controls below act on the chip at
    0x28 of that node."""

    def __init__(self, lib: ctypes.CDLL, path: str, address: int = 0x28):
        self._lib = lib
        self.path = path
        self.address = address
        self._bpath = path.encode()

    def _check(self, result: int) -> int:
        assert result >= 0, f"no virtual chip on {self.path}"
        return result

    def set_vector(self, first_reg: int, a: int, b: int, c: int) -> None:
        self._check(self._lib.simctl_set_vector(self._bpath, first_reg, a, b, c))

    def set_quaternion(self, w: int, x: int, y: int, z: int) -> None:
        self._check(self._lib.simctl_set_quaternion(self._bpath, w, x, y, z))

    def set_temperature(self, celsius: int) -> None:
        self._check(self._lib.simctl_set_temperature(self._bpath, celsius))

    def set_calib_stat(self, value: int) -> None:
        self._check(self._lib.simctl_set_calib_stat(self._bpath, value))

    def set_present(self, present: bool) -> None:
        self._check(self._lib.simctl_set_present(self._bpath, int(present)))

    def register(self, reg: int, page: int = 0) -> int:
        return self._check(self._lib.simctl_get_register(self._bpath, page, reg))

    def set_register(self, reg: int, value: int, page: int = 0) -> None:
        self._check(self._lib.simctl_set_register(self._bpath, page, reg, value))

    def offsets(self) -> list[int]:
        return [self.register(ACC_OFFSET_X_LSB + i) for i in range(22)]

    @property
    def mode(self) -> int:
        return self._check(self._lib.simctl_mode(self._bpath))

    @property
    def external_crystal(self) -> bool:
        return bool(self._check(self._lib.simctl_external_crystal(self._bpath)))

    @property
    def reset_count(self) -> int:
        return self._check(self._lib.simctl_reset_count(self._bpath))

    @property
    def open_files(self) -> int:
        return self._check(self._lib.simctl_open_files(self._bpath))

    def remove(self) -> None:
        self._lib.simctl_remove_bus(self._bpath)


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
