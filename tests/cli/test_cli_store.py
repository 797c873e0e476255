"""The calibration store: its directories private to the user, and a store
entry that is no file said to be one."""

from __future__ import annotations

import os
import stat

from cli_support import base_env


def mode(path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def test_the_directories_the_store_creates_are_private(velorin, tmp_path):
    state = tmp_path / "state"
    result = velorin("calibrate", "--sim", "--save", env=base_env(XDG_STATE_HOME=str(state)), timeout=60)
    assert result.returncode == 0, result.stderr
    assert (state / "velorin" / "sim-0x28.bin").stat().st_size == 22
    assert mode(state) == 0o700
    assert mode(state / "velorin") == 0o700
    # Without XDG_STATE_HOME: every directory made under $HOME too; one that
    # exists already keeps its mode. (Root's store is /var/lib/velorin.)
    if os.geteuid() == 0:
        return
    home = tmp_path / "home"
    home.mkdir(mode=0o755)
    env = base_env(HOME=str(home))
    env.pop("XDG_STATE_HOME", None)
    result = velorin("calibrate", "--sim", "--save", env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    for made in (home / ".local", home / ".local" / "state", home / ".local" / "state" / "velorin"):
        assert mode(made) == 0o700, made
    assert mode(home) == 0o755


def test_a_store_entry_that_is_a_directory_is_said_to_be_one(velorin, tmp_path):
    entry = tmp_path / "state" / "velorin" / "sim-0x28.bin"
    entry.mkdir(parents=True)
    result = velorin("info", "--sim", env=base_env(XDG_STATE_HOME=str(tmp_path / "state")))
    assert result.returncode == 0, result.stderr
    assert (f"velorin: warning: could not load the calibration from {entry}: Calibration file is not a regular "
            f"file (a directory): {entry}") in result.stderr
    assert "Invalid calibration file size" not in result.stderr
