"""Paths of the build and helpers to run its programs, shared by the
command-line and example tests."""

from __future__ import annotations

import atexit
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("VELORIN_BUILD_DIR", "/work/main/build")).resolve()
TOOL = BUILD_DIR / "tools" / "velorin"
PRELOAD = BUILD_DIR / "sim" / "libvelorin_sim_preload.so"
MODULE_DIR = BUILD_DIR / "python"
EXAMPLES_SRC = SOURCE_DIR / "examples"
EXAMPLES_BIN = BUILD_DIR / "examples"
PYTHON = sys.executable


# The bring-up locks of the children's virtual chips, one directory per test
# worker: the chips of workers running at once are not one chip (the
# processes of one `velorin sim` share its chip and this directory).
LOCK_DIR = tempfile.mkdtemp(prefix="velorin-test-locks-")
atexit.register(shutil.rmtree, LOCK_DIR, True)


def base_env(**extra: str) -> dict[str, str]:
    """The environment of a child: no shim or virtual-chip settings inherited
    from this process, a fast virtual chip (short boot, one second to full
    calibration), the worker's bring-up lock directory."""
    env = {k: v for k, v in os.environ.items()
           if k != "LD_PRELOAD" and not k.startswith("VELORIN_SIM_")}
    env["VELORIN_LOCK_DIR"] = LOCK_DIR
    env["VELORIN_SIM_BOOT_MS"] = "50"
    env["VELORIN_SIM_CALIB_SECONDS"] = "1"
    env.update(extra)
    return env


def run(cmd: list[str], *, env: dict[str, str] | None = None, timeout: float = 30,
        cwd: pathlib.Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(c) for c in cmd], env=env or base_env(), capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)
