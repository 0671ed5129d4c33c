#!/usr/bin/env python3
"""vexan-gateway's measured figures, over the loopback interface:

  group start spread
                 one group job on a fresh gateway at each of --sizes (16, 64
                 and 128 unless told): the
                 first frames' arrival at the devices, latest minus earliest,
                 median and largest over the runs;
  CPU per device-second
                 the user+system time of the gateway process and its workers
                 (from /proc/PID/stat) while the devices of each size of at
                 least 64 play one group job, per second of audio per device, as
                 a percentage of one core;
  MQTT group over three gateways
                 three gateways with 16 devices each and one mosquitto broker,
                 a group of all 48: one say published once on the group's
                 topic; the first frames' arrival at the 48 devices, latest
                 minus earliest, median and largest over the runs;
  resident memory
                 VmRSS of the gateway and of each worker (/proc/PID/status),
                 summed, sampled while those play, and their proportional
                 set size (/proc/PID/smaps_rollup, each shared page counted
                 once over them); beside it their open descriptors and
                 threads, per device;
  SIP page       a direct page (INVITE from a stand-in PBX on loopback, PCMU
                 RTP at 20 ms pace once answered): INVITE to 200 OK, and the
                 200 OK to the first voice frame complete on the device socket
                 (the relay's stamp, the same clock), median, p95 and largest;
  UPnP play      SetAVTransportURI and Play of a local 1 s WAV on a renderer to
                 the first frame on the device socket, median and p95 over 20
                 (bench/upnp_bench.py, in a network namespace of its own);
  say            a 12-word sentence said on one device: from the request
                 leaving the client to the first voice frame complete on the
                 device socket, median and p95 over 20 requests;
  talk latency   8000 Hz input: from the last bytes of a chunk leaving the
                 WebSocket client to its voice frame being complete on the
                 gateway's device socket, p50 and p99; 48000 Hz input: from the
                 piece that held a frame's last sample to the frame, beside the
                 resampler's stated delay;
  paging latency a multicast page of PCMU in real time: each RTP packet
                 leaving the sender to the voice frame that completes with its
                 last sample on the device socket, p50 and p99, and past the
                 jitter buffer's hold (bench/paging_bench.py, in a private
                 network namespace).

    gateway_bench.py BUILD_DIR [--brief] [--sizes N,N,...] [--parts P,P,...] [--runs N] [--chunks N] [--seconds S]
                     [--talk-seconds S] [--says N]

Group start: the devices sit behind timing relays (MultiRelay, 32 devices
each), which stamp each frame with the kernel's receive time of its last
bytes (SO_TIMESTAMPNS), so the relay's own loop is not in the spread. Every
device must have received every frame of the clip, once.

Talk at 8000 Hz: each chunk goes as two WebSocket messages, 600 bytes and then
the last 42 (21 samples) 5 ms later, so the time is taken from the moment the
chunk became whole on the socket. The client stamps CLOCK_MONOTONIC just before
it writes those 42 bytes; a relay process between the gateway and the stand-in
device stamps the same clock when the frame's last byte has arrived from the
gateway. Both stamps include a loopback hop each and Python's scheduling, so
the figure is an upper bound of the gateway's own time.

Talk at 48000 Hz: after {"rate": 48000}, the input goes in 4 ms pieces (192
samples) at playback pace, each stamped just before it is written. The output
sample k comes from input sample 6k, so a frame's latency is taken from the
piece holding input sample 6 x its last output sample to the frame's arrival.
That sample leaves the resampler only when later pieces push it out, so the
latency holds the resampler's delay. vsa_talk_delay feeds the same pieces to
the same converter and prints, after each, the samples out so far and the
converter's stated delay (soxr_delay); the bench checks its counts against the
gateway's acks, and subtracts from each frame's latency the stated delay after
the piece that completed the frame.
"""

import argparse
import asyncio
import json
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
from gwfixture import (FRAME_BYTES, FRAME_SAMPLES, RATE, Device, Fail, Gateway, MultiRelay, Relay, Work,  # noqa: E402
                       check, children_of, frames_for_samples, worker_pids, ws_connect, ws_next_json)

# A round slow enough that one read covers two frames gives both the later stamp: a relay per 32 devices keeps
# the rounds short (each relay waits with epoll, so a thousand devices are 32 relays, not one select's limit).
DEVICES_PER_RELAY = 32
TALK_PIECE_MS = 4
GROUP_WAIT_MS = 10000


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def gateway_down(gw):
    rc, _ = gw.stop(timeout=10)
    check(rc == 0, f"the gateway exited {rc} on SIGTERM: {gw.log()[-1500:]}")


# ---- group start spread ------------------------------------------------------

def group_start_spread(w, devs, name, clip, n_frames):
    """One group job on a fresh gateway in front of relays: (first frames' spread in ms, stamps by the kernel)."""
    relays = [MultiRelay(w, devs[i:i + DEVICES_PER_RELAY], name=f"{name}-relay{i // DEVICES_PER_RELAY}")
              for i in range(0, len(devs), DEVICES_PER_RELAY)]
    ports = [p for r in relays for p in r.ports]
    before = [len(d.connection_frame_counts()) for d in devs]
    # A thousand logins at once on a loaded machine take longer than the default 300 ms group wait: the start is
    # measured with every member in.
    gw = Gateway(w, [d.config(groups=["all"], port=p) for d, p in zip(devs, ports)], name=name,
                 group_wait_ms=GROUP_WAIT_MS)
    check(len(children_of(gw.proc.pid)) == (len(devs) + 15) // 16, f"{len(devs)} devices: workers {worker_pids(gw)}")
    job, _ = gw.play_wait("all", clip, group=True)
    check(job["state"] == "done" and len(job["results"]) == len(devs), f"group job {job['state']}: {job}")
    for x in job["results"]:
        check(x["state"] == "done" and x["frames"] == n_frames and x["frames_skipped"] == 0, f"{x}")
    for d, n in zip(devs, before):
        d.wait_connections(n + 1, timeout=10)  # the relay has passed every frame on
    gateway_down(gw)
    firsts, kernel, total = [], 0, 0
    for r in relays:
        times = r.times()
        check(r.clock is not None, f"{r.out}: the relay wrote no closing line")
        kernel += r.stamps.get("kernel", 0)
        total += r.stamps.get("kernel", 0) + r.stamps.get("read", 0)
        got = {k: [len(c) for c in v.values()] for k, v in times.items()}
        check(sorted(times) == list(range(len(r.ports))) and all(c == [n_frames] for c in got.values()),
              f"{r.out}: frames per device and connection {got}, {n_frames} each expected")
        firsts += [t[0][0] for t in times.values()]
    check(len(firsts) == len(devs), f"first frames of {len(firsts)} of {len(devs)} devices")
    return (max(firsts) - min(firsts)) / 1e6, kernel, total


def bench_group_spread(w, devs, sizes, runs, clip, n_frames):
    rows = []
    for n in sizes:
        spreads, kernel, total = [], 0, 0
        for run in range(runs):
            s, k, t = group_start_spread(w, devs[:n], f"gw-spread{n}-{run}", clip, n_frames)
            spreads.append(s)
            kernel, total = kernel + k, total + t
        rows.append((n, spreads, kernel, total))
    return rows


# ---- MQTT: one group over three gateways ---------------------------------------

MQTT_GATEWAYS = 3
MQTT_PER_GATEWAY = 16
MQTT_SAY = {"text": "Attention please.", "chime": False}


def mqtt_group_spread(w, devs, run):
    """One say on the group's topic, served by three gateways: the first frames' spread in ms over all devices."""
    from mqtt_test import Broker, mqtt_gateway, wait_online
    broker = Broker(w, name=f"mqtt-broker{run}")
    relays = [MultiRelay(w, devs[i:i + DEVICES_PER_RELAY], name=f"mqtt{run}-relay{i // DEVICES_PER_RELAY}")
              for i in range(0, len(devs), DEVICES_PER_RELAY)]
    ports = [p for r in relays for p in r.ports]
    before = [len(d.connection_frame_counts()) for d in devs]
    gws = []
    for g in range(MQTT_GATEWAYS):
        part = range(g * MQTT_PER_GATEWAY, (g + 1) * MQTT_PER_GATEWAY)
        gws.append(mqtt_gateway(w, [devs[i].config(groups=["all"], port=ports[i]) for i in part], broker, f"gw{g}",
                                name=f"mqtt{run}-gw{g}"))
    for g in range(MQTT_GATEWAYS):
        wait_online(broker, f"gw{g}")
    watch = broker.watch("vexan/device/+/result", "vexan/gateway/+/error")
    broker.pub("vexan/group/all/say", json.dumps(MQTT_SAY))
    for d in devs:
        res = json.loads(watch.wait(f"vexan/device/{d.name}/result", "the say's result", timeout=30))
        check(res["state"] == "done", f"{d.name}: {res}")
    for d, n in zip(devs, before):
        d.wait_connections(n + 1, timeout=10)
    for gw in gws:
        gateway_down(gw)
    broker.stop()
    firsts = []
    for r in relays:
        times = r.times()
        check(sorted(times) == list(range(len(r.ports))) and all(len(v) == 1 for v in times.values()),
              f"{r.out}: connections per device {[len(v) for v in times.values()]}")
        firsts += [t[0][0] for t in times.values()]
    check(len(firsts) == len(devs), f"first frames of {len(firsts)} of {len(devs)} devices")
    return (max(firsts) - min(firsts)) / 1e6


def bench_mqtt(w, devs, runs):
    if not (shutil.which("mosquitto") or os.path.exists("/usr/sbin/mosquitto")):
        print("MQTT group: mosquitto is not installed (Debian mosquitto, mosquitto-clients); not measured")
        return 0
    from gwfixture import Skip
    n = MQTT_GATEWAYS * MQTT_PER_GATEWAY
    try:
        spreads = [mqtt_group_spread(w, devs[:n], run) for run in range(runs)]
    except Skip as e:
        print(f"MQTT group: not measured: {e}", flush=True)
        return 0
    print(f"MQTT group over {MQTT_GATEWAYS} gateways, {n} devices, one say published once, first frames "
          f"latest minus earliest, {len(spreads)} run{'s' if len(spreads) > 1 else ''}: median "
          f"{statistics.median(spreads):.2f} ms, largest {max(spreads):.2f} ms "
          f"(runs: {', '.join(f'{s:.2f}' for s in spreads)}); {load()}", flush=True)
    return 0


# ---- CPU and memory with 64 playing --------------------------------------------

def cpu_times(pid):
    """User and system time of the process, all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return int(fields[11]) / os.sysconf("SC_CLK_TCK"), int(fields[12]) / os.sysconf("SC_CLK_TCK")


def cpu_split(gateway, workers):
    """(gateway user, gateway system, workers' user, workers' system) seconds."""
    g = cpu_times(gateway)
    ws = [cpu_times(p) for p in workers]
    return (g[0], g[1], sum(x[0] for x in ws), sum(x[1] for x in ws))


def proc_kib(path, key):
    """A "Key:  N kB" line's N from a /proc file."""
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise Fail(f"{path} has no {key}")


def rss_kib(pid):
    return proc_kib(f"/proc/{pid}/status", "VmRSS")


def pss_kib(pid):
    """Proportional set size: shared pages (the libraries each worker maps) counted once over the processes."""
    return proc_kib(f"/proc/{pid}/smaps_rollup", "Pss")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise Fail(f"/proc/{pid}/status has no Threads")


def bench_cpu_memory(w, devs, seconds):
    """The devices play one group job: CPU of the gateway and its workers, their resident memory meanwhile and
    their descriptors and threads at the largest sample. The job is asked with ?wait=true and, once every device
    plays, watched through /proc alone: a JSON document of a thousand devices five times a second would
    otherwise be most of the gateway's figure."""
    gw = Gateway(w, [d.config(groups=["all"]) for d in devs], name="gw-cpu")
    clip = w.synth("cpu.wav", int(seconds * 1000), seed=12)
    gw.get_json("/api/devices")
    workers = sorted(children_of(gw.proc.pid))
    check(workers == sorted(worker_pids(gw).values()) and len(workers) == (len(devs) + 15) // 16,
          f"{len(devs)} devices: workers {workers}, the log names {worker_pids(gw)}")
    pids = [gw.proc.pid] + workers
    before = [len(d.connection_frame_counts()) for d in devs]
    answer = {}

    def play():
        try:
            answer["reply"] = gw.play("all", clip, wait=True, group=True, timeout=seconds + 60)
        except Exception as e:  # noqa: BLE001 - reported below
            answer["error"] = e

    # From just before the upload, so that decoding and conversion count, to the job's end.
    c0, t0 = cpu_split(gw.proc.pid, workers), time.monotonic()
    player = threading.Thread(target=play)
    player.start()
    end = t0 + seconds + 30
    while sum(1 for d in gw.devices().values() if d["state"] == "playing") < len(devs):
        check(player.is_alive() and time.monotonic() < end, f"not every device played within {seconds + 30:.0f} s")
        time.sleep(0.2)
    samples = []  # (gateway KiB, [worker KiB], descriptors, threads, PSS KiB) while every device plays
    stop_at = time.monotonic() + 0.8 * seconds
    while player.is_alive() and time.monotonic() < stop_at:
        samples.append((rss_kib(gw.proc.pid), [rss_kib(p) for p in workers],
                        sum(fd_count(p) for p in pids), sum(thread_count(p) for p in pids),
                        sum(pss_kib(p) for p in pids)))
        time.sleep(0.2)
    player.join(seconds + 60)
    c1, t1 = cpu_split(gw.proc.pid, workers), time.monotonic()
    check("error" not in answer and not player.is_alive(), f"the group play: {answer.get('error', 'no answer')}")
    check(answer["reply"].status == 200, f"the group play answered {answer['reply']}")
    j = answer["reply"].json()
    check(sorted(children_of(gw.proc.pid)) == workers, "a worker ended during the run")
    check(j["state"] == "done", f"group job {j}")
    check(samples, "no moment with every device playing to sample the memory at")
    for d, n in zip(devs, before):
        d.wait_connections(n + 1, timeout=10)
    gateway_down(gw)
    audio = sum(x["seconds"] for x in j["results"])
    return [b - a for a, b in zip(c0, c1)], t1 - t0, audio, samples


# ---- talk latency ------------------------------------------------------------

async def talk_8k(gw, n_chunks):
    ws = await ws_connect(gw.ws_url("/api/devices/cam1/talk"))
    stamps = []
    try:
        hello = await ws_next_json(ws)
        check(hello.get("type") == "talking", f"first message {hello}")
        chunk = bytes((i * 7) & 0xFF for i in range(FRAME_BYTES))
        for _ in range(n_chunks):
            await ws.send(chunk[:600])
            await asyncio.sleep(0.005)
            stamps.append(time.monotonic_ns())
            await ws.send(chunk[600:])
            await asyncio.sleep(0.035)  # about playback speed: a chunk each 40 ms
        last = {}
        while last.get("seq") != 2 * n_chunks:
            last = await ws_next_json(ws, timeout=15)
    finally:
        await ws.close()
    return stamps


def bench_talk_8k(w, n_chunks):
    dev = Device(w, "cam1")
    relay = Relay(w, dev)
    gw = Gateway(w, [dev.config(port=relay.port)], name="gw-talk")
    stamps = asyncio.run(talk_8k(gw, n_chunks))
    dev.wait_connections(1, timeout=10)
    arrived = relay.times()
    check(len(arrived) == 1 and len(arrived[0]) == n_chunks, f"relay saw {[len(v) for v in arrived.values()]} frames")
    gateway_down(gw)
    return [(a - s) / 1e6 for a, s in zip(arrived[0], stamps)]


async def talk_paced(gw, data, rate, piece):
    """Sends data in pieces at playback pace, each stamped just before it is written; returns the stamps and
    the frames count of each ack, by seq."""
    ws = await ws_connect(gw.ws_url("/api/devices/cam48/talk"))
    stamps, frames = [], {}
    step = 2 * piece
    n_pieces = (len(data) + step - 1) // step

    async def read_acks():
        while len(frames) < n_pieces:
            m = await ws_next_json(ws, timeout=15, what="the acks")
            check(m.get("type") == "ack", f"message {m} while talking")
            frames[m["seq"]] = m["frames"]

    try:
        await ws.send('{"rate": %d}' % rate)
        hello = await ws_next_json(ws)
        check(hello.get("type") == "talking", f"first message {hello}")
        reader = asyncio.ensure_future(read_acks())
        t0 = time.monotonic()
        for i in range(n_pieces):
            delay = t0 + i * piece / rate - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            stamps.append(time.monotonic_ns())
            await ws.send(data[i * step:(i + 1) * step])
        await asyncio.wait_for(reader, 15)
    finally:
        await ws.close()
    return stamps, frames


def stated_delays(w, data, rate, piece):
    """vsa_talk_delay on the same pieces: [(8000 Hz samples out so far, stated delay in ms)] per piece."""
    exe = os.path.join(os.path.dirname(w.tools), "bench", "vsa_talk_delay")
    check(os.access(exe, os.X_OK), f"{exe} is missing: build the target vsa_talk_delay")
    p = subprocess.run([exe, "--rate", str(rate), "--piece", str(piece)], input=data, capture_output=True,
                       timeout=30)
    check(p.returncode == 0, f"vsa_talk_delay exited {p.returncode}: {p.stderr.decode().strip()}")
    return [(int(a), float(b)) for a, b in (line.split() for line in p.stdout.decode().splitlines())]


def bench_talk_resampled(w, seconds, rate=48000):
    """Per frame: the latency from the piece holding its last sample, the resampler's hold of that sample (the
    pieces it took to come out, by the converter's counts, in ms) and the time from the piece that completed the
    frame; and the stated delay after every piece."""
    dev = Device(w, "cam48")
    relay = Relay(w, dev)
    gw = Gateway(w, [dev.config(port=relay.port)], name="gw-talk48")
    raw = w.path("talk48.raw")
    with open(raw, "wb") as f:
        f.write(w.run("vexan-synth", "--raw", "--rate", rate, "--ms", int(seconds * 1000), "--seed", 31, "-",
                      binary=True))
    with open(raw, "rb") as f:
        data = f.read()
    piece = rate * TALK_PIECE_MS // 1000
    delays = stated_delays(w, data, rate, piece)
    stamps, acked = asyncio.run(talk_paced(gw, data, rate, piece))
    check(len(delays) == len(stamps), f"vsa_talk_delay saw {len(delays)} pieces, the talk sent {len(stamps)}")
    for seq, (out, _) in enumerate(delays, 1):
        check(acked.get(seq) == out // FRAME_SAMPLES,
              f"ack {seq}: {acked.get(seq)} frames, vsa_talk_delay's converter {out // FRAME_SAMPLES}")
    dev.wait_connections(1, timeout=10)
    arrived = relay.times()
    gateway_down(gw)
    check(len(arrived) == 1, f"relay saw {len(arrived)} connections")
    arrived = arrived[0]
    n_whole = delays[-1][0] // FRAME_SAMPLES  # the frames the pieces completed; the rest came with the end
    check(len(arrived) >= n_whole, f"the device got {len(arrived)} frames, the pieces completed {n_whole}")
    rows, q = [], 0
    for n in range(n_whole):
        last_out = FRAME_SAMPLES * (n + 1) - 1
        p = last_out * rate // RATE // piece  # the piece with input sample 6 x last_out
        while delays[q][0] <= last_out:
            q += 1  # the piece whose push gave that sample out
        rows.append(((arrived[n] - stamps[p]) / 1e6, (q - p) * TALK_PIECE_MS, (arrived[n] - stamps[q]) / 1e6))
    return rows, [d for _, d in delays]


# ---- say to first frame ------------------------------------------------------

SAY_SENTENCE = "Please close the front door now, the garden lights will turn off."  # 12 words


def bench_say(w, runs):
    """say requests one after another: from the request leaving the client to the first voice frame complete on
    the device socket (the relay's stamp, the same clock), in ms."""
    dev = Device(w, "camsay")
    relay = Relay(w, dev)
    gw = Gateway(w, [dev.config(port=relay.port)], name="gw-say")
    body = ('{"text": "%s"}' % SAY_SENTENCE).encode()
    sent = []
    for i in range(runs):
        sent.append(time.monotonic_ns())
        r = gw.request("POST", "/api/devices/camsay/say?wait=true", body=body,
                       headers={"Content-Type": "application/json"}, timeout=30, what="the said job")
        check(r.status == 200, f"say {i + 1}: {r}")
        dev.wait_connections(i + 1, timeout=10)  # each job its own connection, over before the next request
    gateway_down(gw)
    arrived = relay.times()
    check(sorted(arrived) == list(range(runs)), f"relay saw connections {sorted(arrived)}, {runs} expected")
    return [(arrived[i][0] - sent[i]) / 1e6 for i in range(runs)]


# ---- SIP page ----------------------------------------------------------------

def ulaw(sample):
    """G.711 mu-law of one 16-bit sample (ITU-T G.711's segment rule)."""
    sign = 0x80 if sample < 0 else 0
    magnitude = min(abs(sample), 32635) + 0x84
    exponent = max(0, magnitude.bit_length() - 8)
    return (~(sign | (exponent << 4) | ((magnitude >> (exponent + 3)) & 0x0F))) & 0xFF


def sip_request(method, user, port, call, cseq, src_port, rtp_port=None, to_tag=""):
    body = ""
    if rtp_port is not None:
        body = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                f"m=audio {rtp_port} RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
    return (f"{method} sip:{user}@127.0.0.1:{port} SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{src_port};rport;branch=z9hG4bK{call}{cseq}{method}\r\n"
            f"Max-Forwards: 70\r\nFrom: <sip:bench@127.0.0.1>;tag=b{call}\r\n"
            f"To: <sip:{user}@127.0.0.1>{to_tag}\r\nCall-ID: bench{call}@127.0.0.1\r\nCSeq: {cseq} {method}\r\n"
            f"Contact: <sip:bench@127.0.0.1:{src_port}>\r\n"
            + (f"Content-Type: application/sdp\r\n" if body else "")
            + f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


def sip_final(sock, what, timeout=5):
    """The first final answer on sock within timeout: (status, the whole message, its arrival in ns)."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        check(left > 0, f"no final answer to {what} within {timeout} s")
        sock.settimeout(left)
        data = sock.recv(65536)
        status = int(data.split(b" ", 2)[1])
        if status >= 200:
            return status, data.decode(errors="replace"), time.monotonic_ns()


def bench_sip_page(w, runs):
    """Direct pages one after another: [(INVITE to 200 OK ms, 200 OK to the first frame ms)]."""
    import re
    import socket
    dev = Device(w, "campage")
    relay = Relay(w, dev)
    gw = Gateway(w, [dev.config(port=relay.port)], name="gw-sip", start=False)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        sip_port = probe.getsockname()[1]
    with open(gw.config_file, "a") as f:
        f.write(f'\n[sip]\nlisten = "127.0.0.1:{sip_port}"\nallow = ["127.0.0.1"]\n\n'
                '[[sip.extension]]\nuser = "page"\ntarget = "campage"\n')
    gw.start()
    gw.wait_log("sip: listening on")
    tone = bytes(ulaw(int(8000 * math.sin(2 * math.pi * 440 * i / RATE))) for i in range(RATE))
    results = []
    for i in range(runs):
        sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sip.bind(("127.0.0.1", 0))
            rtp.bind(("127.0.0.1", 0))
            src = sip.getsockname()[1]
            invited = time.monotonic_ns()
            sip.sendto(sip_request("INVITE", "page", sip_port, i, 1, src, rtp.getsockname()[1]),
                       ("127.0.0.1", sip_port))
            status, answer, answered = sip_final(sip, "the INVITE")
            check(status == 200, f"page {i + 1}: the INVITE answered {status}")
            to_tag = re.search(r"^To:.*?(;tag=[^;\s]+)", answer, re.M | re.I).group(1)
            media = re.search(r"^m=audio (\d+)", answer, re.M).group(1)
            sip.sendto(sip_request("ACK", "page", sip_port, i, 1, src, to_tag=to_tag), ("127.0.0.1", sip_port))
            start = time.monotonic()
            for n in range(50):  # 1 s of PCMU at its own pace
                header = struct.pack("!BBHII", 0x80, 0, n, n * 160, 0x5EED0000 + i)
                rtp.sendto(header + tone[n * 160:(n + 1) * 160], ("127.0.0.1", int(media)))
                time.sleep(max(0.0, start + (n + 1) * 0.02 - time.monotonic()))
            sip.sendto(sip_request("BYE", "page", sip_port, i, 2, src, to_tag=to_tag), ("127.0.0.1", sip_port))
            status, _, _ = sip_final(sip, "the BYE")
            check(status == 200, f"page {i + 1}: the BYE answered {status}")
            dev.wait_connections(i + 1, timeout=10)  # each page its own connection, over before the next
            results.append((invited, answered))
        finally:
            sip.close()
            rtp.close()
    gateway_down(gw)
    arrived = relay.times()
    check(sorted(arrived) == list(range(runs)), f"relay saw connections {sorted(arrived)}, {runs} expected")
    return [((answered - invited) / 1e6, (arrived[i][0] - answered) / 1e6)
            for i, (invited, answered) in enumerate(results)]


# ---- UPnP play to first frame ------------------------------------------------

def bench_upnp(build, runs):
    """bench/upnp_bench.py's line: it runs in a network namespace of its own, so in a process of its own."""
    done = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "upnp_bench.py"), build, "--runs", str(runs)],
                          capture_output=True, text=True, timeout=300)
    if done.returncode == 77:
        return f"UPnP play to first frame: skipped ({done.stderr.strip()})"
    check(done.returncode == 0, f"upnp_bench.py exited {done.returncode}: {done.stderr.strip()[-2000:]}")
    return done.stdout.strip()


# ---- main --------------------------------------------------------------------

def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"nproc {len(os.sched_getaffinity(0))}, \"{model}\""


def load():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg())


def ms_stats(values):
    return (f"p50 {percentile(values, 50):.2f} ms, p99 {percentile(values, 99):.2f} ms, max {max(values):.2f} ms, "
            f"mean {statistics.mean(values):.2f} ms")


PARTS = ("say", "spread", "mqtt", "cpu", "talk")


def raise_fd_limit(n_devices):
    """Each stand-in device holds a pipe and a file here, the gateway inherits the limit: a thousand devices need
    more than the usual soft limit of 1024."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8 * n_devices + 256
    if soft != resource.RLIM_INFINITY and soft < want:
        new = want if hard == resource.RLIM_INFINITY else min(want, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--brief", action="store_true", help="a short smoke run (no figure worth keeping)")
    ap.add_argument("--runs", type=int, default=5, help="group starts at each size (5)")
    ap.add_argument("--chunks", type=int, default=500, help="8000 Hz talk chunks to time (500 = 20 s)")
    ap.add_argument("--talk-seconds", type=float, default=20.0, help="length of the 48000 Hz talk (20)")
    ap.add_argument("--seconds", type=float, default=10.0, help="length of the clip the 64 devices play (10)")
    ap.add_argument("--says", type=int, default=20, help="say requests to time (20)")
    ap.add_argument("--pages", type=int, default=20, help="SIP pages to time (20)")
    ap.add_argument("--mqtt", action="store_true", help="the MQTT group over three gateways alone")
    ap.add_argument("--sizes", default="16,64,128",
                    help="group sizes for the start spread; CPU and memory at those of 64 and more (16,64,128)")
    ap.add_argument("--parts", default=",".join(PARTS), help=f"what to measure ({','.join(PARTS)})")
    a = ap.parse_args()
    sizes = tuple(int(x) for x in a.sizes.split(","))
    parts = set(a.parts.split(","))
    check(all(n > 0 for n in sizes) and parts <= set(PARTS), f"--sizes {a.sizes} --parts {a.parts}")
    if a.brief:
        a.runs, a.chunks, a.talk_seconds, a.seconds, a.says, a.pages, sizes = 1, 20, 1.0, 1.0, 3, 3, (16, 64)
    raise_fd_limit(max(sizes))
    tools = os.path.join(a.build, "tools")
    gateway = os.path.join(a.build, "gateway", "vexan-gateway")
    w = Work(tools, gateway, os.path.join(a.build, "gateway_bench"))
    print(f"machine: {machine()}; {load()}", flush=True)
    try:
        if not a.mqtt and "say" in parts:
            lat = bench_say(w, a.says)
            print(f"say, a 12-word sentence, request to first frame on the device socket, {len(lat)} requests: median "
                  f"{statistics.median(lat):.1f} ms, p95 {percentile(lat, 95):.1f} ms, max {max(lat):.1f} ms "
                  f"(target 150 ms); {load()}", flush=True)
            pages = bench_sip_page(w, a.pages)
            answer, first = [p[0] for p in pages], [p[1] for p in pages]
            print(f"SIP page, direct, {len(pages)} pages: INVITE to 200 OK median {statistics.median(answer):.1f} ms, "
                  f"max {max(answer):.1f} ms; 200 OK to the first frame on the device socket median "
                  f"{statistics.median(first):.1f} ms, p95 {percentile(first, 95):.1f} ms, max {max(first):.1f} ms "
                  f"(target 200 ms); {load()}", flush=True)
            print(bench_upnp(a.build, a.says), flush=True)
        devs = [Device(w, f"dev{i:03d}") for i in range(MQTT_GATEWAYS * MQTT_PER_GATEWAY if a.mqtt else max(sizes))]
        if a.mqtt:
            return bench_mqtt(w, devs, a.runs)
        clip = w.synth("spread.wav", 1000, seed=13)
        n_frames = frames_for_samples(RATE)
        for n, spreads, kernel, total in bench_group_spread(w, devs, sizes if "spread" in parts else (), a.runs, clip,
                                                            n_frames):
            print(f"group start, {n} devices, first frames latest minus earliest, {len(spreads)} run{'s' if len(spreads) > 1 else ''}: median "
                  f"{statistics.median(spreads):.2f} ms, largest {max(spreads):.2f} ms "
                  f"(runs: {', '.join(f'{s:.2f}' for s in spreads)}; {kernel} of {total} frames stamped by the "
                  f"kernel; every device got all {n_frames} frames)", flush=True)

        if "mqtt" in parts:
            bench_mqtt(w, devs, a.runs)

        for n in [x for x in sizes if x >= 64] if "cpu" in parts else []:
            split, wall, audio, mem = bench_cpu_memory(w, devs[:n], a.seconds)
            cpu = sum(split)
            share = [f"{100 * x / audio:.3f}" for x in split]
            print(f"CPU with {n} devices playing {a.seconds:g} s each ({audio:.1f} device-seconds in {wall:.2f} s), "
                  f"gateway and {(n + 15) // 16} workers: {cpu:.3f} s of CPU, {100 * cpu / audio:.3f} % of one core "
                  f"per device (gateway user {share[0]} %, system {share[1]} %; workers user {share[2]} %, system "
                  f"{share[3]} %); {load()}", flush=True)
            totals = [g + sum(ws) for g, ws, _, _, _ in mem]
            peak = max(range(len(mem)), key=lambda i: totals[i])
            g, ws, fds, threads, _ = mem[peak]
            pss = max(x[4] for x in mem)
            print(f"resident memory while {n} play ({len(mem)} samples): largest sum {totals[peak] / 1024:.1f} MiB "
                  f"({totals[peak] / 1024 / n:.3f} MiB a device; gateway {g / 1024:.1f} MiB, workers "
                  f"{min(ws) / 1024:.1f} to {max(ws) / 1024:.1f} MiB each), median sum "
                  f"{statistics.median(totals) / 1024:.1f} MiB; largest PSS sum {pss / 1024:.1f} MiB "
                  f"({pss / 1024 / n:.3f} MiB a device); descriptors {fds} ({fds / n:.2f} a device), threads "
                  f"{threads} ({threads / n:.2f} a device), processes {1 + len(ws)}", flush=True)

        if "talk" not in parts:
            return 0
        lat = bench_talk_8k(w, a.chunks)
        print(f"talk latency at 8000 Hz, chunk complete on the WebSocket to frame on the device socket, {len(lat)} "
              f"chunks: {ms_stats(lat)}", flush=True)
        rows, delays = bench_talk_resampled(w, a.talk_seconds)
        steady = delays[len(delays) // 8:]  # after the filter has filled
        lat = [r[0] for r in rows]
        print(f"talk latency at 48000 Hz in {TALK_PIECE_MS} ms pieces, piece holding a frame's last sample to the "
              f"frame on the device socket, {len(rows)} frames: {ms_stats(lat)}", flush=True)
        print(f"  resampler's stated delay (soxr_delay) after each piece, the first eighth left out while the filter "
              f"fills: mean {statistics.mean(steady):.2f} ms, max {max(steady):.2f} ms; it held each "
              f"frame's last sample (pieces until it came out, by its counts): {ms_stats([r[1] for r in rows])}",
              flush=True)
        print(f"  latency minus that hold, i.e. piece that completed the frame to the frame: "
              f"{ms_stats([r[2] for r in rows])} (target p99 under 5 ms); p99 latency minus the largest stated delay "
              f"{percentile(lat, 99) - max(steady):.2f} ms; {load()}", flush=True)
        # Multicast paging needs a namespace of its own (lo's multicast route): its own process.
        paging = [sys.executable, os.path.join(ROOT, "bench", "paging_bench.py"), a.build,
                  "--seconds", str(2.0 if a.brief else 20.0)]
        done = subprocess.run(paging, capture_output=True, text=True, timeout=120)
        if done.returncode == 77:
            print("paging latency: not measured, no network namespace here", flush=True)
        else:
            check(done.returncode == 0, f"paging_bench.py exited {done.returncode}: {done.stderr.strip()[-2000:]}")
            print(done.stdout.strip() + f"; {load()}", flush=True)
    finally:
        w.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
