"""velorin view: the live page's HTTP side (stream, Host check, files, save)
and the page itself in a headless Chromium, against the moving virtual sensor."""

from __future__ import annotations

import contextlib
import decimal
import http.client
import itertools
import json
import math
import os
import pathlib
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from cdp import Browser, find_chromium
from cli_support import BUILD_DIR, base_env

URL_LINE = re.compile(r"open (http://\S+) in a browser")


@contextlib.contextmanager
def serving(tool, *args: str, env=None):
    """Runs `velorin view --sim --port 0 ARGS`; yields (host, port, process)."""
    proc = subprocess.Popen([str(tool), "view", "--sim", "--port", "0", *args], env=env or base_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        match = URL_LINE.search(line)
        if not match:
            proc.kill()
            pytest.fail(f"no URL on start: {line!r} {proc.stderr.read()!r}")
        host, port = match.group(1)[len("http://"):].rstrip("/").rsplit(":", 1)
        yield host, int(port), proc
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stdout.close()
        proc.stderr.close()


@pytest.fixture
def view(tool):
    with serving(tool) as server:
        yield server


def request(server, method: str, path: str, headers: dict[str, str] | None = None):
    host, port, _ = server
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        res = conn.getresponse()
        return res.status, dict(res.getheaders()), res.read()
    finally:
        conn.close()


def stream(server, timeout: float = 15):
    """Yields the records of a stream of /events as they come, for up to
    `timeout` seconds."""
    host, port, _ = server
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(f"GET /events HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        f = s.makefile("rb")
        head = f.readline()
        assert b" 200 " in head, head
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = f.readline()
            if not line:
                return
            if line.startswith(b"data: "):
                yield json.loads(line[len(b"data: "):])


def events(server, count: int, timeout: float = 15) -> list[dict]:
    """The first `count` records of a stream of /events."""
    return list(itertools.islice(stream(server, timeout), count))


# ---------------------------------------------------------------------------
# The HTTP side


@pytest.mark.parametrize("path, kind", [("/", "text/html"), ("/view.js", "text/javascript"),
                                        ("/view.css", "text/css"), ("/config", "application/json")])
def test_serves_its_own_files(view, path, kind):
    status, headers, body = request(view, "GET", path)
    assert status == 200
    assert headers["Content-Type"].startswith(kind)
    assert body
    assert "Access-Control-Allow-Origin" not in headers


@pytest.mark.parametrize("path", ["/etc/passwd", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/index.html",
                                  "/view.js/x", "/tools/page/view.js", "/save"])
def test_nothing_outside_its_own_files(view, path):
    status, _, body = request(view, "GET", path)
    assert status == 404
    assert b"root:" not in body


@pytest.mark.parametrize("host, allowed", [
    ("127.0.0.1:8055", True), ("localhost:9999", True), ("LOCALHOST", True), ("[::1]:8055", True),
    ("192.168.1.20:8055", True),
    ("evil.example:8055", False), ("evil.example", False), ("127.0.0.1.evil.example", False),
    ("localhost.evil.example:80", False), ("", False), ("[::1", False), ("[evil]:80", False),
])
def test_host_header_names_this_server_by_address(view, host, allowed):
    # A page whose own name was rebound to 127.0.0.1 sends that name.
    status, _, _ = request(view, "GET", "/", {"Host": host})
    assert (status == 200) == allowed, (host, status)


def test_no_cross_origin_permission(view):
    status, headers, _ = request(view, "OPTIONS", "/events", {"Origin": "http://evil.example",
                                                              "Access-Control-Request-Method": "GET"})
    assert "Access-Control-Allow-Origin" not in headers
    status, headers, _ = request(view, "GET", "/config", {"Origin": "http://evil.example"})
    assert status == 200 and "Access-Control-Allow-Origin" not in headers


@pytest.mark.timing
def test_stream_carries_each_reading_at_least_30_per_second(view):
    t0 = time.monotonic()
    records = events(view, 60)
    elapsed = time.monotonic() - t0
    assert len(records) == 60
    assert 60 / elapsed >= 30
    seqs = [r["seq"] for r in records]
    assert seqs == sorted(set(seqs)), "each record once, in order"
    for r in records:
        assert set(r) >= {"seq", "t", "quat", "euler", "accel", "gyro", "mag", "temp", "calibration", "diagnostics"}
        assert math.isclose(math.hypot(*r["quat"]), 1.0, abs_tol=1e-3)
        assert set(r["calibration"]) == {"sys", "gyro", "accel", "mag"}
        assert set(r["diagnostics"]) == {"write_failures", "read_failures", "reconnect_attempts"}
    assert records[0]["quat"] != records[-1]["quat"], "the virtual sensor turns"
    assert records[-1]["t"] > records[0]["t"]


def test_two_viewers_at_once(view):
    results: list[list[dict]] = [[], []]
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, events(view, 25))) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [len(r) for r in results] == [25, 25]


def test_interrupt_ends_cleanly_with_a_page_open(view):
    host, port, proc = view
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(f"GET /events HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    assert s.recv(100).startswith(b"HTTP/1.1 200")
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=10) == 0
    s.close()


def test_save_only_when_allowed(view):
    status, _, _ = request(view, "POST", "/save", {"X-Velorin-Action": "save"})
    assert status == 404
    config = json.loads(request(view, "GET", "/config")[2])
    assert config["save"] is False


def test_save_button_writes_the_offsets(tool, tmp_path):
    target = tmp_path / "calibration.bin"
    with serving(tool, "--allow-save", "--save", str(target)) as server:
        host, port, _ = server
        assert json.loads(request(server, "GET", "/config")[2])["save"] is True
        # A plain form post from any page, or one from another site, is refused.
        assert request(server, "POST", "/save")[0] == 403
        assert request(server, "POST", "/save", {"X-Velorin-Action": "save",
                                                 "Origin": "http://evil.example"})[0] == 403
        assert not target.exists()
        # Refused until the chip is fully calibrated (the virtual one takes a
        # second), then saved.
        headers = {"X-Velorin-Action": "save", "Origin": f"http://{host}:{port}"}
        status, _, body = request(server, "POST", "/save", headers)
        first = json.loads(body)
        assert status == (200 if first["ok"] else 500), body
        if not first["ok"]:
            assert "not saved: the chip" in first["message"]
            assert not target.exists()
        deadline = time.monotonic() + 20
        while not json.loads(body)["ok"] and time.monotonic() < deadline:
            time.sleep(0.2)
            status, _, body = request(server, "POST", "/save", headers)
        assert json.loads(body)["ok"] is True, body
        assert target.stat().st_size == 22


def test_save_button_refuses_a_chip_not_fully_calibrated(tool, tmp_path):
    target = tmp_path / "calibration.bin"
    with serving(tool, "--allow-save", "--save", str(target), env=base_env(VELORIN_SIM_CALIB_SECONDS="60")) as server:
        host, port, _ = server
        status, _, body = request(server, "POST", "/save", {"X-Velorin-Action": "save",
                                                            "Origin": f"http://{host}:{port}"})
        assert status == 500, body
        reply = json.loads(body)
        assert reply["ok"] is False
        assert "not saved: the chip" in reply["message"] and "--force" in reply["message"]
        assert not target.exists()


def test_readings_beside_calibration_saves_are_never_zero(tool, tmp_path):
    # A save passes the chip through CONFIG mode, where its outputs read zero:
    # no event carries them.
    target = tmp_path / "calibration.bin"
    with serving(tool, "--allow-save", "--save", str(target), "--force") as server:
        host, port, _ = server
        got: list[dict] = []
        reader = threading.Thread(target=lambda: got.extend(events(server, 100)))
        reader.start()
        for _ in range(5):
            status, _, _ = request(server, "POST", "/save", {"X-Velorin-Action": "save",
                                                             "Origin": f"http://{host}:{port}"})
            assert status == 200
            time.sleep(0.2)
        reader.join()
    assert len(got) == 100
    assert [r["seq"] for r in got if not math.isclose(math.hypot(*r["quat"]), 1.0, abs_tol=1e-3)] == []
    assert [r["seq"] for r in got if math.hypot(*r["accel"]) == 0.0] == []


def test_usage_and_listening_errors(tool, velorin):
    r = velorin("view", "--sim", "--allow-save")
    assert r.returncode == 2 and "--allow-save needs --save" in r.stderr
    with serving(tool) as (host, port, _):
        r = velorin("view", "--sim", "--port", str(port), timeout=30)
        assert r.returncode == 1 and "cannot listen" in r.stderr


def test_listening_beyond_this_machine_warns(tool):
    with serving(tool, "--listen", "0.0.0.0") as server:
        _, _, proc = server
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=10)
        assert "anyone who can reach this machine" in proc.stderr.read()


# ---------------------------------------------------------------------------
# Slow, idle and many clients

REQUEST_BOUND = 5.0   # the view's bound on a request's arrival, and on an idle wait
PER_CLIENT, TOTAL = 16, 64


def still_open(sockets: list[socket.socket]) -> list[socket.socket]:
    """Those the server has neither closed nor answered (a refusal is an answer)."""
    import select
    readable = set()
    for i in range(0, len(sockets), 500):
        readable.update(select.select(sockets[i:i + 500], [], [], 0)[0])
    return [s for s in sockets if s not in readable]


@contextlib.contextmanager
def idle_clients(host: str, port: int, count: int, source: str | None = None):
    """`count` connections that send nothing, from `source` if given."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if source:
                s.bind((source, 0))
            s.settimeout(10)
            s.connect((host, port))
            sockets.append(s)
        yield sockets
    finally:
        for s in sockets:
            s.close()


def slow_header_client(host: str, port: int, interval: float, limit: float, closed_after: list[float]) -> None:
    """Sends a request one header line every `interval` s for up to `limit` s;
    notes how long the server took to close it (or `limit`)."""
    t0 = time.monotonic()
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(f"GET /config HTTP/1.1\r\nHost: {host}:{port}\r\n".encode())
        n = 0
        while time.monotonic() - t0 < limit:
            s.settimeout(interval)
            try:
                if s.recv(4096) == b"":
                    break
            except socket.timeout:
                pass
            except OSError:
                break
            try:
                s.sendall(f"X-Slow-{n}: {n}\r\n".encode())
            except OSError:
                break
            n += 1
        closed_after.append(time.monotonic() - t0)


def timed_request(server, path: str = "/config") -> float:
    t0 = time.monotonic()
    status, _, _ = request(server, "GET", path)
    assert status == 200
    return time.monotonic() - t0


def test_slow_header_clients_lock_no_one_out(view):
    host, port, _ = view
    page = stream(view, timeout=30)
    assert next(page)  # an open page, before the slow clients come
    closed_after: list[float] = []
    clients = [threading.Thread(target=slow_header_client, args=(host, port, 1.0, 15.0, closed_after))
               for _ in range(20)]
    for c in clients:
        c.start()
    time.sleep(1.5)
    # Others are answered at once, and the open page keeps streaming.
    assert timed_request(view) < 3
    assert timed_request(view, "/") < 3
    assert len(list(itertools.islice(page, 20))) == 20
    for c in clients:
        c.join()
    # Each slow request was cut off at the bound, none let run on.
    assert len(closed_after) == 20
    assert max(closed_after) < REQUEST_BOUND + 3, closed_after
    page.close()


def test_idle_connections_are_bounded_per_client_and_lock_no_one_out(view):
    host, port, _ = view
    with idle_clients(host, port, 300) as idle:
        assert timed_request(view) < 5
        time.sleep(0.3)
        assert len(still_open(idle)) <= PER_CLIENT
        # Idle ones are not kept beyond the bound.
        time.sleep(REQUEST_BOUND + 2)
        assert still_open(idle) == []


def test_connections_are_bounded_in_total(view):
    host, port, _ = view
    with contextlib.ExitStack() as stack:
        groups = [stack.enter_context(idle_clients(host, port, 20, f"127.0.0.{2 + i}")) for i in range(5)]
        time.sleep(0.3)
        open_now = [len(still_open(g)) for g in groups]
        assert sum(open_now) <= TOTAL and max(open_now) <= PER_CLIENT, open_now
        # A client that holds none yet still gets in.
        with socket.create_connection((host, port), timeout=5, source_address=("127.0.0.9", 0)) as s:
            s.sendall(f"GET /config HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
            assert s.recv(100).startswith(b"HTTP/1.1 200")


def test_interrupt_ends_at_once_with_slow_and_idle_clients(view):
    host, port, proc = view
    page = socket.create_connection((host, port), timeout=5)
    page.sendall(f"GET /events HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    assert page.recv(100).startswith(b"HTTP/1.1 200")
    closed_after: list[float] = []
    slow = [threading.Thread(target=slow_header_client, args=(host, port, 0.5, 10.0, closed_after), daemon=True)
            for _ in range(2)]
    for c in slow:
        c.start()
    with idle_clients(host, port, 3):
        time.sleep(1)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
        assert time.monotonic() - t0 < 3
    page.close()


# ---------------------------------------------------------------------------
# The page in a browser


def rotation(q: list[float]) -> list[list[float]]:
    """Rotation matrix of a unit quaternion (w, x, y, z), written out here
    independently of the page."""
    w, x, y, z = q
    n = math.sqrt(w * w + x * x + y * y + z * z)
    w, x, y, z = w / n, x / n, y / n, z / n
    return [[w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z]]


def css_matrix(q: list[float]) -> list[float]:
    """The board's transform as the page must show it: earth x, y, z map to
    CSS x, -z, -y; CSS matrix3d lists columns."""
    r = rotation(q)
    # CSS axis a is earth axis e[a] with sign s[a].
    e, s = [0, 2, 1], [1, -1, -1]
    m = [[s[i] * s[j] * r[e[i]][e[j]] for j in range(3)] for i in range(3)]
    return [m[0][0], m[1][0], m[2][0], 0, m[0][1], m[1][1], m[2][1], 0, m[0][2], m[1][2], m[2][2], 0, 0, 0, 0, 1]


PAGE_STATE = """JSON.stringify({
  shown: velorinView.shown,
  matrix: getComputedStyle(document.getElementById('board')).transform,
  heading: document.getElementById('heading').textContent,
  levels: ['sys', 'gyro', 'accel', 'mag'].map((n) => document.getElementById('level-' + n).textContent),
  plots: velorinView.plots,
  status: document.getElementById('status').textContent,
})"""


@pytest.fixture(scope="module")
def chromium():
    path = find_chromium()
    if path is None:
        pytest.skip("no chromium (apt install chromium)")
    return path


def test_page_follows_the_sensor(tool, chromium):
    with serving(tool) as server:
        host, port, _ = server
        sent: dict[int, dict] = {}
        done = threading.Event()

        def collect() -> None:
            # A second viewer beside the browser, to know each record the page may show.
            for r in stream(server, timeout=60):
                sent[r["seq"]] = r
                if done.is_set():
                    break

        collector = threading.Thread(target=collect, daemon=True)
        collector.start()
        browser = Browser(chromium)
        try:
            browser.open(f"http://{host}:{port}/")
            browser.wait_for("window.velorinView && velorinView.shown && velorinView.updates > 20")

            def snapshot() -> dict:
                # The record shown, once the second viewer has it too.
                for _ in range(50):
                    state = json.loads(browser.evaluate(PAGE_STATE))
                    if state["shown"]["seq"] in sent:
                        return state
                    time.sleep(0.05)
                return state

            first = snapshot()
            time.sleep(1.5)
            second = snapshot()
            if os.environ.get("VELORIN_VIEW_SCREENSHOT"):
                browser.screenshot(os.environ["VELORIN_VIEW_SCREENSHOT"])
        finally:
            done.set()
            browser.close()

        assert second["status"] == "live"
        for state in (first, second):
            shown = state["shown"]
            # The page shows a record of the stream, as the stream sent it ...
            assert shown["seq"] in sent, "the collector missed the record the page shows"
            assert shown["quat"] == sent[shown["seq"]]["quat"]
            # ... and the board is turned by exactly that quaternion.
            values = [float(v) for v in re.findall(r"-?[\d.]+(?:e-?\d+)?", state["matrix"].split("(", 1)[1])]
            assert len(values) == 16
            for got, want in zip(values, css_matrix(shown["quat"])):
                assert got == pytest.approx(want, abs=1e-4)
            # As the page's toFixed(1) rounds: the exact value, a tie away
            # from zero (headings come in 1/16 degree steps, so ties are common).
            heading = decimal.Decimal(shown["euler"]["heading"]).quantize(decimal.Decimal("0.1"),
                                                                          rounding=decimal.ROUND_HALF_UP)
            assert state["heading"] == f"{heading}°"
            assert all(re.fullmatch(r"[0-3]/3", level) for level in state["levels"])
        # The sensor turns and the page follows; the plots advance.
        assert second["shown"]["seq"] > first["shown"]["seq"]
        assert second["shown"]["quat"] != first["shown"]["quat"]
        for name in ("accel", "gyro", "mag", "temp"):
            assert second["plots"][name]["newest"] > first["plots"][name]["newest"]
            assert second["plots"][name]["count"] > first["plots"][name]["count"]
