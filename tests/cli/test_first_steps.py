"""What a new user does first: ./run.sh with its output in a file, and the
README's commands without a board, run as written."""

from __future__ import annotations

import json
import os
import pathlib
import re
import sys

import pytest

from cli_support import BUILD_DIR, EXAMPLES_SRC, SOURCE_DIR, TOOL, base_env, run

# A stand-in for cmake: run.sh's own code runs (set-up, configure, build,
# exec of the tool), the build prints what ninja prints on standard output,
# and the "built" tool is the real one.
FAKE_CMAKE = """#!/bin/sh
echo "$*" >> "$VELORIN_TEST_CMAKE_LOG"
if [ "$1" = --build ]; then
  echo "[1/2] Building CXX object tools/CMakeFiles/velorin_tool.dir/velorin/main.cpp.o"
  echo "ninja: no work to do."
  mkdir -p "$2/tools" && ln -sf "$VELORIN_TEST_TOOL" "$2/tools/velorin"
else
  echo "-- Configuring done"
fi
"""


@pytest.fixture
def run_sh(tool, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "cmake").write_text(FAKE_CMAKE)
    (bin_dir / "cmake").chmod(0o755)
    log = tmp_path / "cmake.log"
    env = base_env(PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", VELORIN_BUILD_DIR=str(tmp_path / "build"),
                   VELORIN_VENV=sys.prefix, VELORIN_TEST_TOOL=str(tool), VELORIN_TEST_CMAKE_LOG=str(log))

    def call(*args: str):
        return run([SOURCE_DIR / "run.sh", *args], env=env, timeout=60), log.read_text().splitlines()
    return call


def test_run_sh_keeps_standard_output_for_the_command(run_sh):
    result, _ = run_sh("--version")
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"velorin \d+\.\d+\.\d+\n", result.stdout)
    assert "ninja: no work to do." in result.stderr
    result, _ = run_sh("read", "--sim", "-n", "2", "--format", "json")
    assert result.returncode == 0, result.stderr
    rows = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(rows) == 2


def test_run_sh_builds_what_the_readme_commands_use(run_sh):
    # The examples and the Python module come with the default target; only
    # the tests and benchmarks are left out.
    result, calls = run_sh("--version")
    assert result.returncode == 0, result.stderr
    configure = next(c for c in calls if c.startswith("-S"))
    build = next(c for c in calls if c.startswith("--build"))
    assert "--target" not in build
    assert "-DVELORIN_BUILD_PYTHON=OFF" not in configure and "-DVELORIN_BUILD_TOOLS=OFF" not in configure


def readme_block(after: str) -> str:
    text = (SOURCE_DIR / "README.md").read_text()
    start = text.index(after)
    match = re.compile(r"```sh\n(.*?)```", re.S).search(text, start)
    assert match, f"no sh block after {after!r}"
    return match.group(1)


def test_the_readme_commands_without_a_board_work_after_run_sh(tool, module_dir, tmp_path):
    # A checkout as ./run.sh leaves it: build/, .venv/ and the examples.
    for name in ("read_orientation_c",):
        if not (BUILD_DIR / "examples" / name).exists():
            pytest.skip(f"{name} was not built")
    (tmp_path / "build").symlink_to(BUILD_DIR)
    (tmp_path / ".venv").symlink_to(sys.prefix)
    (tmp_path / "examples").symlink_to(EXAMPLES_SRC)
    block = readme_block("Without a board, on the moving virtual sensor")
    commands = [line for line in block.splitlines() if line.strip()]
    assert len(commands) >= 4
    for command in commands[1:]:
        result = run(["bash", "-euo", "pipefail", "-c", f"{commands[0]}\n{command}"], env=base_env(), cwd=tmp_path,
                     timeout=120)
        assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
        assert result.stdout.strip(), command
