"""`velorin read --mqtt`: against Debian's mosquitto broker on a free loopback
port of each test's own (password file, TLS with certificates made here),
with a paho-mqtt subscriber."""

from __future__ import annotations

import getpass
import json
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest

from cli_support import base_env

paho = pytest.importorskip("paho.mqtt.client")
MOSQUITTO = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if pathlib.Path("/usr/sbin/mosquitto").exists() else None)
USER, PASSWORD = "node", "s3cret-word"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args: str, cwd: pathlib.Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(d: pathlib.Path, name: str) -> None:
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", cwd=d)


class Broker:
    def __init__(self, d: pathlib.Path, tls: bool = False):
        if MOSQUITTO is None:
            pytest.skip("mosquitto is missing (scripts/setup.sh installs it)")
        self.dir, self.port, self.proc = d, free_port(), None
        (d / "data").mkdir()
        subprocess.run(["mosquitto_passwd", "-b", "-c", str(d / "passwd"), USER, PASSWORD], check=True,
                       capture_output=True, timeout=30)
        # Run as root, mosquitto would switch to its own user, who cannot read this directory.
        lines = [f"user {getpass.getuser()}", f"listener {self.port} 127.0.0.1", "allow_anonymous false", f"password_file {d / 'passwd'}",
                 "persistence true", f"persistence_location {d / 'data'}/", "max_queued_messages 100000"]
        if tls:
            make_ca(d, "ca")
            openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
                    "-out", "server.csr", cwd=d)
            (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
            openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                    "-days", "2", "-extfile", "san.ext", "-out", "server.crt", cwd=d)
            make_ca(d, "stranger")
            lines += [f"cafile {d / 'ca.crt'}", f"certfile {d / 'server.crt'}", f"keyfile {d / 'server.key'}"]
        (d / "mosquitto.conf").write_text("\n".join(lines) + "\n")
        (d / "password").write_text(PASSWORD + "\n")
        self.start()

    def start(self) -> None:
        with (self.dir / "broker.log").open("a") as log:
            self.proc = subprocess.Popen([MOSQUITTO, "-c", str(self.dir / "mosquitto.conf")], stdout=log, stderr=log,
                                         env=base_env())
        until = time.monotonic() + 10
        while time.monotonic() < until:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        raise AssertionError("the broker did not start: " + (self.dir / "broker.log").read_text())

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path)
    yield b
    b.stop()


class Subscriber:
    """Every message of a topic, QoS 1, on a persistent session (what the
    broker queued for it while it reconnected arrives too)."""

    def __init__(self, port: int, topic: str):
        self.messages: list[tuple[float, str, bytes]] = []
        self.lock = threading.Lock()
        self.client = paho.Client(paho.CallbackAPIVersion.VERSION2, client_id="sub-" + uuid.uuid4().hex[:8],
                                  clean_session=False)
        self.client.username_pw_set(USER, PASSWORD)
        self.client.reconnect_delay_set(0.1, 0.5)
        subscribed = threading.Event()
        self.client.on_connect = lambda c, u, f, rc, p: c.subscribe([(topic + "/#", 1)])
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert subscribed.wait(10)

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((time.monotonic(), msg.topic, msg.payload))

    def samples(self) -> list[tuple[float, dict]]:
        with self.lock:
            out = []
            for t, topic, payload in self.messages:
                if topic.endswith("/samples"):
                    doc = json.loads(payload)
                    out += [(t, d) for d in (doc if isinstance(doc, list) else [doc])]
            return out

    def statuses(self) -> list[dict]:
        with self.lock:
            return [json.loads(p) for _, t, p in self.messages if t.endswith("/status")]

    def close(self) -> None:
        self.client.loop_stop()
        self.client.disconnect()


def node_args(broker: Broker, topic: str, *extra: str) -> list[str]:
    return ["read", "--sim", "--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-user", USER,
            "--mqtt-password-file", str(broker.dir / "password"), "--mqtt-topic", topic, "--rate", "100", *extra]


def wait_until(condition, timeout: float) -> None:
    until = time.monotonic() + timeout
    while not condition() and time.monotonic() < until:
        time.sleep(0.05)


def rows_of(path: pathlib.Path) -> list[int]:
    return [json.loads(l)["seq"] for l in path.read_text().splitlines()]


@pytest.mark.timing
@pytest.mark.parametrize("batch", ["1", "10"])
def test_every_sample_arrives_exactly_once(velorin, broker, tmp_path, batch):
    topic = "test/" + uuid.uuid4().hex
    sub = Subscriber(broker.port, topic)
    rows = tmp_path / "rows.json"
    result = velorin(*node_args(broker, topic, "--duration", "10", "--mqtt-batch", batch, "--format", "json",
                                "--output", str(rows)), timeout=60)
    assert result.returncode == 0, result.stderr
    published = rows_of(rows)
    wait_until(lambda: len(sub.samples()) >= len(published), 10)
    received = [d["seq"] for _, d in sub.samples()]
    sub.close()
    # 100 Hz for the 10 s of the run, less its bring-up (which --duration counts:
    # about a second on a chip found in CONFIG mode, looked at again first).
    assert len(published) >= 800
    assert sorted(received) == published  # each once, none made up
    fields = set(json.loads(rows.read_text().splitlines()[0]))
    assert set(sub.samples()[0][1]) == fields
    statuses = sub.statuses()
    assert statuses[-1]["state"] == "offline" and statuses[-1]["reason"] == "stopped"
    online = [s for s in statuses if s["state"] == "online" and s["identity"]]
    assert online and online[-1]["identity"]["chip_id"] == 0xA0 and "calibration" in online[-1]
    print(f"\nbatch {batch}: {len(received)} delivered of {len(published)} published")


@pytest.mark.timing
@pytest.mark.parametrize("buffer", [10000, 100])
def test_a_broker_outage_loses_only_what_did_not_fit_in_the_buffer(tool, broker, tmp_path, buffer):
    topic = "test/" + uuid.uuid4().hex
    sub = Subscriber(broker.port, topic)
    rows = tmp_path / "rows.json"
    node = subprocess.Popen([str(tool), *node_args(broker, topic, "--duration", "12", "--mqtt-buffer", str(buffer),
                                                   "--format", "json", "--output", str(rows))],
                            env=base_env(), stderr=subprocess.PIPE, text=True)
    wait_until(lambda: len(sub.samples()) > 100, 10)
    broker.stop()
    time.sleep(3)
    restarted = time.monotonic()
    broker.start()
    _, err = node.communicate(timeout=60)
    assert node.returncode == 0, err
    published = rows_of(rows)
    dropped = int(re.search(r"(\d+) dropped from the full buffer, 0 unsent", err).group(1))
    wait_until(lambda: len({d["seq"] for _, d in sub.samples()}) >= len(published) - dropped, 15)
    samples = sub.samples()
    sub.close()
    received = [d["seq"] for _, d in samples]
    assert set(received) <= set(published)
    assert len(set(received)) == len(published) - dropped, err
    assert (dropped == 0) == (buffer == 10000), err
    if dropped:
        assert f"{dropped} samples did not fit in the buffer of {buffer}" in err
        assert sub.statuses()[-1]["dropped"] == dropped
    again = re.search(r"connected again to \S+ after ([\d.]+) s", err)
    assert again, err
    first_after = min(t for t, d in samples if t >= restarted)
    print(f"\nbuffer {buffer}: {len(set(received))} delivered of {len(published)} published, {dropped} dropped, "
          f"{len(received) - len(set(received))} sent twice; the node was cut off {again.group(1)} s, first sample "
          f"{first_after - restarted:.2f} s after the broker restarted")


def test_a_wrong_password_fails_with_a_clear_message(velorin, broker, tmp_path):
    (tmp_path / "wrong").write_text("not-it\n")
    args = node_args(broker, "test/x", "--count", "5")
    args[args.index("--mqtt-password-file") + 1] = str(tmp_path / "wrong")
    result = velorin(*args, timeout=60)
    assert result.returncode == 1
    assert "refused the connection" in result.stderr and "check --mqtt-user and the password" in result.stderr


def test_tls_with_the_right_ca_and_not_with_another(velorin, tmp_path):
    b = Broker(tmp_path, tls=True)
    try:
        base = ["read", "--sim", "--mqtt", f"mqtts://127.0.0.1:{b.port}", "--mqtt-user", USER,
                "--mqtt-password-file", str(tmp_path / "password"), "--count", "20", "--rate", "100"]
        good = velorin(*base, "--mqtt-ca", str(tmp_path / "ca.crt"), timeout=60)
        assert good.returncode == 0, good.stderr
        assert "20 samples published, 20 sent to the broker, 0 dropped from the full buffer, 0 unsent" in good.stderr
        bad = velorin(*base, "--mqtt-ca", str(tmp_path / "stranger.crt"), timeout=60)
        assert bad.returncode == 1
        assert "TLS with mqtts://127.0.0.1" in bad.stderr and "certificate verify failed" in bad.stderr, bad.stderr
    finally:
        b.stop()


@pytest.mark.parametrize("args, message", [
    (["--mqtt", "mqtt://u:pw@127.0.0.1"], "refuses credentials in the URL"),
    (["--mqtt", "http://example.org"], "--mqtt needs a broker URL mqtts://HOST[:PORT]"),
    (["--mqtt", "mqtt://broker.example.org", "--mqtt-user", "u", "--mqtt-password-file", "/dev/null"],
     "refusing to send the MQTT password over mqtt://"),
    (["--mqtt", "mqtts://h", "--mqtt-cert", "c.pem"], "needs both --mqtt-cert FILE and --mqtt-key FILE"),
    (["--mqtt", "mqtts://h", "--mqtt-qos", "2"], "--mqtt-qos needs 0 or 1"),
    (["--mqtt", "mqtts://h", "--raw"], "--raw and --gpio do not apply"),
])
def test_unsafe_or_wrong_settings_are_refused(velorin, args, message):
    result = velorin("read", "--sim", *args)
    assert result.returncode == 2
    assert message in result.stderr
