"""Fixtures of the Python tests.

The module under test is the one the build produced: ``$VELORIN_BUILD_DIR/python``
(default ``/work/main/build``) goes first on ``sys.path``.

Tests that talk to a chip need the process to run with the virtual chip's
preload shim (``LD_PRELOAD=$VELORIN_BUILD_DIR/sim/libvelorin_sim_preload.so``);
without it they are skipped. Each such test gets bus nodes of its own, made
through a small control library (``simctl.cpp``) that is compiled once per
session against the build's ``libvelorin_sim.so``.
"""

from __future__ import annotations

import ctypes
import faulthandler
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from support import (MISSING_BUS, MODULE_DIR, PRELOAD, SIM_DIR, SOURCE_DIR, Chip, SimControl,
                     shim_loaded)

if str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))


# A test that hangs (a deadlock between a reader and the interpreter lock)
# ends the run with every thread's traceback instead of blocking it forever.
HANG_SECONDS = 300


@pytest.fixture(autouse=True)
def hang_watchdog():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def velorin():
    import velorin as module

    module_file = pathlib.Path(module.__file__).resolve()
    assert module_file.parent == MODULE_DIR, f"imported {module_file}, not the build's module"
    return module


@pytest.fixture(scope="session")
def module_file(velorin):
    return pathlib.Path(velorin.__file__)


@pytest.fixture(scope="session")
def shim():
    """Skips unless the process runs with the virtual chip's preload shim."""
    if not shim_loaded():
        pytest.skip(f"needs the virtual chip: run pytest with LD_PRELOAD={PRELOAD}")
    return PRELOAD


@pytest.fixture(scope="session")
def sim(shim, tmp_path_factory) -> SimControl:
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the virtual chip's control library")
    if not (SIM_DIR / "libvelorin_sim.so").exists():
        pytest.skip(f"no libvelorin_sim.so in {SIM_DIR}")
    out = tmp_path_factory.mktemp("simctl") / "libsimctl.so"
    cmd = [
        compiler, "-std=c++20", "-O1", "-shared", "-fPIC", "-fvisibility=hidden",
        f"-I{SOURCE_DIR}", str(pathlib.Path(__file__).with_name("simctl.cpp")),
        "-o", str(out), f"-L{SIM_DIR}", "-lvelorin_sim", f"-Wl,-rpath,{SIM_DIR}",
    ]
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        pytest.fail("building the control library failed:\n" + result.stderr)
    lib = ctypes.CDLL(str(out))
    assert lib.simctl_preload_active() == 1, "the control library sees another virtual chip"
    return SimControl(lib)


@pytest.fixture
def chip(sim) -> Chip:
    """A fresh virtual chip on a bus node of this test's own."""
    c = sim.new_bus()
    yield c
    c.remove()


@pytest.fixture
def device(velorin, chip):
    """A BNO055 on the test's own chip; not brought up (no begin)."""
    dev = velorin.BNO055(0x28, chip.path)
    yield dev
    del dev


@pytest.fixture
def missing_device(velorin):
    """A BNO055 on a bus node that does not exist."""
    return velorin.BNO055(0x28, MISSING_BUS)
