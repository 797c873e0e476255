"""Fixtures of the Python tests.

The module under test is the one the build produced: ``$VELORIN_BUILD_DIR/python``
(default ``/work/main/build``) goes first on ``sys.path``.

Tests that talk to a chip need the process to run with the virtual chip's
preload shim (``LD_PRELOAD=$VELORIN_BUILD_DIR/sim/libvelorin_sim_preload.so``);
without it they are skipped. Each such test gets bus nodes of its own, made
through the virtual chip's C interface in the build's ``libvelorin_sim.so``.
"""

from __future__ import annotations

import atexit
import ctypes
import faulthandler
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

from support import MISSING_BUS, MODULE_DIR, PRELOAD, SIM_DIR, Chip, SimControl, shim_loaded

if str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))

# The bring-up locks of this worker's private virtual chips stay among its own
# devices (workers running at once share no chip).
if "VELORIN_LOCK_DIR" not in os.environ:
    os.environ["VELORIN_LOCK_DIR"] = tempfile.mkdtemp(prefix="velorin-test-locks-")
    atexit.register(shutil.rmtree, os.environ["VELORIN_LOCK_DIR"], True)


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
def sim(shim) -> SimControl:
    lib_path = SIM_DIR / "libvelorin_sim.so"
    if not lib_path.exists():
        pytest.skip(f"no libvelorin_sim.so in {SIM_DIR}")
    control = SimControl(ctypes.CDLL(str(lib_path)))
    # The library must be the very one the shim serves bus nodes from.
    assert control.preload_active(), "the virtual chip's library is not the preloaded one"
    return control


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
