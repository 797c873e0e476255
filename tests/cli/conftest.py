"""Fixtures of the command-line and example tests.

Everything runs as a child process against the build in ``$VELORIN_BUILD_DIR``
(default ``/work/main/build``): the ``velorin`` tool, the preload shim that
puts a moving virtual sensor on an I2C bus node, the Python module and the
C/C++ examples. A test whose artifact is missing from the build is skipped.
"""

from __future__ import annotations

import os
import pathlib
import subprocess

import pytest

from cli_support import MODULE_DIR, PRELOAD, TOOL, base_env, run


@pytest.fixture(scope="session")
def tool() -> pathlib.Path:
    if not TOOL.exists():
        pytest.skip(f"no velorin tool in {TOOL.parent} (build with VELORIN_BUILD_TOOLS=ON)")
    return TOOL


@pytest.fixture(scope="session")
def shim() -> pathlib.Path:
    if not PRELOAD.exists():
        pytest.skip(f"no preload shim at {PRELOAD} (build with VELORIN_BUILD_SIM=ON)")
    return PRELOAD


@pytest.fixture(scope="session")
def module_dir() -> pathlib.Path:
    if not any(MODULE_DIR.glob("velorin*.so")):
        pytest.skip(f"no velorin Python module in {MODULE_DIR}")
    return MODULE_DIR


@pytest.fixture
def velorin(tool):
    """Runs the tool: velorin(args..., env=..., timeout=...)."""
    def call(*args: object, **kwargs) -> subprocess.CompletedProcess[str]:
        return run([tool, *args], **kwargs)
    return call


@pytest.fixture
def shim_env(shim):
    """The environment of a program that finds the moving virtual sensor on
    /dev/i2c-1, as `velorin sim --` gives it."""
    return base_env(LD_PRELOAD=str(shim), VELORIN_SIM_I2C="/dev/i2c-1", VELORIN_SIM_MOTION="1",
                    VELORIN_SIM_GPIO="1")


@pytest.fixture
def python_env(shim_env, module_dir):
    """shim_env, plus the built module on the import path."""
    path = os.pathsep.join(filter(None, [str(module_dir), os.environ.get("PYTHONPATH")]))
    return {**shim_env, "PYTHONPATH": path}
