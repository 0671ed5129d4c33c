#!/usr/bin/env python3
"""vexan-gateway's MQTT face end to end: a real mosquitto broker on a free
loopback port with a configuration of its own, stand-in devices, and
mosquitto_sub/mosquitto_pub as the other clients. One case per call:

    mqtt_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

Everything runs on 127.0.0.1 and every wait is bounded in time.
"""

import json
import math
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import Device, Fail, Gateway, Skip, check, level_db, note, run_cases, toml_value  # noqa: E402

AVAIL = "vexan/gateway/{}/availability"


def wait_for(what, timeout, fn, step=0.05):
    """fn's first true value within timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        check(time.monotonic() < end, f"after {timeout} s still waiting for {what}")
        time.sleep(step)


def suite_user():
    """The name of the user running the suite, or its uid where the system names none (mosquitto reads the
    setting only when started as root, and root has a name)."""
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


def private_folder(w):
    """The case's folder and the one it is in, entered by their owner only, as a checkout in a home folder."""
    for folder in (w.dir, os.path.dirname(w.dir)):
        os.chmod(folder, 0o700)


class Broker:
    """mosquitto on a loopback port of its own; users: {name: password} turns anonymous access off."""

    def __init__(self, work, name="broker", users=None, start=True, tls=False):
        for prog in ("mosquitto", "mosquitto_sub", "mosquitto_pub", "mosquitto_passwd"):
            if not shutil.which(prog) and not os.path.exists(f"/usr/sbin/{prog}"):
                raise Skip(f"{prog} is not installed (Debian mosquitto, mosquitto-clients)")
        self.work, self.name = work, name
        self.held = None
        self.port = self.hold_port(0)
        self.conf = work.path(f"{name}.conf")
        self.err = work.path(f"{name}.err")
        # Started as root, mosquitto drops to its own user unless told otherwise, and that user may not enter
        # a private folder the case runs in: it runs as the suite does (as any other user, it ignores this).
        lines = [f"listener {self.port} 127.0.0.1", f"user {suite_user()}", "persistence false", "log_dest stderr",
                 "log_type error", "log_type warning"]
        self.ca_file = None
        if tls:
            # One self-signed certificate for 127.0.0.1, the broker's and the clients' CA alike.
            self.ca_file, key = work.path(f"{name}-cert.pem"), work.path(f"{name}-key.pem")
            work.run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", self.ca_file,
                     "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
            os.chmod(key, 0o600)  # as a key is kept: the broker reads it as the user it runs as
            lines += [f"cafile {self.ca_file}", f"certfile {self.ca_file}", f"keyfile {key}"]
        if users:
            pw_file = work.path(f"{name}.passwd")
            for i, (user, password) in enumerate(users.items()):
                work.run("mosquitto_passwd", *(["-c"] if i == 0 else []), "-b", pw_file, user, password)
            lines += ["allow_anonymous false", f"password_file {pw_file}"]
        else:
            lines.append("allow_anonymous true")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.user = None
        if start:
            self.start()

    def hold_port(self, port):
        """Keeps the port bound (not listening) while no broker runs on it: a client's connect is refused as
        by a broker that is down, and no other case's socket can take the port meanwhile (seen under load:
        mosquitto exited 1, its port taken in the seconds a case keeps it down)."""
        self.held = socket.socket()
        self.held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.held.bind(("127.0.0.1", port))
        return self.held.getsockname()[1]

    def start(self):
        if self.held:
            self.held.close()
            self.held = None
        exe = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.proc = self.work.spawn([exe, "-c", self.conf], stdout=subprocess.DEVNULL, stderr=open(self.err, "ab"))

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                check(self.proc.poll() is None, f"mosquitto exited {self.proc.returncode}")
                return False
        wait_for(f"mosquitto on port {self.port}", 10, up)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.hold_port(self.port)

    def client_args(self):
        args = ["-h", "127.0.0.1", "-p", str(self.port)] + (["--cafile", self.ca_file] if self.ca_file else [])
        return args + (["-u", self.user[0], "-P", self.user[1]] if self.user else [])

    def pub(self, topic, payload, retain=False, qos=1):
        self.work.run("mosquitto_pub", *self.client_args(), "-t", topic, "-q", qos, *(["-r"] if retain else []),
                      "-m", payload, timeout=10)

    def retained(self, topic="#"):
        """{topic: payload} of every retained message under topic, as a new subscriber gets them."""
        p = subprocess.run(["mosquitto_sub", *self.client_args(), "-t", topic, "--retained-only", "-W", "1",
                            "-F", "%t %p"], capture_output=True, timeout=15)
        check(p.returncode in (0, 27), f"mosquitto_sub exited {p.returncode}: {p.stderr.decode()}")
        out = {}
        for line in p.stdout.decode().splitlines():
            t, _, payload = line.partition(" ")
            out[t] = payload
        return out

    def watch(self, *topics):
        return Watch(self, topics)


class Watch:
    """A mosquitto_sub that keeps every message of its topics (retained flag, topic, payload) from when it is
    known to be subscribed: a probe message of its own has come back."""
    count = 0

    def __init__(self, broker, topics):
        Watch.count += 1
        probe = f"test/probe/{os.getpid()}/{Watch.count}"
        self.file = broker.work.path(f"watch{Watch.count}.out")
        args = [a for t in (*topics, probe) for a in ("-t", t)]
        self.proc = broker.work.spawn(["mosquitto_sub", *broker.client_args(), "-q", "1", *args, "-F", "%r %t %p"],
                                      stdout=open(self.file, "wb"), stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while not any(t == probe for _, t, _ in self.messages()):
            check(time.monotonic() < end, f"mosquitto_sub on {topics} not subscribed after 10 s")
            broker.pub(probe, "probe", qos=0)
            time.sleep(0.1)

    def messages(self):
        with open(self.file, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
        out = []
        for line in lines:
            r, _, rest = line.partition(" ")
            t, _, p = rest.partition(" ")
            out.append((r == "1", t, p))
        return out

    def on(self, topic, live=False):
        """Payloads on topic; live: only those published after the subscription (not its retained copy)."""
        return [p for r, t, p in self.messages() if t == topic and not (live and r)]

    def wait(self, topic, what, timeout=20, pred=lambda p: True, live=False):
        """The first payload on topic for which pred holds; skipped when the gateway cannot say."""
        def find():
            skip_if_unavailable(self)
            for p in self.on(topic, live):
                if pred(p):
                    return p
            return None
        return wait_for(f"{what} on {topic}", timeout, find)


def skip_if_unavailable(watch):
    """A gateway that cannot say tells so on its error topic: that is a failure here, said at once."""
    for _, t, p in watch.messages():
        if t.startswith("vexan/gateway/") and t.endswith("/error"):
            err = json.loads(p)
            if err["topic"].endswith("/say") and "not available" in err["error"]:
                raise Fail(f"this gateway cannot say: {p}")


def mqtt_gateway(w, devices, broker, gateway_id, name=None, start=True, password=None, **mqtt):
    """A gateway whose configuration has an [mqtt] table for broker; password: written to its password_file."""
    gw = Gateway(w, devices, name=name or gateway_id, start=False)
    mqtt.setdefault("url", f"{'mqtts' if broker.ca_file else 'mqtt'}://127.0.0.1:{broker.port}")
    if broker.ca_file:
        mqtt.setdefault("ca_file", broker.ca_file)
    mqtt.setdefault("gateway_id", gateway_id)
    if password is not None:
        pw_file = w.path(f"{gateway_id}.mqttpass")
        with open(os.open(pw_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(password + "\n")
        mqtt["password_file"] = pw_file
    with open(gw.config_file, "a") as f:
        f.write("\n[mqtt]\n" + "".join(f"{k} = {toml_value(v)}\n" for k, v in mqtt.items()))
    if start:
        gw.start()
    return gw


def wait_online(broker, gateway_id, timeout=15):
    wait_for(f"{gateway_id} online", timeout,
             lambda: broker.retained(AVAIL.format(gateway_id)).get(AVAIL.format(gateway_id)) == "online", step=0.2)


def discovery(broker):
    """{topic: config} of the retained discovery messages."""
    return {t: json.loads(p) for t, p in broker.retained("homeassistant/#").items() if p}


def entities(configs, component, key, value):
    return [c for t, c in configs.items() if t.split("/")[1] == component and c.get(key) == value]


def result_json(payload):
    return json.loads(payload)


def played_frames(dev):
    dev.wait_connections(1, timeout=10)
    return len(dev.frames())


# ---- cases ----------------------------------------------------------------------------------------------------


def case_discovery(w):
    """The fields Home Assistant needs for each component, for each device and group; ids stable across a
    restart; a device taken out of the configuration has its discovery cleared at the next start; Home
    Assistant's "online" brings the discovery again."""
    broker = Broker(w)
    cam1, cam2 = Device(w, "cam1"), Device(w, "cam.2")
    configs_by_run = []
    for run, devs in enumerate(([cam1, cam2], [cam1])):
        gw = mqtt_gateway(w, [d.config(groups=["yard"]) for d in devs], broker, "gw1", name=f"gw1_{run}")
        wait_online(broker, "gw1")
        want = [("device", d.name) for d in devs] + [("group", "yard")]
        avail = AVAIL.format("gw1")

        def complete():
            c = discovery(broker)
            return c if all(entities(c, "notify", "command_topic", f"vexan/{k}/{n}/say") for k, n in want) else None
        configs = wait_for("every notify entity", 10, complete, step=0.2)
        rows = gw.devices()
        for kind, n in want:
            say = entities(configs, "notify", "command_topic", f"vexan/{kind}/{n}/say")
            stop = entities(configs, "button", "command_topic", f"vexan/{kind}/{n}/stop")
            check(len(say) == 1 and len(stop) == 1, f"{kind} {n}: notify {say}, button {stop}")
            device_entry = say[0]["device"]
            # The sensor: the volume's number and the mute's switch read the same state topic, and command.
            sensors = [c for c in configs.values() if c.get("device", {}).get("identifiers") ==
                       device_entry["identifiers"] and "state_topic" in c and "command_topic" not in c]
            check(len(sensors) == 1, f"{kind} {n}: sensors {sensors}")
            sensor = sensors[0]
            for c in (say[0], stop[0], sensor):
                check(c.get("unique_id") and c.get("availability_topic") == avail and c.get("origin", {}).get("name")
                      and c["device"] == device_entry, f"{kind} {n}: entity {c}")
            check(device_entry.get("name") == n and device_entry.get("identifiers") and
                  device_entry.get("via_device") == "vexan_gw1" and device_entry.get("sw_version") and
                  device_entry.get("model"), f"{kind} {n}: device entry {device_entry}")
            check(stop[0].get("payload_press") and sensor.get("json_attributes_topic") == sensor["state_topic"] and
                  "value_json.state" in sensor.get("value_template", ""), f"{kind} {n}: {stop[0]} {sensor}")
            state = json.loads(broker.retained(sensor["state_topic"])[sensor["state_topic"]])
            if kind == "device":
                check(set(state) == set(rows[n]) and state["name"] == n, f"{n}: state {state}, row {rows[n]}")
            else:
                check(state["state"] and [r["name"] for r in state["devices"]] == [d.name for d in devs],
                      f"group state {state}")
        gateway_entries = [c for c in configs.values() if c["device"].get("identifiers") == ["vexan_gw1"]]
        check(gateway_entries and gateway_entries[0]["state_topic"] == avail, f"gateway entry {gateway_entries}")
        ids = [c["unique_id"] for c in configs.values()]
        check(len(ids) == len(set(ids)), f"unique ids repeat: {ids}")
        configs_by_run.append(configs)
        if run == 0:
            # Home Assistant restarted: it says online, and the discovery comes again.
            watch = broker.watch("homeassistant/notify/#")
            broker.pub("homeassistant/status", "online")
            watch.wait(next(t for t in configs if t.startswith("homeassistant/notify/")), "discovery again", 10,
                       live=True)
        rc, _ = gw.stop()
        check(rc == 0, f"gateway exited {rc}")
    first, second = configs_by_run
    kept = {t: c["unique_id"] for t, c in first.items() if "cam.2" not in json.dumps(c)}
    check({t: c["unique_id"] for t, c in second.items()} == kept,
          f"after taking cam.2 out: {sorted(second)} with ids, expected {sorted(kept)}")


def case_say(w):
    """Text on the notify entity's command topic is spoken on the device; its result comes on the result
    topic; stop ends a long say, which then ends as stopped."""
    broker = Broker(w)
    dev = Device(w, "cam1")
    mqtt_gateway(w, [dev.config()], broker, "gw1")
    wait_online(broker, "gw1")
    command = wait_for("the notify entity", 10, lambda: [c["command_topic"] for c in discovery(broker).values()
                                                          if c.get("command_topic", "").endswith("/say")], step=0.2)
    watch = broker.watch("vexan/device/cam1/result", "vexan/gateway/gw1/error")
    broker.pub(command[0], "The gate is open.")
    res = result_json(watch.wait("vexan/device/cam1/result", "the say's result"))
    check(res["state"] == "done" and res["results"][0]["frames"] > 10, f"result {res}")
    check(played_frames(dev) == res["results"][0]["frames"], "the device did not get the say's frames")
    check(not watch.on("vexan/gateway/gw1/error"), f"errors: {watch.on('vexan/gateway/gw1/error')}")

    broker.pub("vexan/device/cam1/say", json.dumps({"text": "This announcement is long enough to be stopped. " * 6,
                                                    "chime": False}))
    wait_for("cam1 playing", 15, lambda: json.loads(broker.retained("vexan/device/cam1/state")
                                                    ["vexan/device/cam1/state"])["state"] == "playing", step=0.1)
    broker.pub("vexan/device/cam1/stop", "")
    res = result_json(watch.wait("vexan/device/cam1/result", "the stopped say", 10,
                                 lambda p: json.loads(p)["state"] != "done"))
    check(res["state"] == "stopped", f"result after stop {res}")


def case_group_two_gateways(w):
    """One say on a group's topic plays on its members on two gateways; another group stays on its gateway."""
    broker = Broker(w)
    cam1, cam2, cam3 = Device(w, "cam1"), Device(w, "cam2"), Device(w, "cam3")
    mqtt_gateway(w, [cam1.config(groups=["yard"]), cam2.config(groups=["lobby"])], broker, "gw1")
    mqtt_gateway(w, [cam3.config(groups=["yard"])], broker, "gw2")
    wait_online(broker, "gw1")
    wait_online(broker, "gw2")
    watch = broker.watch("vexan/device/+/result", "vexan/gateway/+/error")
    broker.pub("vexan/group/yard/say", "Everyone in the yard.")
    for d in (cam1, cam3):
        res = result_json(watch.wait(f"vexan/device/{d.name}/result", f"{d.name}'s result"))
        check(res["state"] == "done", f"{d.name}: {res}")
        check(played_frames(d) == res["results"][0]["frames"] > 0, f"{d.name} got no frames")
    broker.pub("vexan/group/lobby/say", "Lobby only.")
    watch.wait("vexan/device/cam2/result", "cam2's result")
    time.sleep(0.5)
    check(len(watch.on("vexan/device/cam1/result")) == 1 and len(watch.on("vexan/device/cam3/result")) == 1,
          "the lobby's say reached the yard")


def case_errors(w):
    """Commands that cannot be carried out: each on the error topic with its topic, nothing played, the gateway
    serving; a retained command found at connect is not carried out; a flood of commands to one device fills
    its queue and is told so."""
    broker = Broker(w)
    dev = Device(w, "cam1")
    gw = mqtt_gateway(w, [dev.config()], broker, "gw1", start=False)
    with open(gw.config_file) as f:
        text = f.read()
    with open(gw.config_file, "w") as f:
        f.write(text.replace("[gateway]\n", "[gateway]\nmax_queue = 1\n", 1))
    watch = broker.watch("vexan/gateway/gw1/error", "vexan/device/cam1/result")
    broker.pub("vexan/device/cam1/say", "Retained.", retain=True)  # would play at every connect
    gw.start()
    wait_online(broker, "gw1")
    bad = [  # topic, payload, the error line
        ("vexan/device/cam1/play", "{not json", 'play takes JSON {"url": "..."}'),
        ("vexan/device/cam1/play", json.dumps({"url": "http://127.0.0.1:1/a.wav"}),  # not in fetch_allow
         "playing from a URL is off: fetch_allow lists no URL prefix"),
        ("vexan/device/cam1/play", json.dumps({"url": "http://127.0.0.1:1/c/..%2Fa.wav"}),  # an escaped '/'
         "the URL's path holds an escaped '/', '\\' or NUL (%2F, %5C, %00)"),
        ("vexan/device/cam1/say", json.dumps({"text": "hi", "voice": "no-such-voice"}), "unknown voice: no-such-voice"),
        ("vexan/device/cam1/say", json.dumps({"text": ""}), "the text is empty"),
        ("vexan/device/cam1/say", "x" * (70 * 1024), "the payload is over 64 KiB"),
        # A plain sentence that starts with a brace: the advice is MQTT's (no Content-Type there).
        ("vexan/device/cam1/say", "{Front door} is open",
         'the payload starts with { but is not JSON; to say a text that starts with {, send it as {"text": "..."}'),
    ]
    for topic, payload, _ in bad:
        broker.pub(topic, payload)
    want = [("vexan/device/cam1/say", "", "a retained command is not carried out; publish it unretained")] + bad
    errors = wait_for(f"{len(want)} errors", 10, lambda: (lambda e: e if len(e) >= len(want) else None)(
        [json.loads(p) for p in watch.on("vexan/gateway/gw1/error")]))
    broker.pub("vexan/device/cam1/say", "", retain=True)  # the retained one goes
    for (topic, _, line), err in zip(want, errors):
        check(err["topic"] == topic and err["error"] == line, f"error {err} for {topic}, expected {line!r}")
    note("errors: " + " | ".join(e["error"] for e in errors))
    check(gw.get("/healthz").status == 200 and gw.devices()["cam1"]["job"] is None, "the gateway after bad commands")
    check(not dev.connection_frame_counts() and not watch.on("vexan/device/cam1/result"),
          "a bad command played something")

    for i in range(8):
        broker.pub("vexan/device/cam1/say", f"Announcement number {i}.")
    def full():
        skip_if_unavailable(watch)
        return any("queue" in json.loads(p)["error"] for p in watch.on("vexan/gateway/gw1/error")[len(want):])
    wait_for("a full queue on the error topic", 20, full)


def case_volume(w):
    """Home Assistant's number and switch per device and group; 50 on the volume topic shows on the state
    topic and plays 6 dB down; the group's mute shows on its state; a volume out of range is told on the
    error topic and changes nothing."""
    broker = Broker(w)
    dev = Device(w, "cam1")
    gw = mqtt_gateway(w, [dev.config(groups=["yard"])], broker, "gw1")
    wait_online(broker, "gw1")
    want = {("number", "vexan/device/cam1/volume"), ("switch", "vexan/device/cam1/mute"),
            ("number", "vexan/group/yard/volume"), ("switch", "vexan/group/yard/mute")}

    def all_there():
        c = discovery(broker)
        return c if all(entities(c, kind, "command_topic", topic) for kind, topic in want) else None
    configs = wait_for("the number and switch entities", 10, all_there, step=0.2)
    number = entities(configs, "number", "command_topic", "vexan/device/cam1/volume")[0]
    check((number["min"], number["max"], number["step"], number["state_topic"]) == (0, 100, 1, "vexan/device/cam1/state"),
          f"the volume entity: {number}")
    state, group_state, error = "vexan/device/cam1/state", "vexan/gateway/gw1/group/yard/state", "vexan/gateway/gw1/error"
    watch = broker.watch(state, group_state, error)
    broker.pub("vexan/device/cam1/volume", "50")
    watch.wait(state, "volume 50", 10, lambda p: json.loads(p)["volume"] == 50)
    broker.pub("vexan/device/cam1/volume", "150")
    err = json.loads(watch.wait(error, "the refused volume", 10))
    check(err["topic"] == "vexan/device/cam1/volume" and "0 to 100" in err["error"], f"error {err}")
    check(gw.devices()["cam1"]["volume"] == 50, "a refused volume changed the device's")
    broker.pub("vexan/group/yard/mute", "ON")
    watch.wait(group_state, "the group muted", 10, lambda p: json.loads(p)["muted"] is True)
    broker.pub("vexan/group/yard/mute", "OFF")
    watch.wait(group_state, "the group unmuted", 10, lambda p: json.loads(p)["muted"] is False)

    clip = w.path("tone.wav")
    w.run("sox", "-n", "-r", "8000", "-c", "1", "-b", "16", clip, "synth", "1.5", "sine", "440", "vol", "0.5")
    job = gw.wait_job(gw.play_ok("cam1", clip))
    check(job["state"] == "done" and job.get("volume") == 50, f"the job: {job}")
    dev.wait_connections(1, timeout=10)
    drop = level_db(dev.samples()) - level_db(w.encode(clip)[1])
    check(abs(drop - 20 * math.log10(0.5)) <= 0.5, f"volume 50 over MQTT: {drop:+.2f} dB, expected -6.02 +/- 0.5")
    note(f"volume 50 over MQTT: {drop:+.2f} dB against the tone as it is")


CONNACK_WAIT_S = 10  # kConnackWait in gateway/mqtt/mqttlink.cpp


def case_availability(w):
    """online once connected; offline at a clean stop; a say published while the gateway was away plays when it
    is back (its session persists); offline as the will when the gateway is killed."""
    broker = Broker(w)
    dev = Device(w, "cam1")
    topic = AVAIL.format("gw1")
    gw = mqtt_gateway(w, [dev.config()], broker, "gw1")
    wait_online(broker, "gw1")
    # The stop comes once the connection is older than the link's wait for a CONNACK (10 s), which must not
    # then be taken for a broker that never answered: a time to let pass, not an event, with 1 s over it.
    time.sleep(CONNACK_WAIT_S + 1)
    rc, took = gw.stop()
    check(rc == 0 and took < 3, f"gateway exited {rc} after {took:.1f} s")
    check(broker.retained(topic).get(topic) == "offline", f"after SIGTERM: {broker.retained(topic)}")
    # A planned stop: the link's end is no error and no reconnect.
    mqtt_lines = [x for x in gw.log().splitlines() if "mqtt:" in x]
    check(mqtt_lines and all(re.search(r"mqtt: connected to \S+ as vexan-gw1$", x) for x in mqtt_lines),
          f"the log's mqtt lines at a clean stop: {mqtt_lines}")
    watch = broker.watch("vexan/device/cam1/result", "vexan/gateway/+/error")
    broker.pub("vexan/device/cam1/say", "While you were away.")
    gw.start()
    wait_online(broker, "gw1")
    check(result_json(watch.wait("vexan/device/cam1/result", "the held say's result"))["state"] == "done",
          "the say held by the broker")
    check(played_frames(dev) > 0, "the held say did not play")
    gw.proc.kill()
    gw.proc.wait(timeout=5)
    wait_for("the will", 5, lambda: broker.retained(topic).get(topic) == "offline", step=0.1)


def case_reload(w):
    """A reload that takes a device out and puts another in: the one taken out has its discovery cleared, the
    new one appears and takes commands, with no restart."""
    broker = Broker(w)
    cam1, cam2, cam3 = Device(w, "cam1"), Device(w, "cam2"), Device(w, "cam3")
    gw = mqtt_gateway(w, [cam1.config(), cam2.config()], broker, "gw1")
    wait_online(broker, "gw1")

    def says(configs):
        return {c["command_topic"] for c in configs.values() if c.get("command_topic", "").endswith("/say")}
    wait_for("cam2's notify entity", 10, lambda: "vexan/device/cam2/say" in says(discovery(broker)), step=0.2)
    mqtt_gateway(w, [cam1.config(), cam3.config()], broker, "gw1", start=False)  # over the same file
    gw.proc.send_signal(signal.SIGHUP)

    def settled():
        topics = says(discovery(broker))
        return topics if "vexan/device/cam3/say" in topics and "vexan/device/cam2/say" not in topics else None
    wait_for("cam3 in the discovery and cam2 out of it", 10, settled, step=0.2)
    stale = [t for t, c in discovery(broker).items() if "cam2" in json.dumps(c)]
    check(not stale, f"cam2's discovery left after the reload: {stale}")
    watch = broker.watch("vexan/device/cam3/result")
    broker.pub("vexan/device/cam3/say", "Added by a reload.")
    res = result_json(watch.wait("vexan/device/cam3/result", "the say's result on cam3"))
    check(res["state"] == "done" and played_frames(cam3) == res["results"][0]["frames"], f"cam3's result {res}")
    note("after the reload cam2's discovery is cleared, cam3's is there and cam3 speaks a say")


def case_broker_down(w):
    """No broker at start: HTTP serves, one log line for it; once the broker is up the gateway comes online."""
    broker = Broker(w, start=False)
    dev = Device(w, "cam1")
    gw = mqtt_gateway(w, [dev.config()], broker, "gw1")
    check(gw.get("/healthz").status == 200, "HTTP without a broker")
    time.sleep(4)  # several attempts
    lines = [line for line in gw.log().splitlines() if "mqtt:" in line]
    check(len(lines) == 1 and "cannot reach" in lines[0], f"log while the broker is down: {lines}")
    broker.start()
    wait_online(broker, "gw1", timeout=15)
    check(sum("connected to" in line for line in gw.log().splitlines()) == 1, gw.log()[-1000:])


def case_broker_restart(w):
    """The broker restarted (and with no memory of its own): availability, discovery and state are back within
    10 s, and a command published then plays."""
    broker = Broker(w)
    dev = Device(w, "cam1")
    mqtt_gateway(w, [dev.config()], broker, "gw1")
    wait_online(broker, "gw1")
    broker.stop()
    time.sleep(1)
    broker.start()
    t0 = time.monotonic()

    def back():
        r = broker.retained()
        return (r.get(AVAIL.format("gw1")) == "online" and "vexan/device/cam1/state" in r and
                any(t.startswith("homeassistant/notify/") for t in r))
    wait_for("availability, state and discovery after the restart", 10, back, step=0.2)
    note(f"back {time.monotonic() - t0:.1f} s after the broker")
    watch = broker.watch("vexan/device/cam1/result", "vexan/gateway/+/error")
    broker.pub("vexan/device/cam1/say", "After the restart.")
    check(result_json(watch.wait("vexan/device/cam1/result", "the result"))["state"] == "done", "say after restart")
    check(played_frames(dev) > 0, "nothing played after the restart")


def case_login_refused(w):
    """A broker that refuses the login: one log line with the reason, never the password; HTTP serves. The
    right password connects. From a private folder, so the broker must read its password file there."""
    private_folder(w)
    broker = Broker(w, users={"gw": "right-password-1"})
    dev = Device(w, "cam1")
    gw = mqtt_gateway(w, [dev.config()], broker, "gw1", username="gw", password="wrong-password-2")
    time.sleep(4)
    lines = [line for line in gw.log().splitlines() if "mqtt:" in line]
    check(len(lines) == 1 and "refused" in lines[0] and "wrong-password-2" not in gw.log(), f"log: {lines}")
    check(gw.get("/healthz").status == 200, "HTTP with the login refused")
    mqtt_gateway(w, [Device(w, "cam2").config()], broker, "gw2", username="gw", password="right-password-1")
    broker.user = ("gw", "right-password-1")
    wait_online(broker, "gw2")


def case_tls(w):
    """mqtts:// with the broker's CA in ca_file: the gateway comes online and a say plays. From a private
    folder, with the broker's key readable by its owner only."""
    private_folder(w)
    broker = Broker(w, tls=True)
    dev = Device(w, "cam1")
    mqtt_gateway(w, [dev.config()], broker, "gw1")
    wait_online(broker, "gw1")
    watch = broker.watch("vexan/device/cam1/result", "vexan/gateway/+/error")
    broker.pub("vexan/device/cam1/say", "Over TLS.")
    check(result_json(watch.wait("vexan/device/cam1/result", "the result"))["state"] == "done", "say over TLS")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    try:
        sys.exit(run_cases(CASES, sys.argv))
    except Fail as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
