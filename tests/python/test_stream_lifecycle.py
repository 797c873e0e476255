"""The sample stream's lifecycle from Python: a closed stream object never
takes a newer stream's samples, waits without end, reads bounded by what
waits, arguments refused by name, and a fork() while the stream runs."""

from __future__ import annotations

import math
import os
import threading
import time

import pytest

from support import PRELOAD, run_python


@pytest.fixture
def running(velorin, chip, device):
    """A moving sensor on a chip brought up in NDOF."""
    motion = chip.start_motion(seed=5)
    assert device.begin(velorin.OpMode.NDOF)
    yield device
    motion.stop()


class TestClosedStream:
    def test_a_closed_stream_never_takes_the_next_streams_samples(self, running):
        s1 = running.samples()
        assert s1.read(8, 1.0)
        s1.close()
        s1.read(4096, 0.0)  # what the first stream left in the ring
        s2 = running.samples()
        time.sleep(0.2)
        assert s1.read(64, 0.1) == []
        assert list(s1) == []
        assert s1.closed
        with pytest.raises(ValueError, match="newer one"):
            s1.stats
        # s2 has lost nothing to s1: its samples run on without a gap.
        got = s2.read(4096, 1.0)
        assert len(got) >= 10
        assert got[0].sequence == 0
        for before, s in zip(got, got[1:]):
            assert s.sequence == before.sequence + 1 + s.missed_before
        assert s2.stats.delivered == len(got) + len(s2.read(4096, 0.0))
        # Dropping or closing the old object leaves the new stream running.
        s1.close()
        del s1
        assert not s2.closed
        s2.close()


class TestWaits:
    @pytest.mark.parametrize("timeout", [math.inf, 1e300, 1e12, None])
    def test_a_wait_for_ever_waits_for_the_next_sample(self, running, timeout):
        with running.samples() as stream:
            stream.read(4096, 0.0)
            t0 = time.monotonic()
            got = stream.read(1, timeout)
            assert len(got) == 1
            assert time.monotonic() - t0 < 5.0

    def test_a_wait_for_ever_ends_with_the_stream(self, running):
        stream = running.samples()
        stream.read(1, 1.0)
        threading.Timer(0.3, stream.close).start()
        t0 = time.monotonic()
        while stream.read(4096, math.inf):
            pass
        assert 0.2 < time.monotonic() - t0 < 5.0

    @pytest.mark.timing
    @pytest.mark.parametrize("wait", ["for s in stream: pass", "stream.read(1, None)", "stream.read(1, 60.0)"])
    def test_ctrl_c_ends_a_wait_no_sample_ends(self, wait):
        # A program waiting for a chip that no longer answers: SIGINT
        # interrupts the wait at once with KeyboardInterrupt, the stream
        # still closes cleanly after it.
        result = run_python(f"""
            import ctypes, os, signal, threading, time, velorin
            from support import SIM_DIR, SimControl
            sim = SimControl(ctypes.CDLL(str(SIM_DIR / "libvelorin_sim.so")))
            chip = sim.new_bus()
            motion = chip.start_motion(seed=5)
            dev = velorin.BNO055(0x28, chip.path)
            dev.use_standard_error()
            assert dev.begin(velorin.OpMode.NDOF)
            stream = dev.samples()
            assert stream.read(1, 5.0)
            chip.set_present(False)
            stream.read(4096, 0.2)
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            t0 = time.monotonic()
            try:
                {wait}
            except KeyboardInterrupt:
                print("interrupted after", time.monotonic() - t0, flush=True)
            stream.close()
            assert stream.closed
            dev.close()
            motion.stop()
        """, env={"LD_PRELOAD": str(PRELOAD)}, timeout=60)
        assert result.returncode == 0, result.stderr
        line = next(line for line in result.stdout.splitlines() if line.startswith("interrupted after"))
        # The signal, at 0.3 s, ends the wait itself (the wait's own check
        # comes only every ten seconds).
        assert 0.25 < float(line.split()[-1]) < 1.0

    def test_threads_iterating_one_stream_share_its_samples_and_end_with_it(self, running):
        stream = running.samples()
        got = [[], [], []]

        def iterate(out):
            for s in stream:
                out.append(s.sequence)

        threads = [threading.Thread(target=iterate, args=(out,)) for out in got]
        for t in threads:
            t.start()
        time.sleep(0.5)
        stream.close()
        for t in threads:
            t.join(5.0)
            assert not t.is_alive()
        taken = sorted(n for out in got for n in out)
        assert len(taken) >= 20
        assert len(set(taken)) == len(taken)  # each sample to one thread only

    def test_a_nan_timeout_is_refused(self, running):
        with running.samples() as stream:
            with pytest.raises(ValueError, match="timeout"):
                stream.read(1, math.nan)

    def test_a_huge_max_count_takes_what_waits(self, running):
        with running.samples(capacity=16) as stream:
            time.sleep(0.3)
            got = stream.read(10**12, 0.0)
            assert len(got) == 16


class TestArguments:
    @pytest.mark.parametrize(
        ("kwargs", "message"),
        [
            ({"rate_hz": math.nan}, "rate_hz must be 0 .* up to 10000 Hz, not nan"),
            ({"rate_hz": math.inf}, "rate_hz .* not inf"),
            ({"rate_hz": -1.0}, "rate_hz .* not -1"),
            ({"rate_hz": 1e9}, "rate_hz .* not 1e\\+09"),
            ({"capacity": 2**24}, "capacity must be 2 to 65536 samples, not 16777216"),
            ({"capacity": 1}, "capacity must be 2 to 65536 samples, not 1"),
            ({"realtime_priority": -1}, "realtime_priority must be 0 .* to 99, not -1"),
            ({"realtime_priority": 100}, "realtime_priority must be 0 .* to 99, not 100"),
        ],
    )
    def test_a_value_out_of_range_is_refused_by_name(self, running, kwargs, message):
        with pytest.raises(ValueError, match=message):
            running.samples(**kwargs)
        running.samples(capacity=65536).close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork()")
class TestFork:
    def test_the_child_closes_an_inherited_device_at_once(self, running):
        stream = running.samples()
        assert stream.read(4, 1.0)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: no pytest, report through the pipe
            code = 0
            try:
                os.close(r)
                try:
                    stream.stats
                    code |= 1
                except RuntimeError:
                    pass
                stream.close()
                running.close()
            except BaseException:
                code |= 2
            os.write(w, bytes([code]))
            os._exit(0)
        os.close(w)
        try:
            deadline = time.monotonic() + 10.0
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.01)
            else:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                pytest.fail("the child hung on the inherited device")
            assert os.read(r, 1) == b"\x00"
        finally:
            os.close(r)
        assert not stream.closed  # the parent's stream goes on
        assert stream.read(4, 1.0)
        stream.close()
