"""MQTT topics seen through a real mosquitto broker started by each test in
its own network namespace, and the MQTT settings actions."""
import json
import os
import re
import socket
import stat
import subprocess
import time

import pytest

TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """One mosquitto on a free loopback port; restartable on the same port."""

    def __init__(self, folder, tls=None):
        self.port = free_port()
        self.conf = folder / "mosquitto.conf"
        # As root it would switch to the "mosquitto" user, who cannot read the test's files.
        lines = [f"listener {self.port} 127.0.0.1", "allow_anonymous true", "persistence false", "user root"]
        if tls:
            lines += [f"cafile {tls['ca']}", f"certfile {tls['cert']}", f"keyfile {tls['key']}",
                      f"tls_version {tls.get('version', 'tlsv1.2')}"]
            if tls.get("require_certificate"):
                lines.append("require_certificate true")
        self.conf.write_text("\n".join(lines) + "\n")
        self.tls = tls
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("mosquitto did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def sub_args(self, topic):
        args = ["mosquitto_sub", "-h", "localhost" if self.tls else "127.0.0.1", "-p", str(self.port), "-t", topic]
        if self.tls:
            args += ["--cafile", str(self.tls["ca"])]
        return args

    def receive(self, topic, count, wait=20):
        """`count` payloads of the topic, as texts."""
        out = subprocess.run(self.sub_args(topic) + ["-C", str(count), "-W", str(wait)], capture_output=True,
                             text=True, timeout=wait + 5)
        return out.stdout.splitlines()


@pytest.fixture
def broker(tmp_path):
    made = []

    def make(tls=None):
        made.append(Broker(tmp_path, tls).start())
        return made[-1]

    yield make
    for b in made:
        b.stop()


def configure(gateway, **mqtt):
    section = {"enabled": True, "username": "", "port": 1883, "host": "127.0.0.1", "ssl": False}
    section.update(mqtt)
    gateway.write("config.json", json.dumps({"app": {"mqtt": section}}))


def api(gateway, command):
    command = dict(command, token=gateway.login())
    return gateway.post(command)


def check_payload(text):
    payload = json.loads(text)
    assert text.startswith('{"Request": "getMqttTopicList", "Status": "ok", "Response": [')
    assert list(payload)[-1] == "timestamp" and TIMESTAMP.match(payload["timestamp"])
    assert "Echo" not in payload
    return payload


def publishes_stored_topic(gateway, mq, topic):
    """Starts the gateway with one stored topic and checks what the broker gets of it."""
    gateway.write("mqttConfig.json", json.dumps({
        "version": "1.0.0", topic: {"Requests": [{"Request": "getMqttTopicList", "Interval": 200}]}}))
    gateway.start("--simulate", "742:12345")
    received = mq.receive(topic, 1)
    assert received, gateway.log("error.log")
    check_payload(received[0])


def test_topic_publishes_and_resumes_after_broker_restart(gateway, broker):
    mq = broker()
    configure(gateway, port=mq.port)
    gateway.start("--simulate", "742:12345")
    gateway.wait_for_log(f"mqtt publisher created on 127.0.0.1:{mq.port} with result 0")
    log = gateway.log()
    assert " - INFO - creating mqtt publisher\n" in log
    assert log.index("creating mqtt publisher") < log.index("mqtt publisher created on")
    reply = api(gateway, {"Request": "addMqttTopic",
                          "Params": {"Topic": "gw/test",
                                     "Requests": [{"Request": "getMqttTopicList", "Interval": 200}]}})
    assert reply["Status"] == "ok" and "Response" not in reply
    payloads = [check_payload(p) for p in mq.receive("gw/test", 2)]
    assert payloads[0]["Response"] == [{"Requests": [{"Request": "getMqttTopicList", "Interval": 200}],
                                        "Topic": "gw/test"}]
    retained = subprocess.run(mq.sub_args("gw/test") + ["--retained-only", "-W", "1"], capture_output=True,
                              text=True)
    assert retained.stdout == ""
    assert json.loads((gateway.dir / "mqttConfig.json").read_text())["gw/test"] == {
        "Requests": [{"Request": "getMqttTopicList", "Interval": 200}]}

    mq.stop()
    time.sleep(1.5)
    assert gateway.post({"Request": "getVersion"})["Status"] == "ok"  # the API is not held up
    mq.start()
    check_payload(mq.receive("gw/test", 1, wait=40)[0])
    # What was published meanwhile is counted in one line.
    dropped = re.findall(r"MQTT broker reached again: (\d+) messages were dropped while it was away", gateway.log())
    assert len(dropped) == 1 and int(dropped[0]) >= 5, dropped

    reply = api(gateway, {"Request": "deleteMqttTopic", "Params": {"topic": "gw/test"}})
    assert reply["Response"] == {"message": "The topic has been deleted successfully"}
    reply = api(gateway, {"Request": "deleteMqttTopic", "Params": {"topic": "gw/test"}})
    assert reply["StatusMessage"] == "Error delete topic"
    reply = api(gateway, {"Request": "addMqttTopic", "Params": {"Topic": "version", "Requests": []}})
    assert reply["StatusMessage"] == "Invalid channel name"


@pytest.mark.parametrize("password", ["secret\n", None], ids=["password", "no-password-file"])
def test_an_empty_user_name_logs_in_to_an_anonymous_broker(gateway, broker, password):
    mq = broker()
    configure(gateway, port=mq.port, username="")
    if password is not None:
        gateway.write("mqttp", password)
    publishes_stored_topic(gateway, mq, "anon")
    assert f"mqtt publisher created on 127.0.0.1:{mq.port} with result 0" in gateway.log()
    assert "Connection failed" not in gateway.log("error.log")


def test_topics_mqtt_forbids_fail_at_every_tick_and_leave_the_others_publishing(gateway, broker):
    mq = broker()
    configure(gateway, port=mq.port)
    entry = {"Requests": [{"Request": "getMqttTopicList", "Interval": 200}]}
    gateway.write("mqttConfig.json", json.dumps({"version": "1.0.0", "a/+": entry, "": entry, "fine": entry}))
    gateway.start("--simulate", "742:12345")
    received = mq.receive("fine", 10)
    assert len(received) == 10, gateway.log("error.log")
    errors = gateway.log("error.log")
    assert errors.count("Error periodic channel loop The MQTT topic name a/+ holds a wildcard (+ or #)") >= 5
    assert errors.count("Error periodic channel loop The MQTT topic name is empty") >= 5
    assert "MQTT connection lost" not in gateway.log()


def test_broken_stored_topic_is_skipped_and_a_silent_broker_blocks_nothing(gateway, broker):
    mq = broker()
    port = mq.port
    mq.stop()
    silent = socket.create_server(("127.0.0.1", port))  # takes connections, never answers
    configure(gateway, port=port)
    gateway.write("mqttConfig.json", json.dumps({
        "version": "1.0.0",
        "bad": {"Requests": "not a list"},
        "good": {"Requests": [{"Request": "getMqttTopicList", "Interval": 100}]}}))
    started = time.monotonic()
    gateway.start("--simulate", "742:12345")
    assert time.monotonic() - started < 15
    assert gateway.post({"Request": "getVersion"})["Status"] == "ok"
    gateway.wait_for_log("MQTT connection timeout \u2014 broker did not respond", name="error.log")
    assert "with result 0" not in gateway.log()  # written once the broker has answered, not before
    silent.close()
    mq.start()
    check_payload(mq.receive("good", 1, wait=40)[0])
    assert "bad" in gateway.log("error.log")


def test_refused_connections_are_logged_with_their_cause(gateway, broker):
    mq = broker()
    mq.stop()  # nothing listens on the port
    configure(gateway, port=mq.port)
    gateway.start("--simulate", "742:12345")
    gateway.wait_for_log(f"mqtt publisher created on 127.0.0.1:{mq.port} with result -1")
    gateway.wait_for_log("Connection failed with result code -1: ", name="error.log")
    time.sleep(6)
    assert "MQTT connection timeout" not in gateway.log("error.log")


def test_commands_that_restart_the_gateway_never_run_as_topics(gateway, broker):
    mq = broker()
    configure(gateway, port=mq.port)
    # A stored topic from before: its restarting command is skipped, the rest runs.
    gateway.write("mqttConfig.json", json.dumps({
        "version": "1.0.0",
        "loop": {"Requests": [{"Request": "setMqttConfig", "Params": {"username": "u"}, "Interval": 300},
                              {"Request": "getMqttTopicList", "Interval": 200}]}}))
    gateway.start("--simulate", "742:12345")
    for payload in mq.receive("loop", 5):
        check_payload(payload)
    assert gateway.proc.poll() is None
    assert gateway.log("error.log").count(
        "Skipping the commands that restart the gateway in channel loop: setMqttConfig") == 1
    assert "setMqttConfigAction execute" not in gateway.log()

    for command in ("setMqttConfig", "setConfig", "installUpdate"):
        reply = api(gateway, {"Request": "addMqttTopic",
                              "Params": {"Topic": "again", "Requests": [{"Request": "getVersion"},
                                                                        {"Request": command, "Interval": 500}]}})
        assert reply["StatusMessage"] == f'The command "{command}" restarts the gateway and cannot run in a channel'
    assert "again" not in json.loads((gateway.dir / "mqttConfig.json").read_text())


def test_topics_beyond_the_store_bounds_are_refused_and_a_stored_file_moved_aside(gateway):
    configure(gateway, port=free_port())
    stored = json.dumps({"version": "1.0.0", "big": {"Requests": [], "x": "x" * (1024 * 1024)}})
    gateway.write("mqttConfig.json", stored)
    gateway.start("--simulate", "742:12345")
    aside = list(gateway.dir.glob("mqttConfig.json.damaged-*"))
    assert len(aside) == 1 and aside[0].read_text() == stored
    assert api(gateway, {"Request": "getMqttTopicList"})["Response"] == []
    deep = 1
    for _ in range(40):
        deep = [deep]
    reply = api(gateway, {"Request": "addMqttTopic", "Params": {"Topic": "t", "Requests": [], "x": deep}})
    assert reply["StatusMessage"] == "The topic definition is nested more than 32 levels deep"
    assert not (gateway.dir / "mqttConfig.json").exists()
    assert api(gateway, {"Request": "getMqttTopicList"})["Response"] == []


def test_topic_actions_while_mqtt_is_disabled(gateway):
    configure(gateway, enabled=False)
    gateway.write("mqttConfig.json", json.dumps({"version": "1.0.0", "t1": {"Requests": [], "x": 1}}))
    gateway.start("--simulate", "742:12345")
    for command in ({"Request": "addMqttTopic", "Params": {"Topic": "a", "Requests": []}},
                    {"Request": "deleteMqttTopic", "Params": {"topic": "t1"}}):
        reply = api(gateway, command)
        assert reply["StatusMessage"] == "MQTT must be enabled to modify topics"
    assert api(gateway, {"Request": "getMqttTopicList"})["Response"] == [{"Requests": [], "x": 1, "Topic": "t1"}]
    assert "creating mqtt publisher" not in gateway.log()


def test_set_mqtt_config_password_alone_and_settings(gateway):
    gateway.start("--simulate", "742:12345")
    reply = api(gateway, {"Request": "getMqttConfig"})
    assert reply["Response"] == {"enabled": True, "username": "", "port": 1883, "host": "", "ssl": False}
    config_before = (gateway.dir / "config.json").read_bytes() if (gateway.dir / "config.json").exists() else None

    reply = api(gateway, {"Request": "setMqttConfig", "Params": {"password": "p w"}})
    assert reply["Status"] == "ok" and "p w" not in json.dumps(reply)
    mqttp = gateway.dir / "mqttp"
    assert mqttp.read_bytes() == b"p w"
    assert stat.S_IMODE(mqttp.stat().st_mode) == 0o600
    config_after = (gateway.dir / "config.json").read_bytes() if (gateway.dir / "config.json").exists() else None
    assert config_after == config_before
    assert "p w" not in json.dumps(api(gateway, {"Request": "getMqttConfig"}))
    time.sleep(2.5)
    assert gateway.proc.poll() is None  # no restart for the password alone
    assert "p w" not in gateway.log() + gateway.log("error.log")

    key = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n"
    import base64
    reply = api(gateway, {"Request": "setMqttConfig",
                          "Params": {"host": "127.0.0.1", "keyFile": base64.b64encode(key.encode()).decode()}})
    assert reply["Status"] == "ok"
    assert (gateway.dir / "mqttkeyfile").read_text() == key
    assert stat.S_IMODE((gateway.dir / "mqttkeyfile").stat().st_mode) == 0o600
    assert json.loads((gateway.dir / "config.json").read_text())["app"]["mqtt"]["host"] == "127.0.0.1"
    gateway.proc.wait(15)  # the restart ends this process
    assert key.split("\n")[1] not in gateway.log()


def test_any_broker_setting_given_is_saved_and_restarts_with_the_password(gateway):
    configure(gateway, host="127.0.0.1")
    gateway.start("--simulate", "742:12345")
    before = json.loads((gateway.dir / "config.json").read_text())
    # The host as it is, with a new password: both are taken up by the restart.
    reply = api(gateway, {"Request": "setMqttConfig", "Params": {"password": "new one", "host": "127.0.0.1"}})
    assert reply["Status"] == "ok"
    assert (gateway.dir / "mqttp").read_bytes() == b"new one"
    gateway.proc.wait(15)  # the restart ends this process
    assert json.loads((gateway.dir / "config.json").read_text())["app"]["mqtt"] == before["app"]["mqtt"]
    assert "Restart requested" in gateway.log()


@pytest.mark.parametrize("params, key", [
    ({"port": 70000}, "app.mqtt.port"),
    ({"port": "x", "password": "never"}, "app.mqtt.port"),
    ({"enabled": "yes"}, "app.mqtt.enabled"),
    ({"host": 5, "keyFile": "a2V5"}, "app.mqtt.host"),
])
def test_set_mqtt_config_refuses_a_value_the_next_start_would_not_take(gateway, params, key):
    """Answered with the settings check's error; nothing is written and the gateway goes on."""
    configure(gateway, host="127.0.0.1")
    gateway.start("--simulate", "742:12345")
    config_before = (gateway.dir / "config.json").read_bytes()
    reply = api(gateway, {"Request": "setMqttConfig", "Params": params})
    assert reply["Status"] == "error" and reply["StatusMessage"] == "Invalid configuration: " + key
    assert (gateway.dir / "config.json").read_bytes() == config_before
    assert not (gateway.dir / "mqttp").exists() and not (gateway.dir / "mqttkeyfile").exists()
    assert api(gateway, {"Request": "getMqttConfig"})["Response"]["host"] == "127.0.0.1"
    time.sleep(2.5)
    assert gateway.proc.poll() is None  # no restart
    assert "Restart requested" not in gateway.log()


def make_ca(folder):
    """A test CA and a broker certificate for localhost signed by it."""
    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=folder)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
        "-out", "server.csr")
    (folder / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "san.ext", "-out", "server.crt")
    return {"ca": folder / "ca.crt", "cert": folder / "server.crt", "key": folder / "server.key"}


def connection_failure(gateway):
    """The first line that logs a failed connection to the broker."""
    gateway.wait_for_log("Connection failed with result code", name="error.log")
    return next(l for l in gateway.log("error.log").splitlines() if "Connection failed with result code" in l)


@pytest.mark.parametrize("fault", ["other-ca", "other-ca-tls1.3", "no-client-certificate"])
def test_tls_failures_are_logged_with_their_cause(gateway, broker, tmp_path, fault):
    tls = make_ca(tmp_path)
    other = tmp_path / "other"
    other.mkdir()
    if fault.startswith("other-ca"):
        if fault.endswith("tls1.3"):
            tls["version"] = "tlsv1.3"
        mq = broker(tls)
        gateway.write("mqttca_cert", make_ca(other)["ca"].read_text())
        cause = "certificate verify failed"
    else:
        mq = broker(dict(tls, require_certificate=True))
        gateway.write("mqttca_cert", tls["ca"].read_text())
        cause = "alert"
    configure(gateway, host="localhost", port=mq.port, ssl=True)
    gateway.start("--simulate", "742:12345")
    line = connection_failure(gateway)
    assert cause in line, line
    time.sleep(6)
    assert "MQTT connection timeout" not in gateway.log("error.log")


# The broker's lowest TLS version: the client takes 1.3 as well as 1.2.
@pytest.mark.parametrize("version", ["tlsv1.2", "tlsv1.3"])
def test_topic_over_tls_with_a_test_ca(gateway, broker, tmp_path, version):
    tls = dict(make_ca(tmp_path), version=version)
    mq = broker(tls)
    configure(gateway, host="localhost", port=mq.port, ssl=True)
    gateway.write("mqttca_cert", tls["ca"].read_text())
    publishes_stored_topic(gateway, mq, "secure")


def test_tls_1_1_is_refused(gateway, tmp_path):
    tls = make_ca(tmp_path)
    port = free_port()
    old = subprocess.Popen(["openssl", "s_server", "-quiet", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0",
                            "-cert", str(tls["cert"]), "-key", str(tls["key"]), "-accept", f"127.0.0.1:{port}"],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        configure(gateway, host="localhost", port=port, ssl=True)
        gateway.write("mqttca_cert", tls["ca"].read_text())
        gateway.start("--simulate", "742:12345")
        line = connection_failure(gateway)
        assert line.endswith("-1: Failure: tlsv1 alert protocol version"), line
    finally:
        old.kill()
        old.wait()


def test_set_mqtt_config_failing_part_way_keeps_what_came_before(gateway):
    """The password and the files are written in their order, each file
    decoded right before it is written: a "certFile" that is no Base64 leaves
    the password and the CA file replaced and everything after it as it was."""
    configure(gateway, host="127.0.0.1")
    gateway.write("mqttcertfile", "old certificate")
    gateway.write("mqttkeyfile", "old key")
    gateway.start("--simulate", "742:12345")
    config_before = (gateway.dir / "config.json").read_bytes()
    ca = b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
    import base64
    reply = api(gateway, {"Request": "setMqttConfig", "Params": {
        "password": "secret", "caCert": base64.b64encode(ca).decode(), "certFile": "QUJDRA",  # last group incomplete
        "keyFile": base64.b64encode(b"new key").decode(), "host": "127.0.0.2"}})
    assert reply["Status"] == "error"
    assert reply["StatusMessage"] == "An unhandled error occurred during execution. Please try again!"
    assert (gateway.dir / "mqttp").read_bytes() == b"secret"
    assert (gateway.dir / "mqttca_cert").read_bytes() == ca
    assert (gateway.dir / "mqttcertfile").read_bytes() == b"old certificate"
    assert (gateway.dir / "mqttkeyfile").read_bytes() == b"old key"
    assert (gateway.dir / "config.json").read_bytes() == config_before
    assert api(gateway, {"Request": "getMqttConfig"})["Response"]["host"] == "127.0.0.1"
    time.sleep(2.5)
    assert gateway.proc.poll() is None  # no restart
