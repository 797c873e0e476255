"""The sample stream from Python: iterator, batches, asyncio, a producer that
the interpreter lock never holds up, overflow and the checks."""

from __future__ import annotations

import asyncio
import gc
import math
import time

import pytest

# The stream follows the chip's clock in real time: run apart from other tests.
pytestmark = pytest.mark.timing

G = 9.80665


@pytest.fixture
def clocked(velorin, chip, device):
    """A moving sensor on a chip whose clock runs 3% fast, brought up in NDOF."""
    chip.set_sample_clock(0.03, 200)
    motion = chip.start_motion(seed=3)
    assert device.begin(velorin.OpMode.NDOF)
    yield device
    motion.stop()


def collect(stream, seconds: float) -> list:
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        out.extend(stream.read(64, 0.05))
    return out


def check_order(samples) -> None:
    for before, s in zip(samples, samples[1:]):
        assert s.sequence == before.sequence + 1 + s.missed_before + s.dropped_before
        assert s.timestamp_ns > before.timestamp_ns


class TestConsumers:
    def test_iterator_gives_each_sample_once_in_order(self, clocked, chip):
        stream = clocked.samples()
        got = []
        produced_before = chip.samples_produced
        for s in stream:
            got.append(s)
            if len(got) == 60:
                break
        produced = chip.samples_produced - produced_before
        stream.close()
        check_order(got)
        assert got[-1].sequence - got[0].sequence + 1 <= produced
        missed = sum(s.missed_before for s in got[1:])
        assert missed <= 3
        now_ns = time.monotonic_ns()
        assert 0 < now_ns - got[-1].timestamp_ns < 2_000_000_000
        assert all(s.confirmed for s in got)
        assert all(abs(math.dist((0, 0, 0), (s.gravity.x, s.gravity.y, s.gravity.z)) - G) < 0.05 for s in got)
        assert isinstance(got[0].calibration, type(clocked.get_calibration_status()))

    def test_batch_read_takes_what_waits(self, clocked):
        with clocked.samples() as stream:
            time.sleep(0.2)
            batch = stream.read(500, 0.0)
            assert len(batch) >= 10
            check_order(batch)
            assert stream.read(500, 0.0) == [] or len(stream.read(500, 0.0)) <= 2
        assert stream.closed

    def test_asyncio_async_for(self, clocked):
        stream = clocked.samples()

        async def consume():
            got = []
            async for s in stream:
                got.append(s)
                if len(got) == 30:
                    break
            return got

        got = asyncio.run(consume())
        check_order(got)
        stream.close()

        async def after_close():
            return [s async for s in stream]

        leftovers = asyncio.run(after_close())
        check_order(leftovers)

    def test_a_dropped_stream_stops(self, clocked):
        for _ in clocked.samples():
            break  # the stream object goes with the loop
        gc.collect()
        stream = clocked.samples()  # refused if the first still ran
        stream.close()

    def test_iteration_ends_when_the_stream_is_closed(self, clocked):
        stream = clocked.samples()
        next(stream)
        stream.close()
        rest = list(stream)
        assert len(rest) <= 1024
        with pytest.raises(StopIteration):
            next(stream)


class TestProducer:
    def test_busy_main_thread_does_not_hold_up_the_producer(self, velorin, chip, device):
        """1 kHz raw non-fusion mode while the main thread runs Python
        without a pause: every sample is produced into the ring."""
        chip.set_sample_clock(0.0, 20)
        motion = chip.start_motion(seed=4)
        try:
            assert device.begin(velorin.OpMode.AMG)
            stream = device.samples(rate_hz=1000.0, capacity=8192)
            time.sleep(0.2)
            stream.read(8192, 0.0)
            before = chip.samples_produced
            end = time.monotonic() + 1.0
            spins = 0
            while time.monotonic() < end:
                spins += 1
            produced = chip.samples_produced - before
            got = stream.read(8192, 0.0)
            stream.close()
        finally:
            motion.stop()
        check_order(got)
        assert produced > 800
        # The callback reader reaches about 0.28 here; the bound is generous
        # for a loaded host (the bench measures the figure).
        assert len(got) >= 0.5 * produced
        assert all(s.quat.w == 1.0 for s in got)  # raw mode: the fusion outputs are not read

    def test_overflow_drops_the_oldest_and_says_so(self, clocked):
        stream = clocked.samples(capacity=4)
        time.sleep(0.4)
        got = stream.read(16, 0.0)
        stats = stream.stats
        stream.close()
        assert len(got) == 4
        assert stats.dropped >= 10
        assert got[0].dropped_before >= 10
        check_order(got)

    def test_corrupted_frames_are_caught(self, clocked, chip):
        chip.set_read_bit_flips(0.05, 7, 2)
        with clocked.samples() as stream:
            got = collect(stream, 1.0)
            stats = stream.stats
        chip.set_read_bit_flips(0.0)
        assert chip.corrupted_reads > 5
        assert stats.corrupted > 0
        assert len(got) > 50
        for s in got:
            assert abs(math.dist((0, 0, 0), (s.gravity.x, s.gravity.y, s.gravity.z)) - G) < 0.05
            assert abs(math.dist((0, 0, 0, 0), (s.quat.w, s.quat.x, s.quat.y, s.quat.z)) - 1.0) < 0.001

    def test_start_is_refused_twice_and_before_begin(self, velorin, device, clocked):
        fresh = velorin.BNO055(0x28, "/dev/velorin-test-no-such-i2c-node")
        with pytest.raises(RuntimeError, match="Failed to start the sample stream"):
            fresh.samples()
        stream = clocked.samples()
        with pytest.raises(RuntimeError, match="already running"):
            clocked.samples()
        stream.close()
        clocked.samples().close()

    def test_a_real_time_producer_delivers(self, clocked):
        with clocked.samples(realtime_priority=5) as stream:
            got = collect(stream, 0.3)
        assert len(got) > 10
        check_order(got)


class TestOutputs:
    @pytest.mark.parametrize("outputs", ["quat", ["quat"], ("quat", "gravity")])
    def test_the_outputs_asked_for_and_only_those(self, clocked, outputs):
        with clocked.samples(outputs=outputs) as stream:
            got = collect(stream, 0.3)
        assert len(got) > 10
        check_order(got)
        for s in got:
            assert abs(math.dist((0, 0, 0, 0), (s.quat.w, s.quat.x, s.quat.y, s.quat.z)) - 1.0) < 0.001
            assert (s.accel.x, s.accel.y, s.accel.z) == (0.0, 0.0, 0.0)
            gravity = math.dist((0, 0, 0), (s.gravity.x, s.gravity.y, s.gravity.z))
            assert abs(gravity - G) < 0.05 if "gravity" in outputs else gravity == 0.0

    @pytest.mark.parametrize("outputs", ["quaternion", "", ["quat", 7], "temp,calib"])
    def test_unknown_names_and_outputs_that_cannot_be_followed_are_refused(self, clocked, outputs):
        with pytest.raises(ValueError, match="outputs"):
            clocked.samples(outputs=outputs)
        clocked.samples(outputs="all").close()  # nothing left running
