"""The velorin bench: every figure of the Performance section of the README.

Run by ./bench.sh, which builds what is needed and starts this script with the
virtual chip's preload shim (LD_PRELOAD) and the build's Python module on the
import path. Everything runs on the virtual chip, over the same i2c-dev calls
a real bus takes.

Methodology: where two readers are compared, they run in short alternating
windows (A B A B ...) and the figure is the median of the per-window ratios,
because the machine is shared and noisy. Absolute times are printed for
information only.

The three ways of reading one full set of outputs (the eight readings) that
figures 1 and 2 compare:

  velorin          BNO055.get_all_data(): one 45-byte burst from ACC_DATA_X_LSB.
  per-register     a plain Python reader that reads each output on its own, as
                   a register-by-register driver does: eight I2C_RDWR
                   transactions (write the register, repeated start, read):
                   accelerometer, magnetometer, gyroscope, Euler angles (6
                   bytes each), quaternion (8 bytes), linear acceleration,
                   gravity (6 bytes each), temperature (1 byte); each block
                   unpacked with struct and scaled to physical units.
  python-burst     a plain Python loop that does the 45-byte burst itself: one
                   fcntl.ioctl(I2C_RDWR) and one struct.unpack, then the same
                   scaling.

A third-party BNO055 Python library was not measured: this project does not
install or run other implementations of the driver it builds. The
per-register reader stands in for "a library that reads each output
separately"; it does the minimum such a library must do (no mode or page
checks, no per-call locking, message buffers prepared once), so its figures
are a lower bound for that kind of library.
"""

from __future__ import annotations

import argparse
import ctypes
import functools
import fcntl
import json
import math
import os
import pathlib
import statistics
import struct
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("VELORIN_BUILD_DIR", ROOT / "build-bench")).resolve()
RESULTS = pathlib.Path(os.environ.get("VELORIN_BENCH_RESULTS", ROOT / "bench" / "results"))
sys.path.insert(0, str(BUILD / "python"))

import velorin  # noqa: E402

# ---------------------------------------------------------------------------
# The virtual chip, through its C interface (sim/capi/sim_c.h)

I2C_SLAVE = 0x0703
I2C_RDWR = 0x0707
I2C_M_RD = 0x0001
ADDRESS = 0x28
ACC_DATA_X_LSB = 0x08
BLOCK_LEN = 45


def load_sim() -> ctypes.CDLL:
    lib = ctypes.CDLL(str(BUILD / "sim" / "libvelorin_sim.so"))
    vp = ctypes.c_void_p
    lib.velorin_sim_i2c_add.restype = vp
    lib.velorin_sim_i2c_add.argtypes = [ctypes.c_char_p, ctypes.c_uint]
    lib.velorin_sim_i2c_remove.argtypes = [ctypes.c_char_p]
    lib.velorin_sim_chip_release.argtypes = [vp]
    lib.velorin_sim_chip_counters.argtypes = [vp, ctypes.POINTER(ctypes.c_ulonglong)]
    lib.velorin_sim_chip_reset_counters.argtypes = [vp]
    lib.velorin_sim_chip_set_log_enabled.argtypes = [vp, ctypes.c_int]
    lib.velorin_sim_chip_clear_log.argtypes = [vp]
    lib.velorin_sim_chip_read_times.restype = ctypes.c_long
    lib.velorin_sim_chip_read_times.argtypes = [vp, ctypes.c_uint, ctypes.c_uint,
                                                ctypes.POINTER(ctypes.c_longlong), ctypes.c_size_t]
    lib.velorin_sim_chip_set_output_block.argtypes = [vp, ctypes.c_char_p]
    lib.velorin_sim_chip_set_i2c_wire_time.argtypes = [vp, ctypes.c_uint, ctypes.c_uint]
    if lib.velorin_sim_preload_active() != 1:
        sys.exit("bench.py: run with LD_PRELOAD=<build>/sim/libvelorin_sim_preload.so (./bench.sh does)")
    return lib


SIM = load_sim()
_bus_ids = iter(range(1_000_000))


class Chip:
    """A virtual chip at 0x28 on a bus node of its own."""

    def __init__(self, log: bool):
        self.path = f"/dev/velorin-bench-{os.getpid()}-{next(_bus_ids)}"
        self.handle = SIM.velorin_sim_i2c_add(self.path.encode(), 0)
        SIM.velorin_sim_chip_set_log_enabled(self.handle, int(log))
        # Plausible outputs, so that every decoder does real work.
        block = struct.pack("<22hb", 12, -34, 981, 320, -160, 480, 16, -32, 48, 5760, 160, -320,
                            16384, 0, 0, 0, 5, -6, 7, 0, 0, 981, 25)
        SIM.velorin_sim_chip_set_output_block(self.handle, block)

    def counters(self) -> list[int]:
        out = (ctypes.c_ulonglong * 5)()
        SIM.velorin_sim_chip_counters(self.handle, out)
        return list(out)

    def reset_counters(self) -> None:
        SIM.velorin_sim_chip_reset_counters(self.handle)

    def clear_log(self) -> None:
        SIM.velorin_sim_chip_clear_log(self.handle)

    def burst_times(self) -> list[int]:
        """Start times (monotonic ns) of the logged 45-byte output bursts."""
        out = (ctypes.c_longlong * 200_000)()
        n = SIM.velorin_sim_chip_read_times(self.handle, ACC_DATA_X_LSB, BLOCK_LEN, out, len(out))
        return list(out[:n])

    def close(self) -> None:
        SIM.velorin_sim_i2c_remove(self.path.encode())
        SIM.velorin_sim_chip_release(self.handle)


# ---------------------------------------------------------------------------
# The two plain Python readers

class I2cMsg(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_uint16), ("flags", ctypes.c_uint16), ("len", ctypes.c_uint16),
                ("buf", ctypes.c_void_p)]


class I2cRdwr(ctypes.Structure):
    _fields_ = [("msgs", ctypes.POINTER(I2cMsg)), ("nmsgs", ctypes.c_uint32)]


class Transfer:
    """One prepared I2C_RDWR: write the register, repeated start, read len bytes."""

    def __init__(self, reg: int, length: int):
        self.reg = ctypes.c_uint8(reg)
        self.buf = (ctypes.c_uint8 * length)()
        self.msgs = (I2cMsg * 2)(I2cMsg(ADDRESS, 0, 1, ctypes.addressof(self.reg)),
                                 I2cMsg(ADDRESS, I2C_M_RD, length, ctypes.addressof(self.buf)))
        # fcntl.ioctl copies a bytes argument into a buffer of its own and
        # hands its address to the call; the message pointers inside lead to
        # the buffers above.
        self.arg = bytes(I2cRdwr(self.msgs, 2))


ACC, MAG, ANG, QUAT = 0.01, 0.0625, math.pi / 2880.0, 1.0 / 16384.0


def open_bus(path: str) -> int:
    fd = os.open(path, os.O_RDWR)
    fcntl.ioctl(fd, I2C_SLAVE, ADDRESS)
    return fd


class PythonBurstReader:
    """All eight readings from one 45-byte burst."""

    def __init__(self, path: str):
        self.fd = open_bus(path)
        self.t = Transfer(ACC_DATA_X_LSB, BLOCK_LEN)
        self.unpack = struct.Struct("<22hb").unpack_from

    def read(self):
        fcntl.ioctl(self.fd, I2C_RDWR, self.t.arg)
        v = self.unpack(self.t.buf)
        return ((v[0] * ACC, v[1] * ACC, v[2] * ACC), (v[3] * MAG, v[4] * MAG, v[5] * MAG),
                (v[6] * ANG, v[7] * ANG, v[8] * ANG), (v[10] * ANG, v[11] * ANG, v[9] * ANG),
                (v[12] * QUAT, v[13] * QUAT, v[14] * QUAT, v[15] * QUAT),
                (v[16] * ACC, v[17] * ACC, v[18] * ACC), (v[19] * ACC, v[20] * ACC, v[21] * ACC), v[22])

    def close(self):
        os.close(self.fd)


class PerRegisterReader:
    """Each of the eight readings in a transaction of its own."""

    VEC = struct.Struct("<3h").unpack_from
    QUA = struct.Struct("<4h").unpack_from
    TMP = struct.Struct("<b").unpack_from

    def __init__(self, path: str):
        self.fd = open_bus(path)
        self.acc = Transfer(0x08, 6)
        self.mag = Transfer(0x0E, 6)
        self.gyr = Transfer(0x14, 6)
        self.eul = Transfer(0x1A, 6)
        self.qua = Transfer(0x20, 8)
        self.lia = Transfer(0x28, 6)
        self.grv = Transfer(0x2E, 6)
        self.tmp = Transfer(0x34, 1)

    def _vector(self, t: Transfer, factor: float):
        fcntl.ioctl(self.fd, I2C_RDWR, t.arg)
        x, y, z = self.VEC(t.buf)
        return (x * factor, y * factor, z * factor)

    def read(self):
        accel = self._vector(self.acc, ACC)
        mag = self._vector(self.mag, MAG)
        gyro = self._vector(self.gyr, ANG)
        h, r, p = self._vector(self.eul, ANG)
        fcntl.ioctl(self.fd, I2C_RDWR, self.qua.arg)
        w, x, y, z = self.QUA(self.qua.buf)
        quat = (w * QUAT, x * QUAT, y * QUAT, z * QUAT)
        lia = self._vector(self.lia, ACC)
        grv = self._vector(self.grv, ACC)
        fcntl.ioctl(self.fd, I2C_RDWR, self.tmp.arg)
        (temp,) = self.TMP(self.tmp.buf)
        return accel, mag, gyro, (r, p, h), quat, lia, grv, temp

    def close(self):
        os.close(self.fd)


class VelorinReader:
    def __init__(self, path: str):
        self.dev = velorin.BNO055(ADDRESS, path)
        self.read = self.dev.get_all_data

    def close(self):
        del self.read
        del self.dev


READERS = {"velorin": VelorinReader, "per-register": PerRegisterReader, "python-burst": PythonBurstReader}

# ---------------------------------------------------------------------------
# Helpers


def p99(values):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, (len(s) * 99) // 100)]


def busy_loop():
    """A CPU-bound process: competes with the bench for the two cores."""
    return subprocess.Popen([sys.executable, "-c", "while True: pass"],
                            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})


def rows_add(rows, figure, what, measured, goal="", ok=None):
    rows.append((figure, what, measured, goal, "" if ok is None else ("pass" if ok else "short")))


# ---------------------------------------------------------------------------
# Figure 1: bus transactions, bytes and bit times per full set of outputs


def figure_bus(rows, samples=100):
    chip = Chip(log=False)
    result = {}
    for name, cls in READERS.items():
        reader = cls(chip.path)
        reader.read()
        chip.reset_counters()
        for _ in range(samples):
            reader.read()
        c = chip.counters()
        reader.close()
        result[name] = {"transactions": c[0] / samples, "bytes": (c[2] + c[3]) / samples, "bits": c[4] / samples}
    chip.close()
    for name, r in result.items():
        us400 = r["bits"] / 400e3 * 1e6
        text = (f"{r['transactions']:.0f} transactions, {r['bytes']:.0f} bytes, {r['bits']:.0f} bit times "
                f"({us400:.0f} us at 400 kHz)")
        if name == "velorin":
            rows_add(rows, "1 bus per full sample", name, text, "1 transaction", r["transactions"] == 1)
        else:
            rows_add(rows, "1 bus per full sample", name, text)
    return result


# ---------------------------------------------------------------------------
# Figure 2: host CPU time per full sample (thread CPU time of the caller)


def figure_cpu(rows, rounds, samples=300):
    chip = Chip(log=False)
    readers = {name: cls(chip.path) for name, cls in READERS.items()}
    for r in readers.values():
        for _ in range(50):
            r.read()
    per = {name: [] for name in readers}
    for _ in range(rounds):
        for name, r in readers.items():  # A B C, A B C, ...
            read = r.read
            t0 = time.thread_time_ns()
            for _ in range(samples):
                read()
            per[name].append((time.thread_time_ns() - t0) / samples / 1000.0)
    for r in readers.values():
        r.close()
    chip.close()
    v = per["velorin"]
    ratio_reg = statistics.median(a / b for a, b in zip(v, per["per-register"]))
    ratio_burst = statistics.median(a / b for a, b in zip(v, per["python-burst"]))
    absolute = ", ".join(f"{n} {statistics.median(x):.1f} us" for n, x in per.items())
    rows_add(rows, "2 host CPU per full sample", "velorin / per-register", f"{ratio_reg:.3f}  ({absolute})",
             "<= 1/20 (0.050)", ratio_reg <= 0.05)
    rows_add(rows, "2 host CPU per full sample", "velorin / python-burst", f"{ratio_burst:.3f}",
             "<= 1/3 (0.333)", ratio_burst <= 1 / 3)
    return {"us": {n: statistics.median(x) for n, x in per.items()}, "ratio_per_register": ratio_reg,
            "ratio_python_burst": ratio_burst}


# ---------------------------------------------------------------------------
# Figure 3 and 6: the C++ side


def run_driver_bench(*args) -> dict:
    exe = BUILD / "bench" / "velorin_bench_driver"
    out = subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True, check=True,
                         env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def figure_wire(rows, window, windows):
    result = {}
    for bus, label in (("i2c100k", "I2C 100 kHz"), ("i2c400k", "I2C 400 kHz"),
                       ("i2c400k-stretch", "I2C 400 kHz + 5 us stretch/byte"), ("uart115200", "UART 115200")):
        r = run_driver_bench("wire", bus, window, windows)
        ratio = statistics.median(a / r["limit_hz"] for a in r["achieved_hz"])
        result[bus] = {"limit_hz": r["limit_hz"], "achieved_hz": statistics.median(r["achieved_hz"]),
                       "ratio": ratio}
        rows_add(rows, "3 rate vs wire limit", label,
                 f"{ratio:.3f}  ({result[bus]['achieved_hz']:.0f} of {r['limit_hz']:.0f} Hz)", ">= 0.95",
                 ratio >= 0.95)
    return result


def figure_alloc(rows, window):
    """Figure 6: heap allocations per reader cycle of the C++ readers, and per
    sample taken by each consumer of the sample stream (C++, C, Python)."""
    r = run_driver_bench("alloc", window)
    groups = {"readers": [], "stream": []}
    for case in r["cases"]:
        stream = case["reader"].startswith(("stream", "C "))
        per = case["allocations"] / max(1, case["samples" if stream else "cycles"])
        groups["stream" if stream else "readers"].append((f"{case['bus']}/{case['reader']}", per))
    for group, what, unit in (("readers", "C++ readers", "cycle"), ("stream", "stream consumers, C++ and C", "sample")):
        worst = max((per for _, per in groups[group]), default=0.0)
        rows_add(rows, "6 allocations per reader cycle", what,
                 f"{worst:.2f} per {unit}  ({', '.join(f'{name} {per:.2f}' for name, per in groups[group])})",
                 "0", worst == 0)
    counter = BUILD / "bench" / "libvelorin_bench_alloc.so"
    if not counter.exists():
        rows_add(rows, "6 allocations per reader cycle", "stream consumers, Python", "not measured (no counter)")
        return r
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), str(counter)]))
    out = subprocess.run([sys.executable, __file__, "--python-alloc-probe", str(window)], capture_output=True,
                         text=True, check=True, env=env)
    r["python"] = json.loads(out.stdout.strip().splitlines()[-1])
    for name, case in r["python"].items():
        objects = case["python"] / max(1, case["samples"])
        heap = case["heap"] / max(1, case["samples"])
        # The sample handed over is one Python object and, beside it, two
        # blocks of pybind11's on the C heap: the value and its entry in the
        # registry of instances. A batch adds the list and the call.
        rows_add(rows, "6 allocations per reader cycle", f"stream consumer, Python {name}",
                 f"{objects:.2f} Python blocks, {heap:.2f} C heap blocks per sample ({case['samples']} samples)",
                 "1 and 2 (the sample)" if name == "iterator" else "(report)",
                 objects <= 1.02 and heap <= 2.0 if name == "iterator" else None)
    return r


def python_alloc_probe(window):
    """Run in a child interpreter with the counter preloaded: what the Python
    consumers allocate per sample taken, the waits for samples included."""
    lib = ctypes.CDLL(str(BUILD / "bench" / "libvelorin_bench_alloc.so"))
    lib.velorin_bench_count_python()
    counts = (ctypes.c_ulonglong * 2)()

    def now():
        lib.velorin_bench_allocations(counts)
        return counts[0], counts[1]

    # What a count itself allocates (the ctypes call), taken off each case's.
    heap0, python0 = now()
    heap1, python1 = now()
    own_heap, own_python = heap1 - heap0, python1 - python0
    chip, motion, dev = stream_rig(velorin.OpMode.NDOF)
    wanted = min(200, max(20, int(100 * window)))  # small ints: counting allocates nothing
    result = {}
    with dev.samples() as stream:
        for name in ("iterator", "read(16)"):
            time.sleep(0.1)
            stream.read(4096, 0.0)
            taken = 0
            heap0, python0 = now()
            if name == "iterator":
                while taken < wanted:
                    next(stream)
                    taken += 1
            else:  # batches of 16 that wait
                while taken < wanted:
                    time.sleep(0.17)
                    taken += len(stream.read(16, 0.0))
            heap1, python1 = now()
            result[name] = {"samples": taken, "heap": heap1 - heap0 - own_heap,
                            "python": python1 - python0 - own_python}
    stream_rig_close(chip, motion, dev)
    print(json.dumps(result))


# ---------------------------------------------------------------------------
# Figure 4: reader pacing, C++ reader against a Python time.sleep loop


def periods_of(times_ns, period_s):
    out = []
    for a, b in zip(times_ns, times_ns[1:]):
        out.append((b - a) / 1e9)
    return out


def reader_window(chip, dev, rate, window, cpu=None):
    chip.clear_log()
    cpu0, wall0 = time.process_time(), time.monotonic()
    dev.start_async_reading(rate, lambda data: None)
    time.sleep(window)
    dev.stop_async_reading()
    if cpu is not None:
        # The main thread sleeps: the process's CPU time is the reader's
        # (the virtual chip's share of each transfer included).
        cpu.append((time.process_time() - cpu0) / (time.monotonic() - wall0))
    return chip.burst_times()


def sleep_loop_window(chip, dev, rate, window):
    chip.clear_log()
    period = 1.0 / rate
    read = dev.get_all_data
    clock = time.perf_counter
    end = clock() + window
    while True:
        t0 = clock()
        if t0 >= end:
            break
        read()
        rest = period - (clock() - t0)
        if rest > 0:
            time.sleep(rest)
    return chip.burst_times()


def figure_pacing(rows, pairs, windows_s, loads=("idle", "busy")):
    chip = Chip(log=True)
    dev = velorin.BNO055(ADDRESS, chip.path)
    dev.get_all_data()
    result = {}
    for load in loads:
        hog = busy_loop() if load == "busy" else None
        try:
            time.sleep(0.2 if hog else 0)
            for rate in (100.0, 1000.0):
                window = windows_s[rate]
                sides = {"reader": {"ratios": [], "dev": []}, "python-loop": {"ratios": [], "dev": []}}
                cpu = []
                for _ in range(pairs):
                    for side, fn in (("reader", functools.partial(reader_window, cpu=cpu)),
                                     ("python-loop", sleep_loop_window)):
                        times = fn(chip, dev, rate, window)
                        periods = periods_of(times, 1.0 / rate)
                        if periods:
                            achieved = len(periods) / ((times[-1] - times[0]) / 1e9)
                            sides[side]["ratios"].append(achieved / rate)
                            sides[side]["dev"].extend(abs(p - 1.0 / rate) * rate for p in periods)
                result[(load, rate)] = sides
                r, py = sides["reader"], sides["python-loop"]
                ra, pa = statistics.median(r["ratios"]), statistics.median(py["ratios"])
                tol = 0.01 if rate == 100 else 0.05
                label = f"{rate:.0f} Hz, {load}"
                text = (f"reader {ra:.4f} (p99 |dev| {p99(r['dev']) * 100:.1f}%, "
                        f"CPU {statistics.median(cpu) * 100:.1f}% of a core); "
                        f"python loop {pa:.4f} (p99 |dev| {p99(py['dev']) * 100:.1f}%)")
                if load == "idle":
                    rows_add(rows, "4 pacing: achieved/requested", label, text, f"reader within {tol:.0%}",
                             abs(ra - 1) <= tol)
                else:
                    rows_add(rows, "4 pacing: achieved/requested", label, text, "(report)")
                # The same reader in a C++ program with a C++ callback: no
                # interpreter lock taken per reading.
                native = [run_driver_bench("pacing", rate, window) for _ in range(pairs)]
                na = statistics.median(r["achieved_hz"] / rate for r in native)
                np99 = statistics.median(r["p99_dev"] for r in native)
                sides["c++-program"] = {"ratio": na, "p99_dev": np99}
                rows_add(rows, "4 pacing: achieved/requested", f"{label}, C++ program",
                         f"reader {na:.4f} (p99 |dev| {np99 * 100:.1f}%)", "(report)")
        finally:
            if hog:
                hog.kill()
                hog.wait()
    del dev
    chip.close()
    return result


# ---------------------------------------------------------------------------
# Figure 5: Python callback delivery while the main thread is busy


def delivery_run(chip, dev, rate, window):
    """One window of the async reader at rate while the main thread computes;
    returns (produced, delivered, latencies in us, produced rate / rate)."""
    calls = []
    append = calls.append
    now = time.monotonic_ns
    chip.clear_log()
    dev.start_async_reading(rate, lambda data: append(now()))
    end = time.perf_counter() + window
    x = 0
    while time.perf_counter() < end:  # the main thread keeps the interpreter busy
        x += 1
    t_stop = time.monotonic_ns()
    dev.stop_async_reading()
    reads = [t for t in chip.burst_times() if t < t_stop]
    # The reader's thread reads, then delivers, then reads again: a read
    # followed by a call before the next read was delivered.
    delivered, latencies, k = 0, [], 0
    for i, t in enumerate(reads):
        nxt = reads[i + 1] if i + 1 < len(reads) else math.inf
        while k < len(calls) and calls[k] < t:
            k += 1
        if k < len(calls) and calls[k] < nxt:
            delivered += 1
            latencies.append((calls[k] - t) / 1e3)
            k += 1
    produced = len(reads)
    if produced > delivered and produced > 0:
        # The stop cleared the running flag between the last read and its
        # delivery: that reading is dropped by design, not lost.
        produced -= 1
    achieved = (len(reads) - 1) / ((reads[-1] - reads[0]) / 1e9) / rate if len(reads) > 1 else 0.0
    return produced, delivered, latencies, achieved


def figure_delivery(rows, window, rounds):
    chip = Chip(log=True)
    dev = velorin.BNO055(ADDRESS, chip.path)
    dev.get_all_data()
    result = {}
    default_interval = sys.getswitchinterval()
    cases = [(100.0, default_interval), (1000.0, default_interval), (1000.0, 0.0005)]
    for rate, interval in cases:
        produced = delivered = 0
        latencies, achieved = [], []
        sys.setswitchinterval(interval)
        try:
            for _ in range(rounds):
                p, d, lat, a = delivery_run(chip, dev, rate, window)
                produced += p
                delivered += d
                latencies += lat
                achieved.append(a)
        finally:
            sys.setswitchinterval(default_interval)
        ratio = delivered / produced if produced else 0.0
        lat = p99(latencies)
        key = f"{rate:.0f} Hz, switch interval {interval * 1000:g} ms"
        result[key] = {"delivered_over_produced": ratio, "p99_latency_us": lat,
                       "produced_over_requested": statistics.median(achieved)}
        text = (f"{ratio:.4f} delivered/produced; p99 latency {lat / 1000:.2f} ms; "
                f"produced/requested {result[key]['produced_over_requested']:.3f}")
        goal = rate == 1000 and interval == default_interval
        rows_add(rows, "5 Python callback delivery", key + ", main thread busy", text,
                 "all delivered" if goal else "(report)", ratio == 1.0 if goal else None)
    del dev
    chip.close()
    return result


# ---------------------------------------------------------------------------
# Figure 7: other Python threads keep running during driver calls


class Ticker:
    """A thread that counts 5 ms sleeps, as a GUI timer or an event loop would."""

    PERIOD = 0.005

    def __init__(self):
        import threading

        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            time.sleep(self.PERIOD)
            self.ticks += 1

    def __enter__(self):
        self._thread.start()
        time.sleep(4 * self.PERIOD)
        self.ticks = 0
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def ticks_during(action) -> tuple[int, float]:
    with Ticker() as ticker:
        t0 = time.monotonic()
        action()
        elapsed = time.monotonic() - t0
    return ticker.ticks, elapsed


def figure_threads(rows, rounds, window):
    """The share of its ticks a ticker thread keeps while the main thread is
    in begin(), in a loop of getters and in a loop of calibration saves,
    against the ticks it gets while the main thread only sleeps as long.

    The chip's bus takes its wire time at 400 kHz, as a real bus does. Two
    rows for information: the getter loop on a bus without wire time (each
    call gives the interpreter lock up for about a microsecond, too short for
    a waiting thread to take it: it then waits for the interpreter's switch
    interval), and a plain Python loop, which shows that limit of the
    interpreter itself."""
    import tempfile

    chip = Chip(log=False)
    SIM.velorin_sim_chip_set_i2c_wire_time(chip.handle, 400_000, 0)
    dev = velorin.BNO055(ADDRESS, chip.path)
    dev.begin()
    path = os.path.join(tempfile.mkdtemp(prefix="velorin-bench-"), "calibration.bin")

    def loop(call):
        def run():
            end = time.monotonic() + window
            while time.monotonic() < end:
                call()
        return run

    def no_wire_time(action):
        def run():
            SIM.velorin_sim_chip_set_i2c_wire_time(chip.handle, 0, 0)
            try:
                action()
            finally:
                SIM.velorin_sim_chip_set_i2c_wire_time(chip.handle, 400_000, 0)
        return run

    cases = [  # name, action, has a goal
        ("begin()", dev.begin, True),
        ("get_all_data() loop", loop(dev.get_all_data), True),
        ("get_accelerometer() loop", loop(dev.get_accelerometer), True),
        ("save_calibration_file() loop", loop(lambda: dev.save_calibration_file(path)), True),
        ("get_all_data() loop, no wire time", no_wire_time(loop(dev.get_all_data)), False),
        ("plain Python loop (no driver)", loop(lambda: None), False),
    ]
    result = {}
    for name, action, goal in cases:
        shares, absolute = [], []
        for _ in range(rounds):  # the call, then a sleep of the same length: A B A B ...
            ticks, elapsed = ticks_during(action)
            idle, _ = ticks_during(lambda: time.sleep(elapsed))
            shares.append(ticks / idle if idle else 0.0)
            absolute.append((ticks, idle, elapsed))
        share = statistics.median(shares)
        ticks, idle, elapsed = absolute[shares.index(share)] if share in shares else absolute[0]
        result[name] = {"share": share, "rounds": absolute}
        rows_add(rows, "7 other threads during calls", name,
                 f"{share:.3f} of the ticks  ({ticks} of {idle} in {elapsed:.2f} s)",
                 ">= 0.90" if goal else "(report)", share >= 0.9 if goal else None)
    dev.close()
    chip.close()
    os.remove(path)
    os.rmdir(os.path.dirname(path))
    return result


# ---------------------------------------------------------------------------
# The sample stream (figures 8 to 12)

def run_stream_bench(*args) -> dict:
    exe = BUILD / "bench" / "velorin_bench_stream"
    out = subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True, check=True,
                         env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def figure_stream_once(rows, seconds):
    """Figures 12, 8, 11: the stream against the polling async reader at
    100 Hz with the chip's clock at -3%, 0 and +3% (200 us jitter)."""
    result = {}
    for error in (-0.03, 0.0, 0.03):
        r = run_stream_bench("once", error, seconds)
        result[f"{error:+.0%}"] = r
        for side, name in (("stream", "stream"), ("poll", "polling reader 100 Hz")):
            t = r[side]
            ratio = t["unique"] / t["produced"] if t["produced"] else 0.0
            text = (f"{ratio:.3f} unique/produced ({t['unique']}/{t['produced']}), "
                    f"{t['duplicates']} duplicates, {t['misses']} misses")
            goal = side == "stream"
            rows_add(rows, "12 exactly once", f"{name}, chip clock {error:+.0%}", text,
                     "1.000, 0 dup, 0 miss" if goal else "(compare)",
                     (t["duplicates"] == 0 and t["misses"] == 0 and t["unmatched"] == 0) if goal else None)
        t = r["stream"]
        rows_add(rows, "8 timestamp error", f"stream, chip clock {error:+.0%}",
                 f"p50 {t['ts_p50_ms']:.3f} ms, p99 {t['ts_p99_ms']:.3f} ms, max {t['ts_max_ms']:.3f} ms",
                 "p99 <= 1 ms", t["ts_p99_ms"] <= 1.0)
        rows_add(rows, "11 host CPU per sample", f"chip clock {error:+.0%}",
                 f"stream {t['cpu_us_per_sample']:.0f} us, polling reader {r['poll']['cpu_us_per_sample']:.0f} us "
                 "(one after the other, the virtual chip's threads included)",
                 "(report; the ratio: cpu rows)")
        # Reads over the measured stretch (after the stream locked on).
        checked = r["stream_stats"]["reads"] / max(1, t["delivered"])
        unchecked = r["stream_stats"]["unchecked"]
        unchecked = unchecked["reads"] / max(1, unchecked["delivered"])
        rows_add(rows, "12 bus reads per sample", f"stream checked, chip clock {error:+.0%}, 200 us jitter",
                 f"{checked:.3f} reads/sample", "<= 2.1", checked <= 2.1)
        rows_add(rows, "12 bus reads per sample", f"stream unchecked, chip clock {error:+.0%}, 200 us jitter",
                 f"{unchecked:.3f} reads/sample", "<= 1.1", unchecked <= 1.1)
    return result


def figure_stream_cpu(rows, window, windows):
    """Figure 11: host CPU per delivered sample, the checked stream against
    the polling reader, windows taken in turn on one virtual chip (stream,
    stream batched, reader, idle), the idle window's CPU taken off the others;
    the median of the rounds' ratios."""
    result = {}
    for mode, case in (("ndof", "NDOF 100 Hz"), ("amg", "AMG raw 1 kHz")):
        r = run_stream_bench("cpu", mode, window, windows)
        result[mode] = r
        for key, consumer in (("ratio", "consumer woken by each sample"),
                              ("batched_ratio", "consumer taking its samples every 100 ms")):
            us = r["stream_us"] if key == "ratio" else r["batched_us"]
            ok = r[key] <= 1.0
            text = (f"{r[key]:.2f} (stream {us:.1f} us, polling reader {r['poll_us']:.1f} us, "
                    f"{r['stream_reads_per_sample']:.2f} reads/sample)")
            if not ok:
                text += "; short: two reads and a wake-up or two per sample against one read and one wake-up"
            rows_add(rows, "11 CPU stream/reader", f"{case}, checked, {consumer}", text, "<= 1.0", ok)
    return result


def figure_stream_wire(rows, seconds):
    """Figure 14: the stream in NDOF on the virtual chip's I2C wire at
    100 kHz (the Raspberry Pi's default), chip clock -3%, 0, +3% with 200 us
    jitter: delivered over produced, checked, all outputs and fewer."""
    result = {}
    for error in (-0.03, 0.0, 0.03):
        for outputs, check in (("all", True), ("quat", True), ("all", False)):
            r = run_stream_bench("wire", 100000, error, seconds, outputs, *([] if check else ["unchecked"]))
            result[f"{outputs} {'checked' if check else 'unchecked'} {error:+.0%}"] = r
            ratio = r["delivered"] / r["produced"] if r["produced"] else 0.0
            slow = [w for w in r["warnings"] if "too long" in w]
            text = (f"{ratio:.4f} delivered/produced ({r['delivered']}/{r['produced']}, {r['missed']} missed), "
                    f"{r['reads'] / max(1, r['delivered']):.2f} reads/sample"
                    + (f"; warned: {slow[0]}" if slow else ""))
            rows_add(rows, "14 100 kHz bus", f"{outputs}, {'checked' if check else 'unchecked'}, "
                     f"chip clock {error:+.0%}", text, ">= 0.999" if check else "(compare)",
                     ratio >= 0.999 if check else None)
    return result


def figure_stream_python(rows, window, rounds):
    """Figure 9: the stream from Python at 1 kHz (AMG, raw outputs) while the
    main thread keeps the interpreter busy, with the producer at normal and
    at real-time priority."""
    result = {}
    for priority in (0, 10):
        result[f"priority {priority}"] = stream_python_run(rows, window, rounds, priority)
    return result


def stream_rig(mode, clock_error=0.0):
    """A moving virtual sensor whose chip keeps its own output clock, brought
    up in mode: (chip, motion, device)."""
    vp = ctypes.c_void_p
    SIM.velorin_sim_chip_set_sample_clock.argtypes = [vp, ctypes.c_double, ctypes.c_uint, ctypes.c_uint]
    SIM.velorin_sim_chip_samples_produced.restype = ctypes.c_longlong
    SIM.velorin_sim_chip_samples_produced.argtypes = [vp]
    SIM.velorin_sim_motion_start.restype = vp
    SIM.velorin_sim_motion_start.argtypes = [vp, ctypes.c_uint]
    SIM.velorin_sim_motion_stop.argtypes = [vp]
    chip = Chip(log=False)
    SIM.velorin_sim_chip_set_sample_clock(chip.handle, clock_error, 20, 1)
    motion = SIM.velorin_sim_motion_start(chip.handle, 4)
    dev = velorin.BNO055(ADDRESS, chip.path)
    assert dev.begin(mode)
    return chip, motion, dev


def stream_rig_close(chip, motion, dev):
    dev.close()
    SIM.velorin_sim_motion_stop(motion)
    chip.close()


def stream_python_run(rows, window, rounds, priority):
    """Rounds of a busy main thread, each followed by one of a main thread
    that only sleeps (for comparison: what a busy interpreter costs the
    producer). Losses are split into missed (the producer did not read a
    sample in time) and dropped (the ring overflowed)."""
    chip, motion, dev = stream_rig(velorin.OpMode.AMG)
    tally = {busy: {"produced": 0, "delivered": 0, "consumed": 0, "requested": 0.0, "missed": 0, "dropped": 0}
             for busy in (True, False)}
    for _ in range(rounds):
        for busy in (True, False):
            t = tally[busy]
            stream = dev.samples(rate_hz=1000.0, capacity=16384, realtime_priority=priority)
            time.sleep(0.3)
            stream.read(16384, 0.0)
            s0 = stream.stats
            p0 = SIM.velorin_sim_chip_samples_produced(chip.handle)
            t0 = time.monotonic()
            end = t0 + window
            x = 0
            if busy:
                while time.monotonic() < end:  # the main thread keeps the interpreter busy
                    x += 1
            else:
                time.sleep(window)
            elapsed = time.monotonic() - t0
            p = SIM.velorin_sim_chip_samples_produced(chip.handle) - p0
            got = stream.read(16384, 0.0)
            s = stream.stats
            stream.close()
            t["produced"] += p
            t["delivered"] += s.delivered - s0.delivered
            t["missed"] += s.missed - s0.missed
            t["dropped"] += s.dropped - s0.dropped
            t["consumed"] += len(got)
            t["requested"] += 1000.0 * elapsed
    stream_rig_close(chip, motion, dev)
    load = os.getloadavg()[0]
    result = {}
    for busy in (True, False):
        t = tally[busy]
        ratio = t["delivered"] / t["requested"] if t["requested"] else 0.0
        text = (f"{ratio:.3f} delivered/requested ({t['delivered']}/{t['requested']:.0f}; chip produced "
                f"{t['produced']}; missed {t['missed']}, dropped {t['dropped']}), {t['consumed']} consumed, "
                f"load {load:.2f}")
        case = ("stream, AMG raw" + (f", real-time priority {priority}" if priority else "")
                + ("" if busy else ", main thread asleep"))
        rows_add(rows, "9 Python 1 kHz, busy main thread", case, text,
                 ">= 0.99, all consumed" if busy else "(compare)",
                 ratio >= 0.99 and t["consumed"] >= t["delivered"] - 2 if busy else None)
        result["busy" if busy else "asleep"] = dict(t, delivered_over_requested=ratio, load=load)
    return result


def thread_cpu(tid: int) -> float:
    """CPU seconds of a thread of this process, by its kernel thread id."""
    return time.clock_gettime((~tid << 3) | 6)  # the thread's CPU clock (CPUCLOCK_SCHED, per thread)


def figure_idle(rows, window, rounds):
    """Figure 13: what an idle stream and an idle iterator cost beyond the
    producer, from each thread's own CPU clock. Each round: a stream in NDOF
    nobody reads for window seconds (the threads it added, the main thread
    sleeping); then a Python thread iterating it, blocked waiting for
    samples that do not come (the chip stopped answering: the producer goes
    on trying) against the same window without it; then an iterator at the
    magnetometer's 2 Hz in MagOnly (a wait of about 500 ms per sample). The
    virtual chip's own threads are left out."""
    import threading

    vp = ctypes.c_void_p
    SIM.velorin_sim_chip_set_present.argtypes = [vp, ctypes.c_int]
    main = threading.get_native_id()
    added, producer, main_cpu, quiet, waiting, slow, slow_samples = [], [], [], [], [], [], 0

    def window_cpu(threads):
        before, t0 = {t: thread_cpu(t) for t in threads}, time.monotonic()
        time.sleep(window)
        elapsed = time.monotonic() - t0
        return {t: (thread_cpu(t) - before[t]) / elapsed for t in threads}

    def iterate(stream, clocks, count):
        def run():
            clocks.append(threading.get_native_id())
            for _ in stream:
                count[0] += 1
        reader = threading.Thread(target=run)
        reader.start()
        while not clocks:
            time.sleep(0.01)
        time.sleep(0.1)
        return reader

    for _ in range(rounds):
        chip, motion, dev = stream_rig(velorin.OpMode.NDOF)
        tasks = {int(t) for t in os.listdir("/proc/self/task")}
        stream = dev.samples()
        time.sleep(0.3)
        stream_threads = [int(t) for t in os.listdir("/proc/self/task") if int(t) not in tasks]
        cpu = window_cpu(stream_threads + [main])
        added.append(len(stream_threads))
        producer.append(sum(cpu[t] for t in stream_threads if t in cpu))
        main_cpu.append(cpu.get(main, 0.0))
        # Nothing comes any more: an iterator that waits, against none.
        SIM.velorin_sim_chip_set_present(chip.handle, 0)
        time.sleep(0.2)
        stream.read(4096, 0.0)
        cpu = window_cpu([main])
        quiet.append(cpu.get(main, 0.0))
        tid, count = [], [0]
        reader = iterate(stream, tid, count)
        cpu = window_cpu([tid[0]])
        waiting.append(cpu.get(tid[0], 0.0))
        stream.close()
        reader.join()
        stream_rig_close(chip, motion, dev)
        # A slow stream: each sample waited for.
        chip, motion, dev = stream_rig(velorin.OpMode.MagOnly)
        dev.set_mag_settings(velorin.MagSettings(rate=velorin.MagRate.Hz2))
        stream = dev.samples()
        tid, count = [], [0]
        reader = iterate(stream, tid, count)
        taken0 = count[0]
        cpu = window_cpu([tid[0]])
        slow.append(cpu.get(tid[0], 0.0))
        slow_samples += count[0] - taken0
        stream.close()
        reader.join()
        stream_rig_close(chip, motion, dev)
    load = os.getloadavg()[0]
    med = statistics.median
    rows_add(rows, "13 idle costs", "stream in NDOF, nobody consuming",
             f"{max(added)} thread added (the producer, {med(producer) * 1e6:.0f} us/s); main thread "
             f"{med(main_cpu) * 1e6:.0f} us/s (load {load:.2f})", "the producer alone")
    rows_add(rows, "13 idle costs", "Python iterator blocked waiting, nothing coming",
             f"{med(waiting) * 1e6:.1f} us/s on its thread (main thread meanwhile {med(quiet) * 1e6:.0f} us/s)",
             "no measurable CPU (< 10 us/s)", med(waiting) < 10e-6)
    rows_add(rows, "13 idle costs", "Python iterator, MagOnly at 2 Hz (each sample waited for)",
             f"{med(slow) * 1e6:.0f} us/s on its thread ({slow_samples} samples)", "(report)")
    return {"threads_added": added, "producer": producer, "main": main_cpu, "iterator_waiting": waiting,
            "main_quiet": quiet, "iterator_2hz": slow, "samples_2hz": slow_samples, "load": load}


def figure_integrity(rows, frames, flip_rate, seconds, systematic_rates=(0.1, 0.3, 0.5), systematic_seconds=20.0):
    """Figure 10: corrupted frames caught, false rejects; and the residue of a
    systematic fault (always bit 0 of the byte hit), which can flip both
    reads of a sample alike and so pass the confirming read."""
    rel = run_stream_bench("relations", frames)
    rows_add(rows, "10 integrity", f"relations, {rel['frames']} clean frames (fast motion incl.)",
             f"{rel['false_rejects']} false rejects (sum relation opt-in: {rel['false_rejects_sum']})",
             "0", rel["false_rejects"] == 0)
    for group, shares in rel["caught"].items():
        rows_add(rows, "10 integrity", f"relations alone, single-bit flips in {group}, bit 0..7",
                 " ".join(f"{x:.2f}" for x in shares), "(residue: confirming read)")
    live = run_stream_bench("integrity", flip_rate, seconds)
    for mode, r in live.items():
        caught = 1.0 - r["uncaught"] / r["flipped_reads"] if r["flipped_reads"] else 1.0
        text = (f"{r['flipped_reads']} reads flipped, {r['uncaught']} delivered corrupted "
                f"({caught:.3f} caught), {r['reads_per_sample']:.2f} reads/sample, "
                f"{r['cpu_us_per_sample']:.0f} us CPU/sample")
        if r["uncaught_by_group"]:
            text += ", uncaught in " + ", ".join(f"{g} {n}" for g, n in r["uncaught_by_group"].items())
        checked = mode == "checked"
        rows_add(rows, "10 integrity", f"stream {mode}, bit flips in {flip_rate:.0%} of reads", text,
                 "all caught" if checked else "(compare)", r["uncaught"] == 0 if checked else None)
    systematic = {}
    for rate in systematic_rates:
        r = run_stream_bench("integrity", rate, systematic_seconds, 0)["checked"]
        systematic[f"{rate:g}"] = r
        share = r["uncaught"] / r["delivered"] if r["delivered"] else 0.0
        text = (f"{r['uncaught']} of {r['delivered']} delivered are no chip sample ({share:.2%}), "
                f"{r['reads_per_sample']:.2f} reads/sample")
        if r["uncaught_by_group"]:
            text += ", in " + ", ".join(f"{g} {n}" for g, n in r["uncaught_by_group"].items())
        rows_add(rows, "10 integrity", f"stream checked, bit 0 flipped in {rate:.0%} of reads (systematic)", text,
                 "(residue, see README)")
    return {"relations": rel, "live": live, "systematic_bit0": systematic}


# ---------------------------------------------------------------------------
# Plot


def plot(pacing, path: pathlib.Path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib not available: no plot"
    keys = sorted(pacing, key=lambda k: (k[0] != "idle", k[1]))
    cols = 2
    nrows = (len(keys) + cols - 1) // cols
    fig, axes = plt.subplots(nrows, cols, figsize=(7.5, 2.9 * nrows), squeeze=False)
    for ax, key in zip([a for row in axes for a in row], keys):
        load, rate = key
        for side, color in (("reader", "tab:blue"), ("python-loop", "tab:orange")):
            devs = [d * 100 for d in pacing[key][side]["dev"]]
            if devs:
                top = max(5.0, p99(devs) * 1.5)
                ax.hist([min(d, top) for d in devs], bins=40, range=(0, top), alpha=0.6, color=color,
                        label="C++ reader" if side == "reader" else "Python sleep loop")
        ax.set_yscale("log")
        ax.set_title(f"{rate:.0f} Hz, {load}", fontsize=9)
        ax.set_xlabel("|period - requested| / requested, %", fontsize=8)
        ax.tick_params(labelsize=7)
    for row in axes:
        row[0].set_ylabel("periods", fontsize=8)
    axes[0][0].legend(fontsize=7)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=72)
    plt.close(fig)
    return f"plot: {path}"


# ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="about a minute instead of a few")
    ap.add_argument("--only", help="comma-separated figure numbers to run (default: all)")
    ap.add_argument("--python-alloc-probe", type=float, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.python_alloc_probe is not None:
        return python_alloc_probe(args.python_alloc_probe)
    only = set(args.only.split(",")) if args.only else {"1", "2", "3", "4", "5", "6", "7", "9", "10", "11", "12",
                                                        "13", "14"}
    q = args.quick
    rows = []
    results = {}
    started = time.monotonic()

    def step(n, what):
        print(f"[{time.monotonic() - started:5.0f} s] figure {n}: {what}", file=sys.stderr, flush=True)
        return True

    if "1" in only and step("1", "bus transactions per full sample"):
        results["bus"] = figure_bus(rows)
    if "2" in only and step("2", "host CPU per full sample"):
        results["cpu"] = figure_cpu(rows, rounds=7 if q else 25)
    if "3" in only and step("3", "rate against the wire limit"):
        results["wire"] = figure_wire(rows, window=0.5 if q else 1.0, windows=3 if q else 7)
    if "4" in only and step("4", "reader pacing (C++ reader, Python sleep loop)"):
        pacing = figure_pacing(rows, pairs=1 if q else 5,
                               windows_s={100.0: 1.0 if q else 2.0, 1000.0: 0.5 if q else 1.0})
        results["pacing"] = {f"{k[0]} {k[1]:.0f}": {s: {"median_ratio": statistics.median(v["ratios"]),
                                                        "p99_dev": p99(v["dev"])} if "ratios" in v else v
                                                    for s, v in sides.items()}
                             for k, sides in pacing.items()}
    if "5" in only and step("5", "Python callback delivery"):
        results["delivery"] = figure_delivery(rows, window=0.5 if q else 1.5, rounds=2 if q else 3)
    if "6" in only and step("6", "allocations per reader cycle"):
        results["alloc"] = figure_alloc(rows, window=0.5 if q else 2.0)
    if "7" in only and step("7", "other Python threads during driver calls"):
        results["threads"] = figure_threads(rows, rounds=3 if q else 7, window=0.5 if q else 1.0)
    if "12" in only and step("12, 8, 11", "sample stream: exactly once, timestamps, CPU"):
        results["stream_once"] = figure_stream_once(rows, seconds=10.0 if q else 600.0)
    if "11" in only and step("11", "sample stream: CPU against the polling reader"):
        results["stream_cpu"] = figure_stream_cpu(rows, window=1.0 if q else 3.0, windows=3 if q else 7)
    if "14" in only and step("14", "sample stream on a 100 kHz I2C bus"):
        results["stream_wire"] = figure_stream_wire(rows, seconds=5.0 if q else 60.0)
    if "9" in only and step("9", "sample stream from Python at 1 kHz"):
        results["stream_python"] = figure_stream_python(rows, window=1.0 if q else 2.0, rounds=2 if q else 5)
    if "13" in only and step("13", "idle stream and idle iterator"):
        results["idle"] = figure_idle(rows, window=1.0 if q else 3.0, rounds=2 if q else 5)
    if "10" in only and step("10", "sample stream integrity"):
        results["integrity"] = figure_integrity(rows, frames=1_000_000, flip_rate=0.02 if q else 0.01,
                                                seconds=5.0 if q else 60.0,
                                                systematic_seconds=5.0 if q else 20.0)

    print()
    print(f"velorin bench ({'quick' if q else 'full'}), {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.2f}, {time.monotonic() - started:.0f} s")
    widths = [max(len(str(r[i])) for r in rows + [("figure", "case", "measured", "goal", "result")])
              for i in range(5)]
    header = ("figure", "case", "measured", "goal", "result")
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    if "4" in only:
        print(plot(pacing, RESULTS / "periods.png"))
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "results.json").write_text(json.dumps({"rows": rows, "results": results}, indent=1, default=str))


if __name__ == "__main__":
    main()
