#!/usr/bin/env python3
"""Multicast paging zones end to end, one case per call:

    paging_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

Each case runs in a private network namespace (tests/support/netns.py): lo
with multicast and the 239.0.0.0/8 route, nothing of the machine's networks.
ffmpeg pages PCMU by RTP as a desk phone does; crafted packets come from a
small sender here. The gateway's zones play on stand-in devices.
"""

import asyncio
import math
import os
import socket
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import netns  # noqa: E402
from gwfixture import (Device, Gateway, check, note, run_cases, toml_value, ws_connect,  # noqa: E402
                       ws_next_json)

ZONE_A = ("239.1.1.1", 5004)
ZONE_B = ("239.1.1.2", 5004)
IDLE_MS = 400
END_WAIT_S = 10  # a page's end: idle_ms after the last packet, and the devices' last frames, on two loaded cores


def add_paging(gateway, zones, jitter_ms=60):
    """Appends [paging] and the zones to the gateway's file and starts it."""
    lines = ["", "[paging]", f"jitter_ms = {jitter_ms}"]
    for zone in zones:
        lines += ["", "[[paging.zone]]"] + [f"{k} = {toml_value(v)}" for k, v in zone.items()]
    with open(gateway.config_file, "a") as f:
        f.write("\n".join(lines) + "\n")
    gateway.start()
    # The zones open after the listener: their status comes with them.
    end = time.monotonic() + END_WAIT_S
    while len(zones_by_name(gateway)) < len(zones):
        check(time.monotonic() < end, f"the zones were not open {END_WAIT_S} s after the start")
        time.sleep(0.02)


def zones_by_name(gateway):
    r = gateway.get("/api/paging")
    check(r.status == 200, f"GET /api/paging: {r}")
    return {z["name"]: z for z in r.json()["zones"]}


def wait_zone(gateway, name, states, timeout=END_WAIT_S):
    end = time.monotonic() + timeout
    while True:
        zone = zones_by_name(gateway)[name]
        if zone["state"] in states:
            return zone
        check(time.monotonic() < end, f"zone {name} still {zone['state']!r} after {timeout} s: {zone}")
        time.sleep(0.02)


def tone(w, name, seconds, freq):
    path = w.path(name)
    subprocess.run(["sox", "-r", "8000", "-n", "-c", "1", "-b", "16", path, "synth", str(seconds), "sine", str(freq),
                    "vol", "0.5"], check=True, timeout=30)
    return path


def ffmpeg_page(w, wav, group, timeout=30):
    """ffmpeg sends the file as PCMU RTP in real time to the group, out of lo."""
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", wav, "-ar", "8000", "-ac", "1", "-c:a",
           "pcm_mulaw", "-payload_type", "0", "-packetsize", "172", "-f", "rtp",
           f"rtp://{group[0]}:{group[1]}?localaddr=127.0.0.1&ttl=1"]
    return w.spawn(cmd, stdout=subprocess.DEVNULL, stderr=open(w.path("ffmpeg.err"), "ab"))


def wait_proc(p, timeout, what):
    try:
        check(p.wait(timeout=timeout) == 0, f"{what} exited {p.returncode}")
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{what} still running after {timeout} s")


class RtpSender:
    """Crafted RTP to a group from 127.0.0.1, one packet at a time."""

    def __init__(self, group):
        self.group = group
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.seq, self.ts = 1000, 0

    def send(self, payload, pt=0, version=2):
        header = struct.pack("!BBHII", version << 6, pt, self.seq & 0xFFFF, self.ts & 0xFFFFFFFF, 0x1234)
        self.sock.sendto(header + payload, self.group)
        self.seq += 1
        self.ts += len(payload)

    def close(self):
        self.sock.close()


def ulaw(sample):
    """G.711 mu-law of a 16-bit sample (the code word as sent)."""
    sign = 0x80 if sample < 0 else 0
    magnitude = min(abs(sample) >> 2, 8158) + 33
    exponent = max(0, magnitude.bit_length() - 6)
    return ~(sign | (exponent << 4) | ((magnitude >> (exponent + 1)) & 0x0F)) & 0xFF


def sine_payloads(freq, packets, amplitude=12000):
    out, n = [], 0
    for _ in range(packets):
        out.append(bytes(ulaw(int(amplitude * math.sin(2 * math.pi * freq * (n + i) / 8000))) for i in range(160)))
        n += 160
    return out


def power_at(samples, freq):
    """Goertzel power of freq in the samples, relative to their length."""
    coeff = 2 * math.cos(2 * math.pi * freq / 8000)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / max(1, len(samples)) ** 2


def send_paced(sender, payloads, pt=0):
    """One packet every 20 ms, against the clock (no drift from the sleeps)."""
    start = time.monotonic()
    for i, payload in enumerate(payloads):
        delay = start + i * 0.02 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        sender.send(payload, pt)


def case_zone_play(w):
    """ffmpeg's PCMU page plays on the zone's group, ends after idle_ms, and the devices are idle again."""
    d1, d2 = Device(w, "cam1"), Device(w, "cam2")
    g = Gateway(w, [d1.config(groups=["hall"]), d2.config(groups=["hall"])], start=False)
    add_paging(g, [{"name": "hall", "address": f"{ZONE_A[0]}:{ZONE_A[1]}", "target": "group:hall",
                    "idle_ms": IDLE_MS}])
    check(zones_by_name(g)["hall"]["state"] == "idle", "the zone before a page")
    clip = w.synth("page.wav", 2000)
    sender = ffmpeg_page(w, clip, ZONE_A)
    g.wait_log("paging: zone hall pages group:hall (2 devices)")
    wait_proc(sender, 30, "ffmpeg")
    g.wait_log("paging: zone hall ended (idle", timeout=END_WAIT_S)
    for d in (d1, d2):
        g.wait_device_state(d.name, ("idle",), timeout=END_WAIT_S)
        d.wait_connections(1, timeout=END_WAIT_S)
        out = w.run("vexan-snr", "--min", "12", clip, d.wav_file)
        note(f"{d.name}: SNR against the file {out.strip()}")
    zone = wait_zone(g, "hall", ("idle",))
    check(zone["pages"] == 1 and zone["packets"]["received"] >= 90, f"the zone after one page: {zone}")


def case_priority(w):
    """A zone of higher priority interrupts a lower one on their device; the lower one resumes after it."""
    d = Device(w, "cam1")
    g = Gateway(w, [d.config()], start=False)
    add_paging(g, [{"name": "low", "address": f"{ZONE_A[0]}:{ZONE_A[1]}", "target": "cam1", "idle_ms": IDLE_MS},
                   {"name": "high", "address": f"{ZONE_B[0]}:{ZONE_B[1]}", "target": "cam1", "priority": 50,
                    "idle_ms": IDLE_MS}])
    low, high = RtpSender(ZONE_A), RtpSender(ZONE_B)
    low_tone, high_tone = sine_payloads(400, 200), sine_payloads(1500, 50)
    try:
        start = time.monotonic()
        i = 0
        # 4 s of the low zone; from its second second to its third, 1 s of the high one as well.
        while i < len(low_tone):
            delay = start + i * 0.02 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            low.send(low_tone[i])
            if 50 <= i < 100:
                high.send(high_tone[i - 50])
            i += 1
    finally:
        low.close()
        high.close()
    g.wait_log("paging: zone low interrupted by a page of higher priority")
    g.wait_log("paging: zone high ended (idle", timeout=END_WAIT_S)
    g.wait_log("paging: zone low ended (idle", timeout=END_WAIT_S)
    zones = zones_by_name(g)
    check(zones["low"]["pages"] == 2 and zones["high"]["pages"] == 1, f"pages: low resumed after high: {zones}")
    g.wait_device_state("cam1", ("idle",), timeout=END_WAIT_S)
    d.wait_connections(1, timeout=END_WAIT_S)
    heard = d.samples()
    blocks = [heard[k:k + 800] for k in range(0, len(heard) - 800, 800)]
    kinds = []
    for block in blocks:
        lo, hi = power_at(block, 400), power_at(block, 1500)
        kinds.append("L" if lo > 10 * hi else "H" if hi > 10 * lo else "-")
    text = "".join(kinds)
    note(f"what cam1 heard, 100 ms a letter: {text}")
    first_h, last_h = text.find("H"), text.rfind("H")
    check(first_h > 0 and "L" in text[:first_h] and "L" in text[last_h:], f"low, then high, then low again: {text}")
    check(text[first_h:last_h + 1].count("L") == 0, f"no low tone inside the high page: {text}")


def case_bad_packets(w):
    """Wrong payload types, broken and oversized packets start no page; a flood keeps memory bounded."""
    d = Device(w, "cam1")
    g = Gateway(w, [d.config()], start=False)
    add_paging(g, [{"name": "z", "address": f"{ZONE_A[0]}:{ZONE_A[1]}", "target": "cam1", "idle_ms": IDLE_MS}])
    sender = RtpSender(ZONE_A)
    try:
        for _ in range(20):
            sender.send(bytes(160), pt=8)  # PCMA: not the zone's codec
            sender.send(bytes(4), pt=101)  # a telephone event
            sender.send(bytes(160), version=1)  # not RTP version 2
            sender.send(bytes(4000))  # far beyond any phone's packet
            time.sleep(0.005)  # a burst of these would overrun the socket's buffer on a busy machine, uncounted
        sender.sock.sendto(b"\x80", ZONE_A)  # shorter than a header
        end = time.monotonic() + END_WAIT_S
        while zones_by_name(g)["z"]["packets"]["received"] < 81:
            check(time.monotonic() < end, f"the zone did not count the packets: {zones_by_name(g)['z']}")
            time.sleep(0.02)
        zone = zones_by_name(g)["z"]
        check(zone["state"] == "idle" and zone["pages"] == 0, f"no page from bad packets: {zone}")
        p = zone["packets"]
        check(p["wrong_type"] == 40 and p["too_large"] == 20 and p["malformed"] == 21, f"the bad packets' counts: {p}")
        # A flood of good packets, far faster than real time, out of order: memory stays bounded.
        rss_before = rss_kb(g.proc.pid)
        payload = sine_payloads(400, 1)[0]
        for k in range(5000):
            sender.seq = 1000 + (k * 7919) % 5000
            sender.send(payload)
        g.wait_log("paging: zone z pages cam1")
        g.wait_log("paging: zone z ended (idle", timeout=END_WAIT_S + 10)
        grown = rss_kb(g.proc.pid) - rss_before
        note(f"resident memory after 5000 packets at once: {grown:+d} KiB")
        check(grown < 20000, f"the gateway grew by {grown} KiB over a flood")
    finally:
        sender.close()
    g.wait_device_state("cam1", ("idle",), timeout=END_WAIT_S)


def case_alarm(w):
    """A normal zone waits while another face talks on its device; an alarm zone ends that talk and pages."""
    d = Device(w, "cam1")
    g = Gateway(w, [d.config()], start=False)
    add_paging(g, [{"name": "normal", "address": f"{ZONE_A[0]}:{ZONE_A[1]}", "target": "cam1", "idle_ms": IDLE_MS},
                   {"name": "alarm", "address": f"{ZONE_B[0]}:{ZONE_B[1]}", "target": "cam1", "priority": "alarm",
                    "idle_ms": IDLE_MS}])

    async def scenario():
        ws = await ws_connect(g.ws_url("/api/devices/cam1/talk"))
        try:
            check((await ws_next_json(ws)).get("type") == "talking", "the talk did not begin")
            loop = asyncio.get_running_loop()
            normal = RtpSender(ZONE_A)
            await loop.run_in_executor(None, send_paced, normal, sine_payloads(400, 25))
            zone = zones_by_name(g)["normal"]
            check(zone["state"] == "waiting" and "already talking" in zone.get("error", ""),
                  f"the normal zone during the talk: {zone}")
            await loop.run_in_executor(None, send_paced, normal, sine_payloads(400, 1))  # still streaming
            normal.close()
            alarm = RtpSender(ZONE_B)
            pager = loop.run_in_executor(None, send_paced, alarm, sine_payloads(1500, 50))
            ended = await ws_next_json(ws, skip_acks=True, what="the talk's end")
            check(ended == {"type": "ended", "reason": "stopped"}, f"the talk got {ended}")
            await pager
            alarm.close()
        finally:
            await ws.close()

    asyncio.run(scenario())
    g.wait_log("paging: zone alarm (alarm) ends the talk on its devices")
    g.wait_log("paging: zone alarm ended (idle", timeout=END_WAIT_S)
    zones = zones_by_name(g)
    check(zones["alarm"]["pages"] == 1 and zones["normal"]["pages"] == 0, f"after the alarm page: {zones}")
    g.wait_device_state("cam1", ("idle",), timeout=END_WAIT_S)
    d.wait_connections(1, timeout=END_WAIT_S)
    heard = d.samples()
    check(power_at(heard[-8000:], 1500) > 100 * power_at(heard[-8000:], 400), "cam1 did not hear the alarm page last")


def case_reload(w):
    """A reload that moves a zone to another device opens it again there; paging on or off waits for a restart."""
    d1, d2 = Device(w, "cam1"), Device(w, "cam2")
    g = Gateway(w, [d1.config(), d2.config()], start=False)
    with open(g.config_file) as f:
        base = f.read()
    zone = {"name": "z", "address": f"{ZONE_A[0]}:{ZONE_A[1]}", "target": "cam1", "idle_ms": IDLE_MS}
    add_paging(g, [zone])
    with open(g.config_file, "w") as f:
        f.write(base + f'\n[[paging.zone]]\nname = "z"\naddress = "{ZONE_A[0]}:{ZONE_A[1]}"\ntarget = "cam2"\n'
                f'idle_ms = {IDLE_MS}\n')
    r = g.request("POST", "/api/reload")
    check(r.status == 200 and r.json()["restart_needed"] == [], f"the reload: {r}")
    end = time.monotonic() + END_WAIT_S
    while zones_by_name(g)["z"]["target"] != "cam2":
        check(time.monotonic() < end, f"the zone after the reload: {zones_by_name(g)}")
        time.sleep(0.02)
    sender = RtpSender(ZONE_A)
    send_paced(sender, sine_payloads(400, 25))
    sender.close()
    g.wait_log("paging: zone z pages cam2 (1 devices)")
    g.wait_log("paging: zone z ended (idle", timeout=END_WAIT_S)
    d2.wait_connections(1, timeout=END_WAIT_S)
    check(not d1.connection_frame_counts(), "cam1 was paged after the zone moved to cam2")
    with open(g.config_file, "w") as f:
        f.write(base)
    r = g.request("POST", "/api/reload")
    check(r.status == 200 and r.json()["restart_needed"] == ["paging"], f"the reload without zones: {r}")
    check(zones_by_name(g)["z"]["target"] == "cam2", "the zone stays until a restart")


def case_unjoinable(w):
    """A zone whose interface does not exist stops the start with exit status 4 and one line saying why;
    without zones paging is off."""
    d = Device(w, "cam1")
    g = Gateway(w, [d.config()], start=False)
    with open(g.config_file, "a") as f:
        f.write(f'\n[[paging.zone]]\naddress = "{ZONE_A[0]}:{ZONE_A[1]}"\ntarget = "cam1"\ninterface = "nosuch0"\n')
    done = subprocess.run([w.gateway_bin, "--config", g.config_file], capture_output=True, text=True, timeout=30)
    want = ("vexan-gateway: paging zone 239.1.1.1:5004 (239.1.1.1:5004): interface 'nosuch0' is neither an IPv4 "
            "address nor an interface's name")
    check(done.returncode == 4 and want in done.stderr, f"exit {done.returncode}, said {done.stderr.strip()!r}")
    # Without zones there is no paging, and the status says so.
    off = Gateway(w, [d.config()], name="gateway-off")
    r = off.get("/api/paging")
    check(r.status == 200 and r.json() == {"zones": []}, f"GET /api/paging without zones: {r}")
    check("paging" not in off.log().replace("GET /api/paging", ""), "paging is mentioned without zones")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


CASES = {"zone_play": case_zone_play, "priority": case_priority, "bad_packets": case_bad_packets,
         "alarm": case_alarm, "reload": case_reload, "unjoinable": case_unjoinable}

if __name__ == "__main__":
    netns.enter()
    if not subprocess.run(["which", "ffmpeg"], capture_output=True).returncode == 0:
        print("ffmpeg not found", file=sys.stderr)
        sys.exit(77)
    sys.exit(run_cases(CASES, sys.argv))
