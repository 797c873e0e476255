"""Paths of the build and helpers to run its programs, shared by the
command-line and example tests."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("VELORIN_BUILD_DIR", "/work/main/build")).resolve()
TOOL = BUILD_DIR / "tools" / "velorin"
PRELOAD = BUILD_DIR / "sim" / "libvelorin_sim_preload.so"
MODULE_DIR = BUILD_DIR / "python"
EXAMPLES_SRC = SOURCE_DIR / "examples"
EXAMPLES_BIN = BUILD_DIR / "examples"
PYTHON = sys.executable


def base_env(**extra: str) -> dict[str, str]:
    """The environment of a child: no shim or virtual-chip settings inherited
    from this process, a fast virtual chip (short boot, one second to full
    calibration)."""
    env = {k: v for k, v in os.environ.items()
           if k != "LD_PRELOAD" and not k.startswith("VELORIN_SIM_")}
    env["VELORIN_SIM_BOOT_MS"] = "50"
    env["VELORIN_SIM_CALIB_SECONDS"] = "1"
    env.update(extra)
    return env


def run(cmd: list[str], *, env: dict[str, str] | None = None, timeout: float = 30,
        cwd: pathlib.Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(c) for c in cmd], env=env or base_env(), capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)
