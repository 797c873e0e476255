"""`velorin sim -- COMMAND`: every process COMMAND starts reaches one and the
same virtual chip, as processes on a board share one bus. The processes here
are the velorin tool itself and i2c_peer.py, which talks i2c-dev directly."""

from __future__ import annotations

import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

from cli_support import PYTHON, base_env, run

PEER = pathlib.Path(__file__).with_name("i2c_peer.py")

OPR_MODE, UNIT_SEL, ACC_OFFSET_X_LSB = 0x3D, 0x3B, 0x55


@pytest.fixture
def sim(tool, shim):
    """Runs a shell script under `velorin sim --`; in it, $PEER runs
    i2c_peer.py on /dev/i2c-1 and $VELORIN is the tool."""
    def call(script: str, *, timeout: float = 60, **extra: str) -> subprocess.CompletedProcess[str]:
        env = base_env(PEER=f"'{PYTHON}' '{PEER}' /dev/i2c-1", VELORIN=str(tool), **extra)
        return subprocess.run([str(tool), "sim", "--", "sh", "-c", script], env=env, capture_output=True,
                              text=True, timeout=timeout)
    return call


def test_a_setting_written_by_one_process_is_read_by_the_next(sim):
    result = sim(f"""
        eval $PEER write {OPR_MODE} 0   # CONFIG mode: settings are writable
        sleep 0.05
        eval $PEER write {UNIT_SEL} 0x11
        eval $PEER read {UNIT_SEL} 1
        eval $PEER read {OPR_MODE} 1
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["11", "00"]


def test_the_mode_a_command_leaves_is_seen_by_another_process(sim):
    result = sim(f"""
        "$VELORIN" info --mode AMG > /dev/null || exit 1
        eval $PEER read {OPR_MODE} 1
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["07"]


def test_offsets_loaded_by_a_command_stay_in_the_chip(sim, tmp_path):
    offsets = bytes([0x0D, 0x00, 0xF8, 0xFF, 0x22, 0x00, 0x1F, 0x00, 0x15, 0x01, 0xC0, 0xFF,
                     0xFE, 0xFF, 0x02, 0x00, 0x01, 0x00, 0xE8, 0x03, 0x95, 0x02])
    calib = tmp_path / "calib.bin"
    calib.write_bytes(offsets)
    result = sim(f"""
        "$VELORIN" offsets --load '{calib}' > /dev/null || exit 1
        eval $PEER read {ACC_OFFSET_X_LSB} 22
    """)
    assert result.returncode == 0, result.stderr
    assert bytes.fromhex(result.stdout.strip()) == offsets


def test_processes_at_the_same_time_share_the_bus(sim):
    result = sim("""
        eval $PEER ids 300 & a=$!
        eval $PEER ids 300 & b=$!
        wait $a || exit 2
        wait $b || exit 3
    """)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == ["ok", "ok"]


@pytest.mark.timing
def test_the_boot_time_after_a_reset_holds_for_every_process(sim):
    boot_s = 2.0  # long enough for the second process to start while the chip boots
    result = sim("eval $PEER reset; eval $PEER wait", VELORIN_SIM_BOOT_MS=str(int(boot_s * 1000)))
    assert result.returncode == 0, result.stderr
    reset_at, (first_error, answered_at) = float(result.stdout.split()[0]), result.stdout.split()[1:]
    assert int(first_error) == 121  # EREMOTEIO: the address is not acknowledged while it boots
    assert boot_s <= float(answered_at) - reset_at < boot_s + 1.5


def test_a_power_cycle_loses_the_settings_for_every_process(sim):
    result = sim(f"""
        eval $PEER write {OPR_MODE} 0
        sleep 0.05
        eval $PEER write {UNIT_SEL} 0x11
        "$VELORIN" sim --power-cycle || exit 1
        eval $PEER wait > /dev/null
        eval $PEER read {UNIT_SEL} 1
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["80"]  # the power-on value


def test_the_c_interface_power_cycles_the_shared_chip(sim, shim):
    result = sim(f"""
        eval $PEER write {OPR_MODE} 0
        sleep 0.05
        eval $PEER write {UNIT_SEL} 0x11
        eval $PEER power-cycle /dev/i2c-1
        eval $PEER wait > /dev/null
        eval $PEER read {UNIT_SEL} 1
        eval $PEER power-cycle /dev/i2c-7
        eval $PEER power-cycle
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "0", "80", "-1", "ENOENT", "0", "0"]
    # Outside a velorin sim there is no shared chip.
    alone = subprocess.run([PYTHON, PEER, "/dev/i2c-1", "power-cycle"], capture_output=True, text=True,
                           env=base_env(LD_PRELOAD=str(shim)))
    assert alone.stdout.split() == ["-1", "ENOENT"], alone.stderr


def test_power_cycle_needs_a_running_sim(velorin):
    result = velorin("sim", "--power-cycle")
    assert result.returncode == 1
    assert "inside velorin sim -- COMMAND" in result.stderr


def test_power_cycle_of_a_node_the_sim_does_not_serve(sim):
    result = sim('"$VELORIN" sim --i2c /dev/i2c-7 --power-cycle')
    assert result.returncode == 1
    assert "no virtual chip on /dev/i2c-7" in result.stderr


@pytest.mark.parametrize("script,code", [("exit 0", 0), ("exit 7", 7), ("exit 255", 255)])
def test_the_exit_status_is_the_commands(sim, script, code):
    assert sim(script).returncode == code


def test_a_command_killed_by_a_signal_ends_the_sim_by_that_signal(sim):
    assert sim("kill -TERM $$").returncode == -signal.SIGTERM


def test_the_server_ends_with_the_command(sim):
    result = sim('echo "$VELORIN_SIM_SOCKET"')
    socket = pathlib.Path(result.stdout.strip())
    assert socket.name == "chip.sock"
    assert not socket.exists() and not socket.parent.exists()


def test_a_process_outliving_the_command_gets_eio(sim, tmp_path):
    report = tmp_path / "report"
    result = sim(f"eval $PEER linger '{report}' > /dev/null 2>&1 & sleep 0.1; "
                 f"while ! [ -s '{report}' ]; do sleep 0.02; done")
    assert result.returncode == 0, result.stderr
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and len(report.read_text().split()) < 2:
        time.sleep(0.05)
    assert report.read_text().split() == ["ready", "EIO"]


def test_a_sigterm_to_the_sim_goes_on_to_the_command(tool, shim):
    proc = subprocess.Popen([str(tool), "sim", "--", "sh", "-c", "trap 'exit 9' TERM; while :; do sleep 0.02; done"],
                            env=base_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 9


def test_ctrl_c_stops_the_command_not_the_chip_under_it(tool, shim):
    # Ctrl-C reaches the whole foreground group: the reader stops cleanly and
    # the chip serves it until it has.
    proc = subprocess.Popen([str(tool), "sim", "--", str(tool), "read", "--rate", "50", "--format", "csv"],
                            env=base_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    time.sleep(1.5)
    os.killpg(proc.pid, signal.SIGINT)
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 0, err
    assert len(out.splitlines()) > 2


def test_two_commands_at_once_on_a_chip_with_no_offsets_do_not_reset_it(sim, tmp_path):
    # The chip runs (NDOF) with no offsets. Each `offsets --save` passes it
    # through CONFIG mode for a moment; the other, starting then, must not take
    # it for a freshly powered chip and reset it. AXIS_MAP_SIGN marks the chip:
    # a reset would put it back to 0.
    AXIS_MAP_SIGN = 0x42
    result = sim(f"""
        eval $PEER write {OPR_MODE} 0; sleep 0.05
        eval $PEER write {AXIS_MAP_SIGN} 0x01
        eval $PEER write {OPR_MODE} 0x0C; sleep 0.05
        fails=0
        for i in 1 2 3 4 5 6 7 8; do
            "$VELORIN" offsets --force --save '{tmp_path}'/a$i.bin > /dev/null 2>&1 & a=$!
            "$VELORIN" offsets --force --save '{tmp_path}'/b$i.bin > /dev/null 2>&1 & b=$!
            wait $a || fails=$((fails + 1))
            wait $b || fails=$((fails + 1))
        done
        echo $fails
        eval $PEER read {AXIS_MAP_SIGN} 1
        eval $PEER read {OPR_MODE} 1
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "01", "0c"]
    assert len(list(tmp_path.glob("*.bin"))) == 16


# Alone: each read counts the samples a held-up host made it miss.
@pytest.mark.timing
def test_two_reads_started_together_on_a_freshly_powered_chip_bring_it_up_once(sim, tmp_path):
    # Both find the chip in CONFIG mode after power-on. The first brings it
    # up under the bring-up lock; the second waits, then finds it running and
    # keeps it: neither resets the chip under the other (which would show as
    # write failures, a recovery and a gap in the rows).
    result = sim(f"""
        for i in 1 2 3; do
            "$VELORIN" sim --power-cycle || exit 1
            eval $PEER wait > /dev/null
            "$VELORIN" read --rate 50 --duration 1.5 --format csv > '{tmp_path}'/a$i.csv 2> '{tmp_path}'/a$i.err & a=$!
            "$VELORIN" read --rate 50 --duration 1.5 --format csv > '{tmp_path}'/b$i.csv 2> '{tmp_path}'/b$i.err & b=$!
            wait $a || exit 2
            wait $b || exit 3
        done
    """)
    assert result.returncode == 0, result.stderr + "".join(p.read_text() for p in tmp_path.glob("*.err"))
    for err in sorted(tmp_path.glob("*.err")):
        text = err.read_text()
        for sign in ("reset by itself", "reconnect", "failed", "lock"):
            assert sign not in text, f"{err.name}: {text}"
        assert " 0 read failures" in text, f"{err.name}: {text}"
        # A reset under the other read costs it a stretch of samples (about
        # ten at this rate); a sample or two may go to a busy host.
        missed = int(re.search(r"(\d+) missed", text).group(1))
        assert missed <= 2, f"{err.name}: {text}"
    for rows in sorted(tmp_path.glob("*.csv")):
        assert len(rows.read_text().splitlines()) > 50, rows.name


def test_two_offsets_saves_at_once_on_a_freshly_powered_chip_all_succeed(sim, tmp_path):
    # A chip with no offsets in CONFIG mode after power-on: the first save
    # brings it up, the second waits under the bring-up lock and attaches.
    result = sim(f"""
        fails=0
        for i in 1 2 3 4; do
            "$VELORIN" sim --power-cycle || exit 1
            eval $PEER wait > /dev/null
            "$VELORIN" offsets --force --save '{tmp_path}'/a$i.bin > /dev/null 2> '{tmp_path}'/a$i.err & a=$!
            "$VELORIN" offsets --force --save '{tmp_path}'/b$i.bin > /dev/null 2> '{tmp_path}'/b$i.err & b=$!
            wait $a || fails=$((fails + 1))
            wait $b || fails=$((fails + 1))
        done
        echo $fails
    """)
    assert result.returncode == 0, result.stderr
    errors = "".join(p.read_text() for p in sorted(tmp_path.glob("*.err")))
    assert result.stdout.split() == ["0"], errors
    assert len(list(tmp_path.glob("*.bin"))) == 8
    assert "reconnect" not in errors and "failed" not in errors, errors


# Alone: the shared chip's motion must keep pace with its sample clock for two
# samples in a row to differ (on a loaded machine two may see the same pose).
@pytest.mark.timing
def test_the_stream_beside_another_process_s_offsets_reads_has_no_zero_and_no_repeat(sim, tmp_path):
    # Each `offsets` holds the chip in CONFIG mode for a moment, where its
    # outputs read zero: the reader's stream delivers none of it.
    rows = tmp_path / "rows.csv"
    result = sim(f"""
        "$VELORIN" info > /dev/null 2>&1 || exit 1
        "$VELORIN" read --rate 100 --duration 3 --format csv > '{rows}' 2> /dev/null & r=$!
        sleep 0.5
        for i in 1 2 3 4 5 6 7 8 9 10; do "$VELORIN" offsets > /dev/null 2>&1 || exit 2; sleep 0.1; done
        wait $r
    """)
    assert result.returncode == 0, result.stderr
    lines = rows.read_text().splitlines()
    header = lines[0].split(",")
    data = [dict(zip(header, line.split(","))) for line in lines[1:]]
    assert len(data) > 150
    quat = ["quat_w", "quat_x", "quat_y", "quat_z"]
    assert not [r["seq"] for r in data if all(float(r[q]) == 0.0 for q in quat)]
    values = [tuple(v for k, v in r.items() if k not in ("seq", "t", "monotonic", "wall")) for r in data]
    assert not [data[i]["seq"] for i in range(1, len(values)) if values[i] == values[i - 1]]
    seqs = [int(r["seq"]) for r in data]
    assert seqs == sorted(set(seqs))

def test_velorin_sim_announces_the_chip_once(tool):
    # sh and the four programs it runs each load the shim.
    script = f"{tool} info >/dev/null; {tool} info >/dev/null; true; {tool} offsets >/dev/null"
    result = run([tool, "sim", "--", "sh", "-c", script])
    assert result.returncode == 0, result.stderr
    banners = [line for line in result.stderr.splitlines() if line.startswith("velorin virtual chip (LD_PRELOAD")]
    assert len(banners) == 1, result.stderr
    assert "faking a BNO055 at 0x28 on /dev/i2c-1 (moving)" in banners[0]
