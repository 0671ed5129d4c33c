#!/usr/bin/env python3
"""vexan-gateway's UPnP face end to end, inside a private network namespace
(tests/support/netns.py): the gateway serves its renderers on vx0
(10.200.0.1), stand-in devices stay on 127.0.0.1, and the control point is
one no one here wrote: npm's node-ssdp and upnp-mediarenderer-client
(tests/upnp, driven through tests/upnp/controlpoint.js). One case per call:

    upnp_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

Every wait is bounded in time; nothing leaves the namespace.
"""

import functools
import http.client
import http.server
import json
import math
import os
import queue
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import netns  # noqa: E402
from gwfixture import Device, Fail, Gateway, Skip, check, level_db, note, run_cases, toml_value  # noqa: E402

UPNP_DIR = os.path.join(HERE, "..", "upnp")
GW_ADDRESS = netns.VETH_ADDRESS
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
RCS = "urn:schemas-upnp-org:service:RenderingControl:1"
CMS = "urn:schemas-upnp-org:service:ConnectionManager:1"
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
CP_ANSWER_S = 10  # a control point's answer that waits for no audio
# node-ssdp asks with MX 3: answers come within 3 s, and 2 s more covers two loaded cores.
SEARCH_MS = 5000
# An M-SEARCH of our own with MX 1: every answer within 1 s, 1 s more for the load; a renderer that took
# node-ssdp's 3 s for it would answer some later.
MX1_LATEST_S = 2.0


class ControlPoint:
    """controlpoint.js: commands in, answers and events (JSON lines) out."""

    def __init__(self, w):
        node = shutil.which("node")
        if not node or not os.path.isdir(os.path.join(UPNP_DIR, "node_modules", "upnp-mediarenderer-client")):
            raise Skip("node or tests/upnp/node_modules missing: run npm ci --no-audit --no-fund in tests/upnp")
        self.err_file = w.path("controlpoint.err")
        self.proc = w.spawn([node, os.path.join(UPNP_DIR, "controlpoint.js")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=open(self.err_file, "wb"), cwd=UPNP_DIR)
        self.lines = queue.Queue()
        self.events = []
        self.history = []  # every TransportState by NOTIFY, in order (the reader thread appends)
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                msg = {"event": "garbage", "line": line.decode(errors="replace")}
            if msg.get("event") == "status" and "TransportState" in msg.get("status", {}):
                self.history.append(msg["status"]["TransportState"])
            self.lines.put(msg)

    def _take(self, deadline, what):
        left = deadline - time.monotonic()
        try:
            return self.lines.get(timeout=max(left, 0.01))
        except queue.Empty:
            raise Fail(f"the control point gave no {what} in time")

    def send(self, op, **kw):
        cmd_id = self.next_id
        self.next_id += 1
        self.proc.stdin.write((json.dumps(dict(kw, op=op, id=cmd_id)) + "\n").encode())
        self.proc.stdin.flush()
        return cmd_id

    def answer(self, cmd_id, timeout=CP_ANSWER_S):
        deadline = time.monotonic() + timeout
        while True:
            msg = self._take(deadline, f"answer to command {cmd_id} within {timeout} s")
            if msg.get("id") == cmd_id:
                return msg
            self.events.append(msg)

    def do(self, op, timeout=CP_ANSWER_S, **kw):
        return self.answer(self.send(op, **kw), timeout)

    def wait_event(self, pred, timeout, what):
        """The first event (kept or new) that pred accepts; the ones before it stay kept."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            for i in range(seen, len(self.events)):
                if pred(self.events[i]):
                    return self.events.pop(i)
            seen = len(self.events)
            msg = self._take(deadline, f"{what} within {timeout} s")
            if "id" not in msg or msg.get("id") is None:
                self.events.append(msg)

    def states(self):
        return list(self.history)

    def wait_states(self, want, timeout, what):
        """Until the states by NOTIFY hold want in order (others between them allowed)."""
        deadline = time.monotonic() + timeout
        while True:
            it = iter(self.history)
            if all(any(s == w for s in it) for w in want):
                return self.states()
            check(time.monotonic() < deadline, f"{what}: states by NOTIFY {self.states()}, expected {want} "
                  f"within {timeout} s")
            time.sleep(0.02)


class MediaServer:
    """The files of the case's folder over HTTP on the gateway's interface address."""

    def __init__(self, w, address=GW_ADDRESS):
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        class Unnamed(http.server.ThreadingHTTPServer):
            def server_bind(self):
                # HTTPServer's own looks its address up in DNS (getfqdn): a resolver this namespace cannot reach.
                socketserver.TCPServer.server_bind(self)
                self.server_name, self.server_port = self.server_address[:2]
        self.server = Unnamed((address, 0), functools.partial(Quiet, directory=w.dir))
        self.address = address
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name):
        return f"http://{self.address}:{self.server.server_address[1]}/{name}"


class UpnpGateway:
    """The gateway with an [upnp] table on vx0, its renderers' UDNs and description URLs from its log."""

    def __init__(self, w, devices, groups=(), upnp=None, **settings):
        self.w = w
        self.gw = Gateway(w, devices, start=False, **settings)
        self.devices, self.groups, self.upnp = devices, groups, dict(upnp or {})
        self.upnp.setdefault("interfaces", ["vx0"])
        self.write_config(devices)
        self.gw.start()
        m = re.search(r"upnp: serving on vx0 \(([\d.]+):(\d+)\)", self.gw.wait_log("upnp: serving on")[0])
        check(m and m.group(1) == GW_ADDRESS, f"the face serves on {m and m.group(1)}, not {GW_ADDRESS}")
        self.port = int(m.group(2))
        self.udns = {}
        for name in [d["name"] for d in devices] + sorted({g for d in devices for g in d.get("groups", [])}):
            line = self.gw.wait_log(f"upnp: renderer {name} ")[0]
            self.udns[name] = re.search(r"(uuid:[0-9a-f-]{36})", line).group(1)

    def write_config(self, devices):
        with open(self.gw.config_file) as f:
            text = f.read().split("\n[[device]]")[0].rstrip("\n")
        lines = [text]
        for d in devices:
            lines += ["", "[[device]]"] + [f"{k} = {toml_value(v)}" for k, v in d.items()]
        for g in self.groups:
            lines += ["", "[[group]]"] + [f"{k} = {toml_value(v)}" for k, v in g.items()]
        lines += ["", "[upnp]"] + [f"{k} = {toml_value(v)}" for k, v in self.upnp.items()]
        with open(self.gw.config_file, "w") as f:
            f.write("\n".join(lines) + "\n")

    def description(self, name):
        return f"http://{GW_ADDRESS}:{self.port}/{self.udns[name][5:]}.xml"

    def control(self, name, service):
        return f"/{self.udns[name][5:]}/{service}/control"

    def event(self, name, service):
        return f"/{self.udns[name][5:]}/{service}/event"


def soap_body(service, action, args):
    inner = "".join(f"<{k}>{v}</{k}>" for k, v in args.items())
    return (f'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{service}">{inner}</u:{action}></s:Body></s:Envelope>')


def http_call(port, method, path, body=b"", headers=None, timeout=CP_ANSWER_S):
    conn = http.client.HTTPConnection(GW_ADDRESS, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode(errors="replace")
    finally:
        conn.close()


def soap(u, name, service, action, args=None, body=None):
    """(HTTP status, UPnP errorCode or None, body) of one action sent as the standard says."""
    short = service.split(":")[-2]
    data = body if body is not None else soap_body(service, action, args or {}).encode()
    status, _, text = http_call(u.port, "POST", u.control(name, short), data, {
        "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{service}#{action}"'})
    m = re.search(r"<errorCode>(\d+)</errorCode>", text)
    return status, int(m.group(1)) if m else None, text


def raw_msearch(st, mx, wait_s):
    """An M-SEARCH from vx1 with its own MX: the answers and when each came."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((netns.VETH_PEER, 0))
        s.sendto((f"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                  f"MX: {mx}\r\nST: {st}\r\n\r\n").encode(), ("239.255.255.250", 1900))
        start = time.monotonic()
        answers = []
        while time.monotonic() - start < wait_s:
            s.settimeout(max(wait_s - (time.monotonic() - start), 0.01))
            try:
                data, _ = s.recvfrom(4096)
            except socket.timeout:
                break
            answers.append((time.monotonic() - start, data.decode(errors="replace")))
        return answers
    finally:
        s.close()


def accept_own_addresses():
    """Both ends of the veth pair are this namespace's own addresses, and Linux drops a packet that comes in
    from one of its own addresses unless told not to: the control point on vx1 and the gateway on vx0 are
    two hosts here."""
    for iface in ("all", "vx0", "vx1"):
        for name, value in (("accept_local", "1"), ("rp_filter", "0")):
            with open(f"/proc/sys/net/ipv4/conf/{iface}/{name}", "w") as f:
                f.write(value)


def usns_of(answers):
    return {a["headers"].get("USN") for a in answers}


def subscribed(cp, url):
    """A control point subscribed to the renderer's AVTransport, its first event (the whole state) in."""
    check(cp.do("subscribe", url=url)["error"] is None, "subscribe failed")
    cp.wait_states(["NO_MEDIA_PRESENT"], CP_ANSWER_S, "the subscription's first event")


def case_discovery(w):
    """Every search target finds what it names, MX is kept, and a clean stop says byebye for each renderer."""
    cam1, cam2 = Device(w, "cam1"), Device(w, "cam2")
    cp = ControlPoint(w)
    check(cp.do("watch", iface="vx1")["error"] is None, "the control point cannot listen for NOTIFY")
    u = UpnpGateway(w, [cam1.config(groups=["yard"]), cam2.config(groups=["yard"])],
                    groups=[{"name": "yard", "display_name": "Yard speakers"}])
    names = ["cam1", "cam2", "yard"]
    every = {u.udns[n] + "::upnp:rootdevice" for n in names}
    alive = cp.wait_event(lambda e: e.get("event") == "alive" and e["headers"].get("USN") in every, 5,
                          "an ssdp:alive at the start")
    check(alive["headers"].get("LOCATION", "").startswith(f"http://{GW_ADDRESS}:{u.port}/"), f"alive {alive}")
    targets = {"ssdp:all": None, "upnp:rootdevice": every, u.udns["cam2"]: {u.udns["cam2"]},
               RENDERER: {u.udns[n] + "::" + RENDERER for n in names}}
    for service in (AVT, RCS, CMS):
        targets[service] = {u.udns[n] + "::" + service for n in names}
    ids = {st: cp.send("search", st=st, iface="vx1", ms=SEARCH_MS) for st in targets}
    quick = raw_msearch(RENDERER, 1, MX1_LATEST_S + 1)
    note(f"MX 1: {len(quick)} answers, the last after {max(t for t, _ in quick) if quick else 0:.2f} s")
    for st, want in targets.items():
        got = usns_of(cp.answer(ids[st], timeout=SEARCH_MS / 1000 + CP_ANSWER_S)["answers"])
        if want is None:  # everything: the roots, the devices, the services of each renderer
            want = every | {u.udns[n] for n in names} | {u.udns[n] + "::" + t for n in names
                                                         for t in (RENDERER, AVT, RCS, CMS)}
        check(got == want, f"M-SEARCH {st}: {sorted(got)}, expected {sorted(want)}")
    late = [t for t, _ in quick if t > MX1_LATEST_S]
    check(len(quick) >= 3 and not late, f"MX 1: {len(quick)} answers, {len(late)} after {MX1_LATEST_S} s")
    # The description names what people see and the gateway that serves it.
    _, _, desc = http_call(u.port, "GET", "/" + u.udns["yard"][5:] + ".xml")
    check("<friendlyName>Yard speakers</friendlyName>" in desc and "<modelName>vexan-gateway</modelName>" in desc,
          f"the group's description: {desc[:400]}")
    status, headers, _ = http_call(u.port, "GET", "/icon.png")
    check(status == 200 and headers.get("Content-Type") == "image/png", f"the icon: {status} {headers}")
    u.gw.proc.send_signal(signal.SIGTERM)
    for n in names:
        cp.wait_event(lambda e: e.get("event") == "byebye" and e["headers"].get("USN") == u.udns[n] + "::upnp:rootdevice",
                      5, f"the byebye of {n}")
    check(u.gw.proc.wait(timeout=10) == 0, "the gateway did not stop cleanly")


def played(w, dev, clip, what):
    dev.wait_connections(1, timeout=10)
    out = w.run("vexan-snr", "--min", "15", clip, dev.wav_file)
    note(f"{what}: SNR against the file: {out.strip()}")


def case_play(w):
    """SetAVTransportURI and Play of a WAV on the client's own host: the device plays it, events follow it."""
    dev = Device(w, "cam1")
    u = UpnpGateway(w, [dev.config()])
    clip = w.synth("clip.wav", 2000, seed=3)
    media = MediaServer(w)
    cp = ControlPoint(w)
    url = u.description("cam1")
    subscribed(cp, url)
    answer = cp.do("load", timeout=30, url=url, media=media.url("clip.wav"), type="audio/wav", title="Doorbell")
    check(answer["error"] is None, f"load and play: {answer['error']}")
    cp.wait_states(["PLAYING"], 10, "PLAYING")
    pos = cp.do("call", url=url, service="AVTransport", action="GetPositionInfo", params={"InstanceID": 0})
    check(pos["error"] is None and pos["result"]["TrackDuration"] == "0:00:02" and
          pos["result"]["TrackURI"] == media.url("clip.wav"), f"GetPositionInfo {pos}")
    media_info = cp.do("call", url=url, service="AVTransport", action="GetMediaInfo", params={"InstanceID": 0})
    check("Doorbell" in (media_info["result"] or {}).get("CurrentURIMetaData", ""), f"GetMediaInfo {media_info}")
    states = cp.wait_states(["NO_MEDIA_PRESENT", "STOPPED", "TRANSITIONING", "PLAYING", "STOPPED"], 10,
                            "the play's states")
    note(f"TransportState by NOTIFY: {states}")
    played(w, dev, clip, "cam1")


def case_stop(w):
    """Stop mid-play: the device stops well before the clip's end and the renderer says STOPPED."""
    dev = Device(w, "cam1")
    u = UpnpGateway(w, [dev.config()])
    w.synth("long.wav", 8000, seed=4)
    media = MediaServer(w)
    cp = ControlPoint(w)
    url = u.description("cam1")
    subscribed(cp, url)
    check(cp.do("load", timeout=30, url=url, media=media.url("long.wav"), type="audio/wav")["error"] is None, "play")
    cp.wait_states(["PLAYING"], 10, "PLAYING")
    stop = cp.do("call", url=url, service="AVTransport", action="Stop", params={"InstanceID": 0})
    check(stop["error"] is None, f"Stop: {stop}")
    cp.wait_states(["PLAYING", "STOPPED"], 5, "STOPPED after Stop")
    dev.wait_connections(1, timeout=10)
    frames = dev.connection_frame_counts()[0]
    check(0 < frames < 150, f"the device got {frames} frames of an 8 s clip's 200")


def case_group(w):
    """The group's renderer plays on every member."""
    cam1, cam2 = Device(w, "cam1"), Device(w, "cam2")
    u = UpnpGateway(w, [cam1.config(groups=["yard"]), cam2.config(groups=["yard"])])
    clip = w.synth("clip.wav", 2000, seed=5)
    media = MediaServer(w)
    cp = ControlPoint(w)
    url = u.description("yard")
    subscribed(cp, url)
    check(cp.do("load", timeout=30, url=url, media=media.url("clip.wav"), type="audio/wav")["error"] is None, "play")
    cp.wait_states(["PLAYING", "STOPPED"], 15, "the group's play")
    played(w, cam1, clip, "cam1")
    played(w, cam2, clip, "cam2")


def case_refused(w):
    """A URI on another host is refused with 716, one that fails to fetch too; a client outside clients gets 403."""
    dev = Device(w, "cam1")
    u = UpnpGateway(w, [dev.config()])
    w.synth("clip.wav", 500, seed=6)
    elsewhere = MediaServer(w, address="127.0.0.1")
    status, code, _ = soap(u, "cam1", AVT, "SetAVTransportURI",
                           {"InstanceID": 0, "CurrentURI": elsewhere.url("clip.wav"), "CurrentURIMetaData": ""})
    check((status, code) == (500, 716), f"a URI on another host: {status} {code}")
    u.gw.wait_log("neither on the asking client's host nor under fetch_allow")
    here = MediaServer(w)
    status, code, _ = soap(u, "cam1", AVT, "SetAVTransportURI",
                           {"InstanceID": 0, "CurrentURI": here.url("missing.wav"), "CurrentURIMetaData": ""})
    check((status, code) == (200, None), f"a URI on the client's own host: {status} {code}")
    status, code, _ = soap(u, "cam1", AVT, "Play", {"InstanceID": 0, "Speed": 1})
    check((status, code) == (500, 716), f"Play of a URI that does not fetch: {status} {code}")
    status, _, text = soap(u, "cam1", AVT, "GetTransportInfo", {"InstanceID": 0})
    check(status == 200 and "<CurrentTransportState>STOPPED<" in text and "ERROR_OCCURRED" in text,
          f"after the failed play: {text}")
    u.gw.proc.send_signal(signal.SIGTERM)
    u.gw.proc.wait(timeout=10)
    # Only 10.200.0.2 may come in; this test's connections leave from 10.200.0.1.
    w2 = UpnpGateway(w, [dev.config()], upnp={"clients": [netns.VETH_PEER]}, name="gateway2")
    for path in ("/" + w2.udns["cam1"][5:] + ".xml", w2.control("cam1", "AVTransport")):
        status, _, _ = http_call(w2.port, "GET" if path.endswith(".xml") else "POST", path, b"x" * 10,
                                 {"SOAPACTION": f'"{AVT}#GetTransportInfo"'})
        check(status == 403, f"{path} for a client outside clients: {status}")
    w2.gw.wait_log("not among [upnp] clients", count=2)


# (what, service, action, args or raw body, HTTP status, UPnP error code)
MALFORMED = [
    ("an unknown action", AVT, "Rewind", {"InstanceID": 0}, 500, 401),
    ("no InstanceID", AVT, "GetTransportInfo", {}, 500, 402),
    ("an InstanceID that is not a number", AVT, "GetTransportInfo", {"InstanceID": "x1"}, 500, 402),
    ("another instance", AVT, "GetTransportInfo", {"InstanceID": 7}, 500, 718),
    ("Play with no URI", AVT, "Play", {"InstanceID": 0, "Speed": 1}, 500, 701),
    ("Play at another speed", AVT, "Play", {"InstanceID": 0, "Speed": 2}, 500, 601),
    ("metadata that is not DIDL-Lite", AVT, "SetAVTransportURI",
     {"InstanceID": 0, "CurrentURI": "http://10.200.0.1:1/a.wav", "CurrentURIMetaData": "&lt;DIDL-Lite"}, 500, 402),
    ("a URI that is no URL", AVT, "SetAVTransportURI",
     {"InstanceID": 0, "CurrentURI": "file:///etc/passwd", "CurrentURIMetaData": ""}, 500, 716),
    ("a preset there is not", RCS, "SelectPreset", {"InstanceID": 0, "PresetName": "Loud"}, 500, 402),
    ("another connection", CMS, "GetCurrentConnectionInfo", {"ConnectionID": 3}, 500, 706),
    ("a channel other than Master", RCS, "SetVolume", {"InstanceID": 0, "Channel": "LF", "DesiredVolume": 5}, 500, 402),
    ("a volume over 100", RCS, "SetVolume", {"InstanceID": 0, "Channel": "Master", "DesiredVolume": 101}, 500, 601),
    ("a mute that is no boolean", RCS, "SetMute", {"InstanceID": 0, "Channel": "Master", "DesiredMute": "maybe"}, 500,
     402),
    ("a body that is not XML", AVT, "GetTransportInfo", b"\x00\xffnot xml at all<<", None, None),
    ("an envelope without the action", AVT, "GetTransportInfo",
     b'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>',
     None, None),
]


def case_malformed(w):
    """Bad requests get the answer the standard gives, and the renderer serves on after each."""
    dev = Device(w, "cam1")
    u = UpnpGateway(w, [dev.config()], upnp={"max_body_kb": 4, "max_subscribers": 2})
    for what, service, action, args, want_status, want_code in MALFORMED:
        raw = args if isinstance(args, bytes) else None
        status, code, text = soap(u, "cam1", service, action, None if raw else args, body=raw)
        if want_status is None:  # GUPnP's own SOAP parser answers: a refusal, never a success or a crash
            check(400 <= status < 500 or (status == 500 and code == 401), f"{what}: {status} {code}")
        else:
            check((status, code) == (want_status, want_code), f"{what}: {status} {code}, expected "
                  f"{want_status} {want_code}: {text[:300]}")
        status, _, _ = soap(u, "cam1", AVT, "GetTransportInfo", {"InstanceID": 0})
        check(status == 200, f"after {what} the renderer answers {status}")
    status, _, _ = http_call(u.port, "POST", u.control("cam1", "AVTransport"), b"<" * (5 * 1024),
                             {"SOAPACTION": f'"{AVT}#GetTransportInfo"'})
    check(status == 413, f"a body over max_body_kb: {status}")
    path = u.event("cam1", "AVTransport")
    callback = {"CALLBACK": f"<http://{netns.VETH_PEER}:9/>", "NT": "upnp:event", "TIMEOUT": "Second-300"}
    status, headers, _ = http_call(u.port, "SUBSCRIBE", path, headers={"SID": "uuid:no-such-sid",
                                                                        "TIMEOUT": "Second-300"})
    check(status == 412, f"a renewal of an unknown SID: {status}")
    sids = []
    for _ in range(2):
        status, headers, _ = http_call(u.port, "SUBSCRIBE", path, headers=callback)
        check(status == 200 and headers.get("SID"), f"a subscription within max_subscribers: {status}")
        sids.append(headers["SID"])
    status, _, _ = http_call(u.port, "SUBSCRIBE", path, headers=callback)
    check(status == 503, f"a subscription over max_subscribers: {status}")
    status, headers, _ = http_call(u.port, "SUBSCRIBE", path, headers={"SID": sids[0], "TIMEOUT": "Second-300"})
    check(status == 200 and headers.get("TIMEOUT", headers.get("Timeout", "")).startswith("Second-"),
          f"a renewal: {status} {headers}")
    status, _, _ = http_call(u.port, "UNSUBSCRIBE", path, headers={"SID": sids[0]})
    check(status == 200, f"UNSUBSCRIBE: {status}")
    status, _, _ = http_call(u.port, "SUBSCRIBE", path, headers=callback)
    check(status == 200, f"a subscription after one left: {status}")


def case_reload(w):
    """A reload that removes a device sends its renderer's byebye and keeps the others."""
    cam1, cam2 = Device(w, "cam1"), Device(w, "cam2")
    cp = ControlPoint(w)
    check(cp.do("watch", iface="vx1")["error"] is None, "the control point cannot listen for NOTIFY")
    u = UpnpGateway(w, [cam1.config(), cam2.config()])
    # GSSDP says byebye before its first alive (stale caches go): those are past once each root's alive is in.
    for name in ("cam1", "cam2"):
        root = u.udns[name] + "::upnp:rootdevice"
        cp.wait_event(lambda e: e.get("event") == "alive" and e["headers"].get("USN") == root, 5, f"{name}'s alive")
    cp.events.clear()
    u.write_config([cam1.config()])
    u.gw.proc.send_signal(signal.SIGHUP)
    u.gw.wait_log("upnp: renderer cam2 removed")
    root = u.udns["cam2"] + "::upnp:rootdevice"
    cp.wait_event(lambda e: e.get("event") == "byebye" and e["headers"].get("USN") == root, 5, "cam2's byebye")
    others = [e["headers"].get("USN") for e in cp.events if e.get("event") == "byebye"
              and not e["headers"].get("USN", "").startswith(u.udns["cam2"])]
    check(not others, f"byebyes for renderers the reload kept: {others}")
    status, _, _ = soap(u, "cam1", AVT, "GetTransportInfo", {"InstanceID": 0})
    check(status == 200, f"cam1 after the reload: {status}")
    status, _, _ = http_call(u.port, "GET", "/" + u.udns["cam2"][5:] + ".xml")
    check(status == 404, f"cam2's description after the reload: {status}")


def case_volume(w):
    """SetVolume 50 on the renderer: the device hears the file 6 dB lower, GetVolume and the core agree."""
    dev = Device(w, "cam1")
    u = UpnpGateway(w, [dev.config()])
    clip = w.path("tone.wav")
    w.run("sox", "-n", "-r", "8000", "-c", "1", "-b", "16", clip, "synth", "1", "sine", "440", "vol", "0.5")
    reference = level_db(w.encode(clip)[1])
    media = MediaServer(w)
    cp = ControlPoint(w)
    url = u.description("cam1")
    master = {"InstanceID": 0, "Channel": "Master"}
    answer = cp.do("call", url=url, service="RenderingControl", action="SetVolume", params=dict(master, DesiredVolume=50))
    check(answer["error"] is None, f"SetVolume 50: {answer}")
    got = cp.do("call", url=url, service="RenderingControl", action="GetVolume", params=master)
    check(got["error"] is None and got["result"]["CurrentVolume"] == "50", f"GetVolume: {got}")
    device = u.gw.devices()["cam1"]
    check(device.get("volume") == 50, f"the core's volume after SetVolume 50: {device}")
    subscribed(cp, url)
    check(cp.do("load", timeout=30, url=url, media=media.url("tone.wav"), type="audio/wav")["error"] is None, "play")
    cp.wait_states(["PLAYING", "STOPPED"], 10, "the play at volume 50")
    dev.wait_connections(1, timeout=10)
    heard = level_db(dev.samples())
    note(f"volume 50: {heard - reference:+.2f} dB against the file at 100")
    check(abs(heard - reference - 20 * math.log10(0.5)) <= 0.5, f"{heard - reference:+.2f} dB, expected -6.02 dB")
    mute = cp.do("call", url=url, service="RenderingControl", action="SetMute", params=dict(master, DesiredMute=1))
    got = cp.do("call", url=url, service="RenderingControl", action="GetMute", params=master)
    check(mute["error"] is None and got["result"]["CurrentMute"] == "1", f"SetMute, GetMute: {mute} {got}")


CASES = {
    "discovery": case_discovery,
    "play": case_play,
    "stop": case_stop,
    "group": case_group,
    "refused": case_refused,
    "malformed": case_malformed,
    "reload": case_reload,
    "volume": case_volume,
}

if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[4] in CASES:
        netns.enter(veth=True)
        accept_own_addresses()
    if os.environ.get("TSAN_OPTIONS") is not None:  # what GLib's own threads share, unseen by the sanitizer
        os.environ["TSAN_OPTIONS"] += f":suppressions={os.path.join(UPNP_DIR, 'tsan.supp')}"
    try:
        sys.exit(run_cases(CASES, sys.argv))
    except Fail as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
