"""The sensor node: `velorin detect` on the virtual chips' bus nodes, and
`velorin read --config FILE` (the service's role) surviving a power cycle and
a disappearance of the chip, with its settings and calibration restored."""

from __future__ import annotations

import json
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from cli_support import BUILD_DIR, PYTHON, base_env

CALIBRATION = bytes(range(1, 23))  # 22 offset bytes, recognisable
PEER = pathlib.Path(__file__).with_name("i2c_peer.py")


def shim_env(shim, buses: str, **extra: str) -> dict[str, str]:
    return base_env(LD_PRELOAD=str(shim), VELORIN_SIM_I2C=buses, **extra)


def test_detect_lists_each_chip_and_the_nodes_it_cannot_open(velorin, shim):
    env = shim_env(shim, "/dev/i2c-1,/dev/i2c-4@0x29,/dev/i2c-4", VELORIN_SIM_I2C_DENIED="/dev/i2c-7",
                   VELORIN_SIM_NOT_I2C="/dev/i2c-9")
    text = velorin("detect", env=env)
    assert text.returncode == 0, text.stderr
    for line in ("/dev/i2c-1 at 0x28: BNO055", "/dev/i2c-4 at 0x28: BNO055", "/dev/i2c-4 at 0x29: BNO055",
                 "firmware     3.8 (0x0308), bootloader 0x15", "mode         Config",
                 "/dev/i2c-7: not opened: permission denied: add yourself to the i2c group",
                 "/dev/i2c-9: not opened: not an I2C adapter (Inappropriate ioctl for device)",
                 "3 BNO055s found; 2 of 4 bus nodes"):
        assert line in text.stdout, text.stdout
    result = velorin("detect", "--format", "json", env=env)
    doc = json.loads(result.stdout)
    assert [(c["bus"], c["address"]) for c in doc["chips"]] == [
        ("/dev/i2c-1", 0x28), ("/dev/i2c-4", 0x28), ("/dev/i2c-4", 0x29)]
    assert all(c["identity"]["chip_id"] == 0xA0 and c["mode"] == "Config" and c["calibration"]["sys"] == 0
               for c in doc["chips"])
    assert [(b["path"], b["opened"], b.get("reason")) for b in doc["buses"]] == [
        ("/dev/i2c-1", True, None), ("/dev/i2c-4", True, None), ("/dev/i2c-7", False, "permission"),
        ("/dev/i2c-9", False, "not an adapter")]


def test_detect_only_reads(tool, shim):
    # A chip a program left in NDOF stays so: detect's probes are reads.
    script = '"$0" info --i2c 3 --mode NDOF >/dev/null 2>&1 && "$0" detect -f json && "$0" detect -f json'
    result = subprocess.run([str(tool), "sim", "--i2c", "/dev/i2c-3", "--", "sh", "-c", script, str(tool)],
                            env=base_env(), capture_output=True, text=True, timeout=60)
    docs = [json.loads(line) for line in result.stdout.splitlines()]
    assert [d["chips"][0]["mode"] for d in docs] == ["NDOF", "NDOF"], result.stderr


def test_detect_finds_nothing_with_exit_status_1(velorin, shim):
    result = velorin("detect", env=shim_env(shim, "", VELORIN_SIM_I2C_DENIED="/dev/i2c-2"))
    assert result.returncode == 1
    assert "0 BNO055s found" in result.stdout


@pytest.mark.parametrize("args, hint", [
    (["--i2c", "/dev/i2c-1"], "velorin detect finds a BNO055 on /dev/i2c-4 at 0x29 (--i2c /dev/i2c-4 --address 0x29)"),
    (["--i2c", "/dev/i2c-4"], "velorin detect finds a BNO055 on /dev/i2c-4 at 0x29"),
])
def test_a_command_that_finds_no_chip_names_where_detect_finds_one(velorin, shim, args, hint):
    result = velorin("info", *args, env=shim_env(shim, "/dev/i2c-4@0x29"))
    assert result.returncode == 1
    assert hint in result.stderr


def test_the_unit_file_validates(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is missing (apt install systemd)")
    unit = BUILD_DIR / "tools" / "velorin@.service"
    assert unit.exists(), "the build writes the unit"
    text = unit.read_text()
    for line in ("Restart=on-failure", "SupplementaryGroups=i2c dialout", "ExecReload=/bin/kill -HUP $MAINPID",
                 "read --config /etc/velorin/%i.conf"):
        assert line in text
    # Verified as an instance, with its command where the unit says it is
    # installed replaced by the build's.
    exe = text.split("ExecStart=")[1].split()[0]
    local = tmp_path / "velorin@.service"
    local.write_text(text.replace(exe, str(BUILD_DIR / "tools" / "velorin")))
    instance = tmp_path / "velorin@test.service"
    instance.symlink_to(local)
    result = subprocess.run([analyze, "verify", "--man=no", str(instance)], capture_output=True, text=True,
                            timeout=60)
    problems = [l for l in result.stderr.splitlines()
                if "velorin@" in l and "ConditionPathExists" not in l]
    assert result.returncode == 0 and not problems, result.stderr


class Node:
    """`velorin read --config FILE` under `velorin sim --`, with the socket of
    its shared chip for power cycles and disappearances."""

    def __init__(self, tool: pathlib.Path, config: pathlib.Path, tmp: pathlib.Path):
        self.tool, self.tmp = tool, tmp
        self.out, self.err = tmp / "node.out", tmp / "node.err"
        script = 'echo "SOCKET=$VELORIN_SIM_SOCKET" >&2; exec "$0" read --config "$1"'
        with self.out.open("w") as out, self.err.open("w") as err:
            self.proc = subprocess.Popen([str(tool), "sim", "--", "sh", "-c", script, str(tool), str(config)],
                                         env=base_env(), stdout=out, stderr=err)
        self.socket = self.wait_for(lambda e: next((l[7:] for l in e.splitlines() if l.startswith("SOCKET=")), None))

    def stderr(self) -> str:
        return self.err.read_text()

    def wait_for(self, found, timeout: float = 30):
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            if (value := found(self.stderr())):
                return value
            assert self.proc.poll() is None, self.stderr()
            time.sleep(0.05)
        raise AssertionError("timed out; stderr:\n" + self.stderr())

    def samples(self) -> list[dict]:
        return [json.loads(l) for l in self.out.read_text().splitlines() if l.startswith("{") and l.endswith("}")]

    def wait_samples(self, more_than: int, timeout: float = 30) -> None:
        until = time.monotonic() + timeout
        while len(self.samples()) <= more_than:
            assert time.monotonic() < until, self.stderr()
            assert self.proc.poll() is None, self.stderr()
            time.sleep(0.05)

    def sim(self, *args: str, **extra: str) -> subprocess.CompletedProcess[str]:
        """The tool, or with a program's path first that program, on the node's chip."""
        env = base_env(VELORIN_SIM_SOCKET=self.socket, **extra)
        cmd = list(args) if args[0] == PYTHON else [str(self.tool), *args]
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)

    def stop(self) -> int:
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)


def test_the_node_survives_a_power_cycle_and_a_disappearance(tool, shim, tmp_path):
    calibration = tmp_path / "base.bin"
    calibration.write_bytes(CALIBRATION)
    config = tmp_path / "base.conf"
    config.write_text(f"""# a node on the virtual chip
i2c = /dev/i2c-1
mode = AMG          # a mode where the sensor settings are in force
accel-range = 8
calibration = {calibration}
rate = 50
format = json
""")
    node = Node(tool, config, tmp_path)
    node.wait_samples(20)
    assert "loaded the calibration from" in node.stderr()

    def chip_as_configured() -> None:
        # Read straight off the registers, which leaves the node's chip alone.
        env = {"LD_PRELOAD": str(shim), "VELORIN_SIM_I2C": "/dev/i2c-1"}
        peer = [PYTHON, str(PEER), "/dev/i2c-1", "read"]
        assert node.sim(*peer, "0x3D", "1", **env).stdout.strip() == "07"  # AMG
        assert node.sim(*peer, "0x55", "22", **env).stdout.strip() == CALIBRATION.hex()

    assert node.sim("sim", "--power-cycle").returncode == 0
    node.wait_for(lambda e: "was found in mode Config instead of AMG" in e)
    node.wait_for(lambda e: e.count("answers again") == 1)
    seen = len(node.samples())
    node.wait_samples(seen + 50)
    chip_as_configured()

    assert node.sim("sim", "--unplug", "5").returncode == 0
    node.wait_for(lambda e: "stopped answering" in e)
    node.wait_for(lambda e: e.count("answers again") == 2, timeout=40)
    seen = len(node.samples())
    node.wait_samples(seen + 50)
    chip_as_configured()
    info = json.loads(node.sim("info", "--format", "json", LD_PRELOAD=str(shim), VELORIN_SIM_I2C="/dev/i2c-1").stdout)
    assert info["mode"] == "AMG" and info["sensors"]["accel_range_g"] == 8
    assert node.stop() == 0

    err = node.stderr()
    assert err.count("stopped answering") == 1 and err.count("was found in mode") == 1, err
    assert "\033[" not in err  # the journal's lines stay plain
    # Nothing the chip showed while it had lost its configuration (zeros in
    # CONFIG mode) was handed on as a sample.
    assert all(s["accel"] != [0, 0, 0] for s in node.samples())


def test_sighup_rereads_the_configuration(tool, shim, tmp_path):
    config = tmp_path / "node.conf"
    config.write_text("i2c = /dev/i2c-1\nmode = NDOF\nrate = 20\nformat = json\n")
    node = Node(tool, config, tmp_path)
    node.wait_samples(5)
    config.write_text("i2c = /dev/i2c-1\nmode = IMUPlus\nrate = 20\nformat = json\n")
    node.proc.send_signal(signal.SIGHUP)
    node.wait_for(lambda e: "read again" in e)
    seen = len(node.samples())
    node.wait_samples(seen + 5)
    info = json.loads(node.sim("info", "--format", "json", LD_PRELOAD=str(shim),
                               VELORIN_SIM_I2C="/dev/i2c-1").stdout)
    assert info["mode"] == "IMUPlus"
    config.write_text("i2c = /dev/i2c-1\nbogus = 1\n")
    node.proc.send_signal(signal.SIGHUP)
    node.wait_for(lambda e: "unknown setting 'bogus'; keeping the configuration in force" in e)
    assert node.stop() == 0


@pytest.mark.parametrize("text, message", [
    ("bogus = 1\n", ":1: unknown setting 'bogus'"),
    ("# fine\nmode\n", ":2: mode needs a value: mode = VALUE"),
    ("reset = maybe\n", ":1: reset is a switch: true or false, not 'maybe'"),
    ("config = other.conf\n", ":1: a configuration file cannot name another one"),
    ("rate = 0\n", "--rate needs a rate in Hz from 0.01 up to 1000"),
])
def test_a_bad_configuration_is_refused_with_its_line(velorin, tmp_path, text, message):
    config = tmp_path / "bad.conf"
    config.write_text(text)
    result = velorin("read", "--config", config)
    assert result.returncode == 2
    assert message in result.stderr
