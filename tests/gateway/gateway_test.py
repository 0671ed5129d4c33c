#!/usr/bin/env python3
"""vexan-gateway end to end, one case per call:

    gateway_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

The gateway runs with a configuration written for the case, against
vexan-device stand-ins on 127.0.0.1 (port 0 everywhere, so cases run side by
side). Every program, request and socket wait is bounded in time.
"""

import asyncio
import http.client
import itertools
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import (FRAME_BYTES, FRAME_SAMPLES, Device, Fail, Gateway, Relay, Skip, Work, check,  # noqa: E402
                       frames_for_samples, note, read_line, run_cases, ws_connect, ws_next_json)

import websockets  # noqa: E402


def first_difference(got, want):
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return f"frame {i + 1} differs ({a[:8].hex()}... against {b[:8].hex()}...)"
    return f"{len(got)} frames received, {len(want)} expected"


def expect_frames(dev, want, what):
    got = dev.frames()
    check(got == want, f"{what}: {dev.name} did not receive the reference frames: {first_difference(got, want)}")


def expect_result(job, state, code, name, frames=None):
    check(len(job["results"]) == 1, f"one result expected: {job}")
    r = job["results"][0]
    check(r["state"] == state and r["code"] == code and r["name"] == name,
          f"result {r['state']} {r['code']} {r['name']}, expected {state} {code} {name}: {job}")
    check(isinstance(r.get("message"), str) and r["message"], f"result without a message: {r}")
    if frames is not None:
        check(r["frames"] == frames, f"result says {r['frames']} frames, expected {frames}")
    return r


def rms_blocks(samples):
    """RMS of each frame's worth of decoded samples."""
    out = []
    for i in range(0, len(samples), FRAME_SAMPLES):
        block = samples[i:i + FRAME_SAMPLES]
        out.append((sum(s * s for s in block) / len(block)) ** 0.5)
    return out


def sine_wav(w, name, samples, freq=1000, vol=0.5):
    """A tone of exactly this many samples, 8000 Hz mono 16-bit."""
    path = w.path(name)
    subprocess.run(["sox", "-r", "8000", "-n", "-c", "1", "-b", "16", path, "synth", f"{samples}s", "sine", str(freq),
                    "vol", str(vol)], check=True, timeout=30)
    return path


def raw_exchange(port, head, body=b"", timeout=10):
    """Sends a request by hand (the body may be refused half way) and returns the status and the answer."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(head)
        try:
            for i in range(0, len(body), 65536):
                s.sendall(body[i:i + 65536])
        except OSError:
            pass  # the gateway may answer and close before the whole body is in
        data = b""
        end = time.monotonic() + timeout
        while b"\r\n\r\n" not in data and time.monotonic() < end:
            try:
                chunk = s.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
        return (int(m.group(1)) if m else None), data
    finally:
        s.close()


def wait_until(cond, timeout, what, now=None, step=0.02):
    """Polls cond; on time-out says what did not happen and, with now(), what there was instead."""
    end = time.monotonic() + timeout
    while not cond():
        check(time.monotonic() < end, f"after {timeout} s still waiting for {what}" + (f"; now {now()}" if now else ""))
        time.sleep(step)


# ---- cases -------------------------------------------------------------------

def case_play_exact(w):
    """A WAV arrives frame for frame as the offline encoder makes it; the job, device and metrics agree."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    clip = w.synth("clip.wav", 2000, seed=3)
    ref_frames, ref_samples = w.encode(clip)
    check(len(ref_frames) == 50, f"vexan-encode made {len(ref_frames)} frames of 2 s")
    job, took = gw.play_wait("cam1", clip)
    check(job["state"] == "done" and abs(job["duration"] - 2.0) < 0.01, f"job {job}")
    expect_result(job, "done", 1, "SA_OK", frames=50)
    # Paced at playback speed: "done" means played, within the 200 ms lead.
    check(1.6 <= took < 3.5, f"2 s of audio was done after {took:.2f} s")
    # Idle as soon as its job is done, though its connection may still be closing.
    d = gw.devices()["cam1"]
    check(d["state"] == "idle" and d["job"] is None and d["queue"] == 0 and d["last_error"] is None, f"device {d}")
    check(d["frames_sent"] == 50 and abs(d["seconds_sent"] - 2.0) < 0.05, f"device totals {d}")
    check(gw.metric("vexan_frames_sent_total", device="cam1") == 50, "vexan_frames_sent_total is not 50")
    # The encoded frames as the device receives them, not the PCM they were made from.
    sent, wire = gw.metric("vexan_bytes_sent_total", device="cam1"), sum(map(len, ref_frames))
    check(sent == wire, f"vexan_bytes_sent_total is {sent}, expected {wire} (50 encoded frames; "
          f"{50 * FRAME_BYTES} would be their PCM)")
    dev.wait_connections(1)
    expect_frames(dev, ref_frames, "WAV play")
    check(dev.samples() == ref_samples, "decoded audio differs from the encoder's reconstruction")
    s = dev.stop()
    check(s["connections"] == 1 and s["malformed"] == 0, f"device summary {s}")
    note(f"50 frames exact, done after {took:.2f} s")


def case_play_flac(w):
    """A 44.1 kHz stereo FLAC arrives as 8000 Hz mono of the right length and sounds like its source."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    clip = w.synth("clip.wav", 3000, seed=5)
    flac = w.path("clip44s.flac")
    subprocess.run(["sox", clip, "-r", "44100", "-c", "2", flac], check=True, timeout=30)
    job, _ = gw.play_wait("cam1", flac)
    check(abs(job["duration"] - 3.0) < 0.01, f"duration {job['duration']} for 3 s of FLAC")
    expect_result(job, "done", 1, "SA_OK", frames=75)
    dev.wait_connections(1)
    samples = dev.samples()  # checks 8000 Hz mono 16-bit
    check(len(samples) == 75 * FRAME_SAMPLES, f"{len(samples)} samples received, expected {75 * FRAME_SAMPLES}")
    out = w.run("vexan-snr", "--min", "10", clip, dev.wav_file)
    note(f"75 frames, SNR against the 8 kHz source: {out.strip()}")


def case_tts(w):
    """docs/api.md's text-to-speech line: espeak-ng's WAV from a pipe (length unknown in its header) plays whole."""
    if not (shutil.which("espeak-ng") and shutil.which("curl")):
        raise Skip("espeak-ng or curl not found")
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config(groups=["yard"])])
    text = "The gate is open"
    spoken = w.path("spoken.wav")
    subprocess.run(["espeak-ng", "-w", spoken, text], check=True, timeout=30)
    n = int(subprocess.run(["soxi", "-s", spoken], capture_output=True, check=True, timeout=30).stdout)
    rate = int(subprocess.run(["soxi", "-r", spoken], capture_output=True, check=True, timeout=30).stdout)
    want = frames_for_samples(round(n * 8000 / rate))
    header = w.path("auth.header")
    with open(os.open(header, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(f"Authorization: Bearer {gw.token}\n")
    line = (f'espeak-ng --stdout "{text}" | curl -sS -H @{header} --data-binary @- '
            f'"http://127.0.0.1:{gw.port}/api/groups/yard/play?wait=true"')
    try:
        p = subprocess.run(["bash", "-o", "pipefail", "-c", line], capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        raise Fail("the espeak-ng | curl pipe still running after 30 s (waiting for the job's answer)")
    check(p.returncode == 0, f"the pipe exited {p.returncode}: {p.stderr.decode()}")
    job = json.loads(p.stdout)
    check(job["state"] == "done" and abs(job["duration"] - n / rate) < 0.01, f"job {job}")
    got = job["results"][0]["frames"]
    check(abs(got - want) <= 1, f"{got} frames sent for {n / rate:.3f} s of speech, about {want} expected")
    dev.wait_connections(1)
    check(dev.connection_frame_counts() == [got], f"the device got {dev.connection_frame_counts()} frames")
    note(f"{n / rate:.2f} s of speech at {rate} Hz: {got} frames")


def case_group_play(w):
    """Three devices of a group get the same frames, their first frames within 100 ms of each other.

    The start is taken where it can be seen: a relay between the gateway and each device stamps the moment
    each frame is complete on the gateway's socket (CLOCK_MONOTONIC, one clock for all three)."""
    devs = [Device(w, f"cam{i}") for i in (1, 2, 3)]
    relays = [Relay(w, d) for d in devs]
    other = Device(w, "cam4")
    gw = Gateway(w, [d.config(groups=["yard", "all"], port=r.port) for d, r in zip(devs, relays)] +
                 [other.config(groups=["all"])])
    groups = {g["name"]: sorted(g["devices"]) for g in gw.get_json("/api/devices")["groups"]}
    check(groups.get("yard") == ["cam1", "cam2", "cam3"], f"groups {groups}")
    clip = w.synth("clip.wav", 2000, seed=9)
    ref_frames, _ = w.encode(clip)
    job, _ = gw.play_wait("yard", clip, group=True)
    check(job["state"] == "done", f"group job {job}")
    results = {x["device"]: x for x in job["results"]}
    check(sorted(results) == ["cam1", "cam2", "cam3"], f"results for {sorted(results)}")
    for name, x in results.items():
        check(x["state"] == "done" and x["code"] == 1 and x["frames"] == 50, f"{name}: {x}")
    starts, ends = [], []
    for d, rl in zip(devs, relays):
        d.wait_connections(1)
        expect_frames(d, ref_frames, "group play")
        t = rl.times()
        check(len(t) == 1 and len(t[0]) == 50, f"relay for {d.name} saw {[len(v) for v in t.values()]} frames")
        starts.append(t[0][0])
        ends.append(t[0][-1])
    spread = (max(starts) - min(starts)) / 1e6
    check(spread < 100, f"first frames {spread:.1f} ms apart")
    other.stop()
    check(other.summary["connections"] == 0, "a device outside the group was played to")
    note(f"3 x 50 frames exact; first frames {spread:.1f} ms apart, last ones {(max(ends) - min(ends)) / 1e6:.1f} ms")


def case_queue(w):
    """Jobs for one device play in order; 202 answers, job states, DELETE stops and clears."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    # Three tones of their own lengths and levels, so that the decoded audio shows the order whatever the
    # connections: 15 loud, 25 soft and 10 medium frames.
    spec = [("a", 15, 0.6), ("b", 25, 0.1), ("c", 10, 0.3)]
    jobs = []
    for name, frames, vol in spec:
        r = gw.play("cam1", sine_wav(w, f"{name}.wav", frames * FRAME_SAMPLES, vol=vol))
        check(r.status == 202, f"POST play: expected 202, got {r}")
        j = r.json()
        check(isinstance(j["job"], str) and abs(j["duration"] - frames * FRAME_SAMPLES / 8000) < 0.001 and
              j["devices"] == ["cam1"], f"202 answer {j}")
        jobs.append(j["job"])
    check(len(set(jobs)) == 3, f"job ids {jobs}")
    d = gw.devices()["cam1"]
    check(d["job"] == jobs[0] and d["queue"] == 2, f"after three posts the device shows {d}")
    check(gw.get_json(f"/api/jobs/{jobs[2]}")["state"] == "queued", "the third job is not queued")
    playing = gw.wait_job(jobs[0], states=("playing", "done"))
    check(playing["results"][0]["device"] == "cam1", f"job {playing}")
    done = [gw.wait_job(j) for j in jobs]
    for j, (_, frames, _) in zip(done, spec):
        check(j["state"] == "done", f"job {j}")
        expect_result(j, "done", 1, "SA_OK", frames=frames)
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", j["created"]), f"created {j['created']!r}")
    wait_until(lambda: sum(dev.connection_frame_counts()) == 50, 5, "50 frames ended at the device",
               now=lambda: f"frames of each connection {dev.connection_frame_counts()}")
    levels = {name: vol * 32767 / 2 ** 0.5 for name, _, vol in spec}
    heard = [min(levels, key=lambda n: abs(math.log(max(x, 1) / levels[n]))) for x in rms_blocks(dev.samples())]
    runs = [(k, len(list(g))) for k, g in itertools.groupby(heard)]
    check(runs == [(name, frames) for name, frames, _ in spec], f"the device heard {runs}")

    # Stop: the current job ends as stopped and the queue is cleared without reaching the device.
    dev = Device(w, "cam2")
    gw = Gateway(w, [dev.config()], name="gateway2")
    long_clip, short = w.synth("long.wav", 3000, seed=4), w.synth("short.wav", 500, seed=5)
    current, queued = gw.play_ok("cam2", long_clip), gw.play_ok("cam2", short)
    gw.wait_device_state("cam2", ("playing",))
    time.sleep(0.5)
    t0 = time.monotonic()
    r = gw.request("DELETE", "/api/devices/cam2/play")
    check(r.status == 200 and r.json().get("stopped") is True and r.json().get("cleared") == 1, f"DELETE play: {r}")
    j = gw.wait_job(current, timeout=2)
    took = time.monotonic() - t0
    check(j["state"] == "stopped" and j["results"][0]["state"] == "stopped", f"stopped job {j}")
    sent = j["results"][0]["frames"]
    check(0 < sent < 75, f"stopped job sent {sent} frames")
    q = gw.get_json(f"/api/jobs/{queued}")
    check(q["state"] not in ("queued", "playing", "done"), f"cleared job {q}")
    d = gw.wait_device_state("cam2", ("idle",), timeout=2)
    check(d["queue"] == 0 and d["job"] is None, f"after DELETE the device shows {d}")
    dev.wait_connections(1)
    time.sleep(0.3)
    got = dev.connection_frame_counts()
    check(got == [sent], f"the device got {got} frames after the stop, the job says {sent}")
    check(gw.get(f"/api/jobs/{int(current) + 1000}").status == 404, "unknown job not 404")
    note(f"order {runs}; stopped after {sent} frames, {took * 1000:.0f} ms from DELETE to stopped")


async def talk_session(url, pieces, rate=None):
    """Sends the pieces as binary messages; returns the acks in order."""
    ws = await ws_connect(url)
    try:
        if rate is not None:
            await ws.send('{"rate": %d}' % rate)
        hello = await ws_next_json(ws, what="the talking message")
        check(hello.get("type") == "talking", f"first message {hello}")
        acks = []
        reader = asyncio.ensure_future(collect_acks(ws, len(pieces), acks))
        for p in pieces:
            await ws.send(p)
            await asyncio.sleep(0.002)
        try:
            await asyncio.wait_for(reader, 15)
        except asyncio.TimeoutError:
            raise Fail(f"{len(acks)} of {len(pieces)} acks after 15 s (waiting for the rest)")
        return hello, acks
    finally:
        await ws.close()


async def collect_acks(ws, n, acks):
    while len(acks) < n:
        m = await ws_next_json(ws, timeout=15, what=f"ack {len(acks) + 1} of {n}")
        check(m.get("type") == "ack", f"message {m} while talking")
        acks.append(m)


def uneven_pieces(data, sizes=(1, 641, 643, 1000, 3, 1283, 642, 77, 5000, 2)):
    pieces, off, i = [], 0, 0
    while off < len(data):
        pieces.append(data[off:off + sizes[i % len(sizes)]])
        off += len(pieces[-1])
        i += 1
    return pieces


def case_talk_exact(w):
    """PCM in uneven pieces over the WebSocket arrives as exactly the frames of the whole stream."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    raw = w.synth("talk.raw", 1500, seed=7, raw=True)
    with open(raw, "ab") as f:
        f.write(os.urandom(202))  # the stream ends mid-chunk: the last frame is padded
    with open(raw, "rb") as f:
        data = f.read()
    ref_frames, _ = w.encode(raw, raw=True)
    pieces = uneven_pieces(data)
    hello, acks = asyncio.run(talk_session(gw.ws_url("/api/devices/cam1/talk"), pieces))
    check(hello["devices"] == ["cam1"], f"talking message {hello}")
    total = 0
    for seq, (p, a) in enumerate(zip(pieces, acks), 1):
        total += len(p)
        # Every chunk goes out as soon as it is whole: no chunk held back past its last byte.
        check(a["seq"] == seq and a["bytes"] == total and a["frames"] == total // FRAME_BYTES,
              f"ack {a} after message {seq} ({total} bytes in)")
    dev.wait_connections(1)
    expect_frames(dev, ref_frames, "talk")
    d = gw.wait_device_state("cam1", ("idle",))
    check(d["frames_sent"] == len(ref_frames), f"device totals after talk {d}")
    check(gw.metric("vexan_talk_sessions_total", device="cam1") == 1, "vexan_talk_sessions_total is not 1")

    # At 16 kHz, named in a first text message: resampled to 8000 Hz, about half the samples.
    raw16 = w.path("talk16.raw")
    subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", raw, "-t", "raw", "-r",
                    "16000", raw16], check=True, timeout=30)
    with open(raw16, "rb") as f:
        data16 = f.read()
    asyncio.run(talk_session(gw.ws_url("/api/devices/cam1/talk"), uneven_pieces(data16), rate=16000))
    wait_until(lambda: len(dev.connection_frame_counts()) == 2, 5, "the second talk ended at the device",
               now=lambda: f"frames of each connection {dev.connection_frame_counts()}")
    n16 = dev.connection_frame_counts()[1]
    check(abs(n16 - len(ref_frames)) <= 1, f"16 kHz talk gave {n16} frames, about {len(ref_frames)} expected")
    note(f"{len(pieces)} pieces, {len(ref_frames)} frames exact; 16 kHz talk gave {n16} frames")


def case_talk_group(w):
    """A talk to a group: every reachable device gets exactly the stream's frames; one that is down is named."""
    gone = Device(w, "gone")
    gone.stop()  # its port is free now: connecting is refused
    devs = [Device(w, "cam1"), Device(w, "cam2")]
    gw = Gateway(w, [d.config(groups=["yard"]) for d in devs] + [gone.config(groups=["yard"])])
    raw = w.synth("talk.raw", 1000, seed=13, raw=True)
    with open(raw, "rb") as f:
        data = f.read()
    ref_frames, _ = w.encode(raw, raw=True)

    async def talk():
        ws = await ws_connect(gw.ws_url("/api/groups/yard/talk"))
        try:
            first = [await ws_next_json(ws, what="the talking and the error message") for _ in range(2)]
            for i in range(0, len(data), 1000):
                await ws.send(data[i:i + 1000])
            n, last = (len(data) + 999) // 1000, {}
            while last.get("seq") != n:
                last = await ws_next_json(ws, what=f"ack {n}, the last (the one before: {last})")
            return first, last
        finally:
            await ws.close()

    first, last = asyncio.run(talk())
    by_type = {m.get("type"): m for m in first}
    check(set(by_type) == {"talking", "error"}, f"first messages {first}")
    check(sorted(by_type["talking"]["devices"]) == ["cam1", "cam2"], f"talking message {by_type['talking']}")
    e = by_type["error"]
    check(e["device"] == "gone" and e["code"] == -206 and e["name"] == "SA_ERR_CONNECT_FAILED", f"error message {e}")
    check(last["frames"] == len(data) // FRAME_BYTES, f"last ack {last}")
    for d in devs:
        d.wait_connections(1)
        expect_frames(d, ref_frames, "group talk")
    check(gw.devices()["gone"]["last_error"]["code"] == -206, "the device that is down shows no -206")
    note(f"2 x {len(ref_frames)} frames exact; {e['device']} reported {e['code']}")


def case_talk_during_play(w):
    """A talk during a play pauses the job; it resumes after the talk and finishes whole."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    tone = sine_wav(w, "tone.wav", 75 * FRAME_SAMPLES)  # 3 s of a loud tone, exactly 75 frames
    silence = bytes(25 * FRAME_BYTES)  # 1 s of talk, exactly 25 frames
    job = gw.play_ok("cam1", tone)
    gw.wait_device_state("cam1", ("playing",))
    time.sleep(0.8)

    async def talk():
        ws = await ws_connect(gw.ws_url("/api/devices/cam1/talk"))
        try:
            hello = await ws_next_json(ws, what="the talking message")
            check(hello.get("type") == "talking", f"first message {hello}")
            state = await asyncio.get_running_loop().run_in_executor(None, lambda: gw.devices()["cam1"]["state"])
            check(state == "talking", f"device state {state} during a talk")
            playing = await asyncio.get_running_loop().run_in_executor(
                None, lambda: gw.metric("vexan_device_playing", device="cam1"))
            check(playing == 1, f"vexan_device_playing is {playing} while cam1 talks over its paused job, not 1")
            for i in range(0, len(silence), FRAME_BYTES):
                await ws.send(silence[i:i + FRAME_BYTES])
                await asyncio.sleep(0.04)
            last = {}
            while last.get("seq") != 25:
                last = await ws_next_json(ws, what=f"ack 25, the last (the one before: {last})")
            check(last["frames"] == 25, f"last ack {last}")
        finally:
            await ws.close()

    asyncio.run(talk())
    j = gw.wait_job(job, timeout=10)
    check(j["state"] == "done", f"the paused job ended {j['state']}: {j}")
    expect_result(j, "done", 1, "SA_OK", frames=75)
    wait_until(lambda: sum(dev.connection_frame_counts()) == 100, 5, "100 frames ended at the device",
               now=lambda: f"frames of each connection {dev.connection_frame_counts()}")
    loud = [x > 3000 for x in rms_blocks(dev.samples())]
    check(len(loud) == 100, f"{len(loud)} frames at the device")
    # Tone, then the whole talk, then the rest of the tone: paused, not ended, nothing lost or repeated.
    k = loud.index(False) if False in loud else 100
    check(0 < k < 75 and loud == [True] * k + [False] * 25 + [True] * (75 - k),
          "frames are not tone, 25 talk frames, rest of the tone: " + "".join("T" if x else "." for x in loud))
    note(f"paused after {k} tone frames, resumed for the other {75 - k}; connections {dev.connection_frame_counts()}")


def case_auth(w):
    """No token, wrong token, the token in the query and for WebSockets; the token never logged."""
    dev = Device(w, "cam1")
    token = "gw-" + os.urandom(16).hex()
    gw = Gateway(w, [dev.config()], token=token)
    clip = w.synth("clip.wav", 300)
    with open(clip, "rb") as f:
        body = f.read()
    near = [None, "", "wrong", token[:-1], token + "x", token[:-1] + ("0" if token[-1] != "0" else "1"),
            token.upper()]
    # Each bad token from a loopback address of its own, so that the wrong-token throttle stays out of it.
    for i, tok in enumerate(near):
        source = f"127.0.0.{10 + i}"
        for method, path in [("GET", "/api/devices"), ("GET", "/metrics"), ("GET", "/api/jobs/1"),
                             ("POST", "/api/devices/cam1/play"), ("DELETE", "/api/devices/cam1/play")]:
            r = gw.request(method, path, body=body if method == "POST" else None, token=tok, source=source)
            check(r.status == 401, f"{method} {path} with token {tok!r}: expected 401, got {r}")
            check(r.headers.get("www-authenticate", "").startswith("Bearer"), "401 without WWW-Authenticate: Bearer")
            check(r.json().get("error"), f"401 without an error message: {r}")
        if tok:
            r = gw.request("GET", f"/api/devices?token={tok}", token=None, source=source)
            check(r.status == 401, f"?token={tok!r}: expected 401, got {r}")
    check(gw.get("/api/devices").status == 200, "the right Bearer token is refused")
    # The query carries a token on WebSocket upgrades alone.
    check(gw.get(f"/api/devices?token={token}", token=None).status == 401, "the right ?token= taken on a plain GET")
    check(gw.get("/metrics").status == 200, "/metrics refused with the token")
    r = gw.get("/healthz", token=None)
    check(r.status == 200 and r.body.strip() == b"ok", f"/healthz without a token: {r}")

    async def ws_status(url, **kw):
        try:
            ws = await ws_connect(url, **kw)
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code
        try:
            hello = await ws_next_json(ws)
            check(hello.get("type") == "talking", f"first message {hello}")
            return 101
        finally:
            await ws.close()

    path = "/api/devices/cam1/talk"
    for tok, want in [(None, 401), ("wrong", 401), (token[:-1], 401), (token, 101)]:
        got = asyncio.run(ws_status(gw.ws_url(path, token=tok)))
        check(got == want, f"WebSocket talk with ?token={tok!r}: expected {want}, got {got}")
    # The talk just closed still ends on the device; a new one before that is refused as busy.
    gw.wait_device_state("cam1", ("idle",))
    got = asyncio.run(ws_status(gw.ws_url(path, token=None), extra_headers={"Authorization": f"Bearer {token}"}))
    check(got == 101, f"WebSocket talk with the Bearer header: got {got}")
    rc, _ = gw.stop()
    check(rc == 0, f"gateway exited {rc}")
    dev.stop()
    check(dev.summary["connections"] == 2, f"device saw {dev.summary['connections']} connections, the two talks only")
    log = gw.log()
    check(token not in log and token[:-1] not in log, "the token appears in the gateway's log")
    check(dev.password not in log, "the device password appears in the gateway's log")
    note(f"{len(near)} bad tokens x 5 endpoints refused; WebSocket ?token= and header accepted")


def case_errors(w):
    """404, 405, 409, 413, 415, 429 with a JSON message each; refused work never reaches the device."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config(groups=["yard"])], max_upload_mb=1, max_queue=2)
    clip = w.synth("clip.wav", 300)
    with open(clip, "rb") as f:
        wav = f.read()
    table = [
        ("POST", "/api/devices/nope/play", wav, 404),
        ("POST", "/api/groups/nope/play", wav, 404),
        ("DELETE", "/api/devices/nope/play", None, 404),
        ("DELETE", "/api/groups/nope/play", None, 404),
        ("GET", "/api/jobs/nope", None, 404),
        ("GET", "/api/jobs/424242", None, 404),
        ("GET", "/api/nothing", None, 404),
        ("PUT", "/api/devices/cam1/play", wav, 405),
        ("GET", "/api/devices/cam1/play", None, 405),
        ("POST", "/api/devices/cam1/play", b"this is not audio at all\n" * 40, 415),
        ("POST", "/api/devices/cam1/play", wav[:30], 415),  # a WAV header cut short
    ]
    for method, path, body, want in table:
        r = gw.request(method, path, body=body)
        check(r.status == want, f"{method} {path}: expected {want}, got {r}")
        check(r.json().get("error"), f"{method} {path}: no error message in {r}")
        if want == 415:
            note(f"415 says: {r.json()['error']}")
    # Over max_upload_mb (1): refused, whether or not the gateway reads the whole body first.
    big = bytes(3 * 1024 * 1024)
    head = (f"POST /api/devices/cam1/play HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {gw.token}\r\n"
            f"Content-Length: {len(big)}\r\n\r\n").encode()
    status, answer = raw_exchange(gw.port, head, big)
    check(status == 413, f"3 MiB upload over a 1 MB limit: expected 413, got {answer[:200]!r}")

    async def ws_status(path):
        try:
            ws = await ws_connect(gw.ws_url(path))
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code
        await ws.close()
        return 101

    async def busy():
        first = await ws_connect(gw.ws_url("/api/devices/cam1/talk"))
        try:
            check((await ws_next_json(first)).get("type") == "talking", "first talk did not begin")
            return await ws_status("/api/devices/cam1/talk"), await ws_status("/api/groups/yard/talk")
        finally:
            await first.close()

    for path in ("/api/devices/nope/talk", "/api/groups/nope/talk"):
        got = asyncio.run(ws_status(path))
        check(got == 404, f"WebSocket {path}: expected 404, got {got}")
    got = asyncio.run(busy())
    check(got == (409, 409), f"a second talk to a talking device: expected 409 twice, got {got}")
    check(gw.get("/healthz").status == 200, "gateway unhealthy after the errors")
    d = gw.devices()["cam1"]
    check(d["frames_sent"] == 0 and d["job"] is None, f"device after refused requests {d}")

    # max_queue = 2: one job playing and two waiting fill the device; the next is refused.
    long_clip = w.synth("long.wav", 3000)
    gw.play_ok("cam1", long_clip)
    gw.wait_device_state("cam1", ("playing",))
    for _ in range(2):
        gw.play_ok("cam1", long_clip)
    r = gw.play("cam1", clip)
    check(r.status == 429 and r.json().get("error"), f"a fourth job over max_queue 2: expected 429, got {r}")
    r = gw.request("DELETE", "/api/devices/cam1/play")
    check(r.status == 200 and r.json().get("cleared") == 2, f"DELETE after 429: {r}")
    note(f"{len(table) + 5} refusals as documented")


def trickle(port, head, limit):
    """Sends head, then one more byte every 0.25 s; returns the seconds until the gateway cut the
    connection (None if it never did within limit) and what it answered."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(head)
    t0 = time.monotonic()
    answer = b""
    try:
        while time.monotonic() - t0 < limit:
            try:
                s.sendall(b"X")
            except OSError:
                return time.monotonic() - t0, answer
            s.settimeout(0.25)
            try:
                chunk = s.recv(4096)
                if not chunk:
                    return time.monotonic() - t0, answer
                answer += chunk
            except socket.timeout:
                pass
            except OSError:
                return time.monotonic() - t0, answer
        return None, answer
    finally:
        s.close()


def case_slow_header(w):
    """A header or a body sent a byte at a time is cut off at its time limit; others are served meanwhile;
    idle connections over max_connections are turned away."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()], header_timeout_ms=1500, body_timeout_ms=1500)
    results = {}

    def slow(name, head):
        results[name] = trickle(gw.port, head, 20)

    auth = f"Authorization: Bearer {gw.token}\r\n"
    clients = [threading.Thread(target=slow, args=("header", b"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n")),
               threading.Thread(target=slow, args=("body", (f"POST /api/devices/cam1/play HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                           f"{auth}Content-Length: 100000\r\n\r\n").encode()))]
    for t in clients:
        t.start()
    time.sleep(0.3)
    check(gw.get("/healthz", timeout=5).status == 200, "the gateway did not serve others meanwhile")
    for t in clients:
        t.join(30)
    for name, (after, answer) in sorted(results.items()):
        status = answer.split(b"\r\n")[0].decode(errors="replace") or "no answer"
        check(after is not None, f"a {name} trickled for 20 s was not cut off")
        check(1.2 <= after < 4, f"a {name} trickled was cut off after {after:.1f} s; the limit is 1.5 s")
        check(b" 200 " not in answer.split(b"\r\n")[0], f"the trickled {name} was answered {status}")
        note(f"{name} cut off after {after:.1f} s ({status})")

    # max_connections = 3: three idle clients fill it, a fourth is told 503 (the room kept beyond the cap
    # serves /healthz alone); once the idle ones are cut off at the header limit, the gateway serves again.
    gw = Gateway(w, [], name="gateway2", max_connections=3, header_timeout_ms=1000)
    idle = [socket.create_connection(("127.0.0.1", gw.port), timeout=5) for _ in range(3)]
    try:
        time.sleep(0.3)
        r = gw.get("/api/devices", timeout=5)
        check(r.status == 503 and r.headers.get("retry-after"), f"a fourth connection over max_connections 3: {r}")
        check(gw.get("/healthz", timeout=5).status == 200, "/healthz refused while the cap was reached")
        time.sleep(1.5)
        check(gw.get("/api/devices", timeout=5).status == 200, "not served again after the idle clients were cut off")
    finally:
        for x in idle:
            x.close()


def read_answer(s, limit=5):
    """The status line and headers (lower-case names) of what the gateway writes on s, read for at most limit s:
    until the end of the header and the body its Content-Length gives, or the connection's end."""
    end, got = time.monotonic() + limit, b""
    while time.monotonic() < end:
        head, sep, body = got.partition(b"\r\n\r\n")
        if sep:
            lines = head.decode(errors="replace").split("\r\n")
            headers = dict((k.strip().lower(), v.strip()) for k, _, v in (x.partition(":") for x in lines[1:]))
            if len(body) >= int(headers.get("content-length", "0")):
                return lines[0], headers
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
    return got.decode(errors="replace").split("\r\n")[0], {}


def case_connection_caps(w):
    """max_connections_per_client and max_connections (with reserved_connections beyond it) are the connections
    held open, exactly: one more is told 503 with Retry-After at once, before it sends anything; another address
    is still served when one address is at its own cap. Over max_connections and the reserve, a reserve connection
    idle between requests gives up its slot instead: it is closed, and the newer one, in the reserve now, is told
    503 with Retry-After for anything but /healthz and DELETE, while the three within the cap stay open."""
    for what, settings, source, held in [
            ("max_connections_per_client 4", {"max_connections_per_client": 4}, "127.0.0.2", 4),
            ("max_connections 3 and reserved_connections 1", {"max_connections": 3, "reserved_connections": 1},
             "127.0.0.1", 4)]:
        gw = Gateway(w, [], name=f"gateway_{held}_{source}", **settings)
        conns = []
        try:
            # Each held one is answered first: then the gateway counts it.
            for i in range(held):
                s = socket.create_connection(("127.0.0.1", gw.port), timeout=5, source_address=(source, 0))
                conns.append(s)
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                status, _ = read_answer(s)
                check(" 200 " in status + " ", f"{what}: connection {i + 1} of {held} was answered {status!r}")
            s = socket.create_connection(("127.0.0.1", gw.port), timeout=5, source_address=(source, 0))
            conns.append(s)
            if "reserved_connections" in settings:
                # The close is the event: it comes once the newer connection is accepted, 5 s is far over that.
                conns[held - 1].settimeout(5)
                try:
                    closed = conns[held - 1].recv(1) == b""
                except socket.timeout:
                    raise Fail(f"{what}: the idle reserve connection was still open 5 s after a newer one came")
                check(closed, f"{what}: the idle reserve connection was not closed")
                s.sendall(b"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                for x in conns[:held - 1]:
                    x.setblocking(False)
                    try:
                        x.recv(1)
                        raise Fail(f"{what}: a connection within the cap was closed")
                    except BlockingIOError:
                        pass
            status, headers = read_answer(s)
            check(status.startswith("HTTP/1.1 503"), f"{what}: connection {held + 1} was answered {status!r}")
            check(headers.get("retry-after") == "1", f"{what}: the 503 has no Retry-After: 1: {headers}")
            if source != "127.0.0.1":
                check(gw.get("/healthz", source="127.0.0.3").status == 200, f"{what}: another address refused")
        finally:
            for s in conns:
                s.close()
        gw.stop()
    note("per address and in all: the connection over the cap told 503 with Retry-After: 1")


def failed_play(gw, name, clip, code, symbol):
    """A play that must fail with the library's code, soon; returns its result and how long it took."""
    job, took = gw.play_wait(name, clip)
    check(job["state"] == "failed", f"job {job}")
    res = expect_result(job, "failed", code, symbol)
    check(took < 5, f"the failure took {took:.1f} s")
    return res, took


def case_device_down(w):
    """An unreachable device fails its job with -206; the next job on another device plays."""
    gone = Device(w, "gone")
    gone.stop()  # its port is free now: connecting is refused
    live = Device(w, "live")
    gw = Gateway(w, [gone.config(), live.config()])
    clip = w.synth("clip.wav", 1000, seed=2)
    ref_frames, _ = w.encode(clip)
    _, took = failed_play(gw, "gone", clip, -206, "SA_ERR_CONNECT_FAILED")
    d = gw.devices()["gone"]
    e = d["last_error"]
    check(d["state"] == "error" and e and e["code"] == -206 and e["name"] == "SA_ERR_CONNECT_FAILED" and e["message"],
          f"device after the failure {d}")
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", e["time"]), f"error time {e['time']!r}")
    check(gw.metric("vexan_errors_total", device="gone", code="-206", reason="refused") == 1,
          "vexan_errors_total for -206, refused, is not 1")
    expect_result(gw.play_wait("live", clip)[0], "done", 1, "SA_OK", frames=25)
    live.wait_connections(1)
    expect_frames(live, ref_frames, "play after a failed device")
    note(f"-206 after {took * 1000:.0f} ms; the next job played 25 frames")


def case_device_closes(w):
    """A device that closes mid-play fails the job with -208; the gateway serves on."""
    dev = Device(w, "cam1", "--close-after", 10)
    gw = Gateway(w, [dev.config()])
    clip = w.synth("clip.wav", 2000, seed=4)
    for attempt in (1, 2):
        res, took = failed_play(gw, "cam1", clip, -208, "SA_ERR_SEND_FAILED")
        check(10 <= res["frames"] < 50, f"result says {res['frames']} frames went out")
        wait_until(lambda: len(dev.connection_frame_counts()) == attempt, 5, f"the end of connection {attempt}",
                   now=lambda: f"frames of each connection {dev.connection_frame_counts()}")
    d = gw.devices()["cam1"]
    check(d["state"] == "error" and d["last_error"]["code"] == -208, f"device {d}")
    check(gw.get("/healthz").status == 200, "gateway unhealthy after -208")
    check(dev.connection_frame_counts() == [10, 10], f"device counts {dev.connection_frame_counts()}")
    check(gw.metric("vexan_errors_total", device="cam1", code="-208", reason="closed") == 2,
          "vexan_errors_total for -208, closed, is not 2")
    note(f"-208 twice, the second after {took * 1000:.0f} ms")


def post_all(gw, names, clip):
    jobs, errors = {}, []

    def post(name):
        try:
            jobs[name] = gw.play_ok(name, clip)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(f"{name}: {e}")

    threads = [threading.Thread(target=post, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    unanswered = sorted(set(names) - set(jobs) - {e.split(":")[0] for e in errors})
    check(not errors and not unanswered, f"posting plays: {errors}; still waiting after 30 s on {unanswered}")
    return jobs


def case_seventeen(w):
    """17 devices, 17 plays at once: 16 play, one waits for an instance; all finish with every frame."""
    devs = [Device(w, f"cam{i:02d}") for i in range(1, 18)]
    gw = Gateway(w, [d.config() for d in devs], max_playing=16, max_connections_per_client=32)  # 17 posts at once
    clip = w.synth("clip.wav", 1500, seed=6)
    want = frames_for_samples(12000)
    jobs = post_all(gw, [d.name for d in devs], clip)
    # The device list is read one device after another, so one reading can see a device that has just ended
    # as playing and the one that took its instance as connecting. Each device is busy once, for one
    # stretch: one busy in two readings in a row was busy all the time between them, so those are counted.
    busy_max, waiting_seen, last_busy = 0, set(), set()
    end = time.monotonic() + 10
    while time.monotonic() < end:
        now = gw.devices()
        states = [d["state"] for d in now.values()]
        busy_now = {n for n, d in now.items() if d["state"] in ("connecting", "playing")}
        busy = len(busy_now & last_busy)
        last_busy = busy_now
        busy_max = max(busy_max, busy)
        if busy == 16 and states.count("waiting") == 1:
            waiting_seen.update(n for n, d in now.items() if d["state"] == "waiting")
        if all(s in ("idle", "error") for s in states) and all(
                gw.get_json(f"/api/jobs/{j}")["state"] != "queued" for j in jobs.values()):
            break
        time.sleep(0.02)
    check(busy_max == 16, f"at most {busy_max} devices played at once, expected 16")
    check(waiting_seen, "no device was seen waiting while 16 played")
    for name, j in jobs.items():
        expect_result(gw.wait_job(j, timeout=15), "done", 1, "SA_OK", frames=want)
    for d in devs:
        d.wait_connections(1)
        s = d.stop()
        check(s["frames"] == want and s["malformed"] == 0, f"{d.name}: {s}")
    note(f"16 at once, {sorted(waiting_seen)} waited; 17 x {want} frames")


def case_group_over_sixteen(w):
    """A group of 17: 16 start at once and the 17th when an instance is free; none sits idle waiting for it."""
    devs = [Device(w, f"cam{i:02d}") for i in range(1, 18)]
    # The longest time-out: a group start held back for the 17th would wait it
    # out (over 30 s), far beyond what a loaded or sanitized run takes.
    gw = Gateway(w, [d.config(groups=["all"]) for d in devs], timeout_ms=30000)
    clip = w.synth("clip.wav", 1000, seed=14)
    job, took = gw.play_wait("all", clip, group=True)
    check(job["state"] == "done" and len(job["results"]) == 17, f"group job {job}")
    for x in job["results"]:
        check(x["state"] == "done" and x["frames"] == 25, f"{x}")
    for d in devs:
        d.wait_connections(1)
    # Two rounds of 1 s; 15 s or more means the 16 held back for a device that could not start.
    check(took < 15, f"1 s of audio on 17 devices took {took:.2f} s (two rounds are about 2 s)")
    note(f"17 x 25 frames in {took:.2f} s")


def case_polling(w):
    """20 clients poll /api/devices while 16 devices play: no frame lost, every count as expected."""
    devs = [Device(w, f"cam{i:02d}") for i in range(1, 17)]
    # Every member must start with the group: beside 20 pollers a loaded machine may take more than the default
    # 300 ms to log 16 in (seen: the last one 10 ms late, a frame skipped).
    gw = Gateway(w, [d.config(groups=["all"]) for d in devs], group_wait_ms=5000)
    clip = w.synth("clip.wav", 2000, seed=8)
    ref_frames, _ = w.encode(clip)
    stop = threading.Event()
    polls, errors = [0] * 20, []

    def poll(i):
        end = time.monotonic() + 20
        while not stop.is_set() and time.monotonic() < end and polls[i] < 5000:
            try:
                got = gw.get_json("/api/devices", timeout=5, source=f"127.0.1.{i + 1}")  # 20 clients' addresses
                if len(got["devices"]) != 16:
                    errors.append(f"{len(got['devices'])} devices listed")
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(str(e))
            polls[i] += 1

    pollers = [threading.Thread(target=poll, args=(i,)) for i in range(20)]
    for t in pollers:
        t.start()
    try:
        job = gw.play_ok("all", clip, group=True)
        j = gw.wait_job(job, timeout=20)
    finally:
        stop.set()
        for t in pollers:
            t.join(10)
    check(not errors, f"{len(errors)} polls failed, first: {errors[:3]}")
    check(j["state"] == "done" and len(j["results"]) == 16, f"group job {j}")
    for x in j["results"]:
        check(x["state"] == "done" and x["frames"] == 50, f"{x}")
    listed = gw.devices()
    for d in devs:
        check(listed[d.name]["frames_sent"] == 50, f"{d.name} shows {listed[d.name]['frames_sent']} frames sent")
        d.wait_connections(1)
        expect_frames(d, ref_frames, "play under polling")
    note(f"{sum(polls)} polls by 20 clients during the play; 16 x 50 frames exact")


def case_sigterm(w):
    """SIGTERM during a play or a talk: exit 0 within 2 s, the device sees the connection end in order."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    clip = w.synth("clip.wav", 3000, seed=10)
    gw.play_ok("cam1", clip)
    gw.wait_device_state("cam1", ("playing",))
    time.sleep(0.5)
    rc, took = gw.stop(timeout=5)
    check(rc == 0, f"gateway exited {rc} on SIGTERM: {gw.log()[-1000:]}")
    check(took < 2.0, f"gateway took {took:.2f} s to exit")
    dev.wait_connections(1, timeout=3)
    s = dev.stop()
    log = dev.log()
    check("the sender closed the connection" in log, f"device did not see an orderly end: {log}")
    check(s["malformed"] == 0 and 0 < s["frames"] < 75, f"device summary {s}")

    # And during a talk: the client is told the gateway is going away, the device's connection closes in order.
    dev = Device(w, "cam2")
    gw = Gateway(w, [dev.config()], name="gateway2")

    async def talk():
        ws = await ws_connect(gw.ws_url("/api/devices/cam2/talk"))
        check((await ws_next_json(ws)).get("type") == "talking", "the talk did not begin")
        for _ in range(10):
            await ws.send(bytes(FRAME_BYTES))
            await asyncio.sleep(0.04)
        gw.proc.send_signal(signal.SIGTERM)
        end = time.monotonic() + 5
        try:
            while time.monotonic() < end:
                await asyncio.wait_for(ws.recv(), end - time.monotonic())
        except websockets.exceptions.ConnectionClosed:
            pass
        except asyncio.TimeoutError:
            raise Fail("the talk's socket still open 5 s after SIGTERM (waiting for the gateway to close it)")
        return ws.close_code

    code = asyncio.run(talk())
    check(code == 1001, f"the talk's socket closed with {code}, not 1001 (going away)")
    try:
        rc = gw.proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        raise Fail("the gateway still running 5 s after SIGTERM during a talk")
    check(rc == 0, f"gateway exited {rc} on SIGTERM during a talk")
    dev.wait_connections(1, timeout=3)
    s2 = dev.stop()
    check("the sender closed the connection" in dev.log() and s2["malformed"] == 0 and s2["frames"] == 10,
          f"device after SIGTERM during a talk: {s2}")
    note(f"exit 0 after {took * 1000:.0f} ms; the device got {s['frames']} frames and an orderly close")


def case_startup(w):
    """The command line and bad configurations: documented exit codes, one line naming file, line and reason."""
    def run(args, timeout=10):
        p = subprocess.run([w.gateway_bin, *args], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    rc, out, _ = run(["--help"])
    check(rc == 0 and "--config" in out, f"--help: {rc} {out!r}")
    rc, out, _ = run(["--version"])
    check(rc == 0 and re.search(r"\d+\.\d+", out), f"--version: {rc} {out!r}")
    rc, _, err = run([])
    check(rc == 2 and err.strip(), f"no --config: exit {rc}, {err!r}")
    rc, _, err = run(["--config", w.path("missing.toml")])
    check(rc == 3 and "missing.toml" in err, f"a missing file: exit {rc}, {err!r}")
    rc, _, err = run(["--bogus"])
    check(rc == 2, f"an unknown option: exit {rc}")

    pw, token = w.path("cam.pass"), w.path("token")
    for path, text in ((pw, "s3cret-device-pass"), (token, "s3cret-token")):
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(text + "\n")
    gw = f'[gateway]\nlisten = "127.0.0.1:0"\ntoken_file = "{token}"\n'
    dev = f'[[device]]\nname = "cam1"\nhost = "127.0.0.1"\nport = 9\nuser = "admin"\npassword_file = "{pw}"\n'
    # name | configuration | exit status | lines it may name as the culprit (None: not checked)
    table = [
        ("syntax", gw + "timeout_ms = = 5\n" + dev, 3, (4,)),
        ("bad_key_type", gw + "\nmax_upload_mb = \"big\"\n" + dev, 3, (5,)),
        ("timeout_range", gw + "timeout_ms = 100\n" + dev, 3, (4,)),
        ("bad_name", gw + dev.replace('"cam1"', '"cam 1"'), 3, (4, 5)),
        ("duplicate", gw + dev + dev, 3, None),
        ("no_host", gw + dev.replace('host = "127.0.0.1"\n', ""), 3, None),
        ("no_password_file", gw + dev.replace(pw, w.path("nope.pass")), 3, None),
        ("unknown_key", gw + "lisen = \"127.0.0.1:1\"\n" + dev, 3, (4,)),
        ("open_without_token", '[gateway]\nlisten = "0.0.0.0:0"\n' + dev, 4, None),
    ]
    for name, text, want, where in table:
        path = w.path(f"{name}.toml")
        with open(path, "w") as f:
            f.write(text)
        rc, out, err = run(["--config", path])
        lines = [x for x in err.splitlines() if x.strip()]
        check(rc == want, f"{name}: exit {rc}, expected {want}: {err!r}")
        check("listening" not in out, f"{name}: it listened anyway")
        check("s3cret" not in err + out, f"{name}: a secret was printed")
        check(lines, f"{name}: no reason given")
        if want == 3:
            check(len(lines) == 1, f"{name}: expected one line on stderr, got {lines}")
            check(f"{name}.toml" in lines[0], f"{name}: the message does not name the file: {lines[0]}")
        if where is not None:
            check(any(re.search(rf"(line {n}\b|:{n}\b)", lines[0]) for n in where),
                  f"{name}: the message does not name line {' or '.join(map(str, where))}: {lines[0]}")
        note(f"{name}: {rc} {lines[-1]}")

    # A certificate or key that OpenSSL will not take: exit 3 with OpenSSL's reason.
    cert, key, other = w.path("cert.pem"), w.path("key.pem"), w.path("other.pem")
    w.run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
          "-keyout", key, "-out", cert)
    w.run("openssl", "genrsa", "-out", other, "2048")
    junk = w.path("junk.pem")
    with open(junk, "w") as f:
        f.write("not a PEM file\n")
    # name | tls_cert | tls_key | what the one line must say
    for name, c, k, reason in (("cert_junk", junk, key, r"tls_cert .*junk\.pem: no start line"),
                               ("key_junk", cert, junk, r"tls_key .*junk\.pem: \w"),
                               ("key_mismatch", cert, other, r"tls_key .*other\.pem: key values mismatch")):
        path = w.path(f"{name}.toml")
        with open(path, "w") as f:
            f.write(gw + f'tls_cert = "{c}"\ntls_key = "{k}"\n' + dev)
        rc, out, err = run(["--config", path])
        lines = [x for x in err.splitlines() if x.strip()]
        check(rc == 3 and "listening" not in out, f"{name}: exit {rc}, expected 3: {err!r}")
        check(len(lines) == 1 and re.search(reason, lines[0]), f"{name}: expected one line matching {reason!r}: {lines}")
        note(f"{name}: {rc} {lines[0]}")


def unprivileged_prefix(folder):
    """How to run a program so that a file of mode 000 is refused to it: as nobody when root (its home a
    folder of its own in FOLDER, for what libraries keep there), else as it is."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        raise Skip("running as root without setpriv: no user to refuse a file to")
    home = os.path.join(folder, "home")
    os.makedirs(home)
    os.chown(home, 65534, 65534)
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "env", f"HOME={home}"]


def case_unreadable_files(w):
    """Each file the gateway cannot read is one line: which kind of file, its path, the system's reason."""
    # The work folders' parent is private to its owner: the other user needs a folder it may enter.
    folder = tempfile.mkdtemp(prefix="vsa-unreadable-")
    os.chmod(folder, 0o755)
    t = Work(w.tools, w.gateway_bin, folder)
    try:
        unreadable_files_in(t, unprivileged_prefix(folder))
    finally:
        t.cleanup()
        for name in os.listdir(folder):
            if name.endswith(".err"):
                shutil.copy(os.path.join(folder, name), w.path(name))
        shutil.rmtree(folder, ignore_errors=True)


def unreadable_files_in(w, prefix):

    def private(name, text="x\n"):
        """A file nobody but its owner may read (mode 000: not even that, unless root)."""
        path = w.path(name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0)
        return path

    def public(name, text):
        path = w.path(name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    token = public("token", "s3cret-token\n")
    folder = w.path("folder")
    os.makedirs(folder)
    cert, key = w.path("cert.pem"), w.path("key.pem")
    w.run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
          "-keyout", key, "-out", cert)
    os.chmod(key, 0o644)
    chime = w.synth("chime.wav", 300)
    locked = {name: private(name) for name in ("token.locked", "named.locked", "cam.locked", "mqtt.locked",
                                               "ca.locked", "cert.locked", "key.locked", "chime.locked")}
    gw = f'[gateway]\nlisten = "127.0.0.1:0"\nprobe_interval_s = 0\ntoken_file = "{token}"\n'
    dev = '[[device]]\nname = "cam1"\nhost = "127.0.0.1"\nport = 9\nuser = "admin"\n'
    denied = "Permission denied"
    # name | configuration ("": the file itself is locked) | exit status | the key whose line is named (None: no
    # line) | the line expected after "vexan-gateway: "
    table = [
        ("configuration", "", 3, None, "cannot read the configuration file {config}: " + denied),
        ("token_file", gw.replace(token, locked["token.locked"]) + dev, 3, "token_file",
         f"cannot read the token file {locked['token.locked']}: {denied}"),
        ("token_file_folder", gw.replace(token, folder) + dev, 3, "token_file",
         f"cannot read the token file {folder}: Is a directory"),
        ("named_token", gw + f'[[token]]\nname = "door"\nfile = "{locked["named.locked"]}"\nallow = ["read"]\n' + dev,
         3, "file", f"cannot read the token file {locked['named.locked']}: {denied}"),
        ("device_password", gw + dev + f'password_file = "{locked["cam.locked"]}"\n', 3, "password_file",
         f"cannot read the password file {locked['cam.locked']}: {denied}"),
        ("mqtt_password", gw + dev + f'[mqtt]\nurl = "mqtt://127.0.0.1:1"\nusername = "gw"\n'
         f'password_file = "{locked["mqtt.locked"]}"\n', 3, "password_file",
         f"cannot read the MQTT password file {locked['mqtt.locked']}: {denied}"),
        ("tls_cert", gw + f'tls_cert = "{locked["cert.locked"]}"\ntls_key = "{key}"\n' + dev, 3, None,
         f"cannot read the TLS certificate file {locked['cert.locked']}: {denied}"),
        ("tls_key", gw + f'tls_cert = "{cert}"\ntls_key = "{locked["key.locked"]}"\n' + dev, 3, None,
         f"cannot read the TLS key file {locked['key.locked']}: {denied}"),
        ("chime_file", gw + f'chime_file = "{locked["chime.locked"]}"\n' + dev, 3, None,
         f"cannot read the chime file {locked['chime.locked']}: {denied}"),
        ("chime_file_folder", gw + f'chime_file = "{folder}"\n' + dev, 3, None,
         f"cannot read the chime file {folder}: Is a directory"),
        ("mqtt_ca_file", gw + dev + f'[mqtt]\nurl = "mqtts://127.0.0.1:1"\nca_file = "{locked["ca.locked"]}"\n', 1,
         None, f"mqtt: cannot read the MQTT CA file {locked['ca.locked']}: {denied}"),
    ]
    os.chmod(chime, 0o644)
    for name, text, want, key_name, line in table:
        config = w.path(f"{name}.toml")
        if text:
            public(f"{name}.toml", text)
            where = ""
            if key_name is not None:
                number = next(i for i, x in enumerate(text.splitlines(), 1) if x.startswith(key_name + " ="))
                where = f"{config}:{number}: "
        else:
            private(f"{name}.toml", gw + dev)
            where = ""
        expected = "vexan-gateway: " + where + line.format(config=config)
        p = subprocess.run([*prefix, w.gateway_bin, "--config", config], capture_output=True, timeout=20,
                           stdin=subprocess.DEVNULL)
        lines = [x for x in p.stderr.decode(errors="replace").splitlines() if x.strip()]
        check(p.returncode == want, f"{name}: exit {p.returncode}, expected {want}: {lines}")
        # A bad configuration is refused before anything starts, with that line alone.
        check(lines == [expected] if want == 3 else expected in lines,
              f"{name}: expected the line\n  {expected}\ngot\n  {lines}")
        note(f"{name}: {expected}")

    # A reload of a configuration the service's user can no longer read: 500 with the line, the running one stays.
    g = Gateway(w, [], start=False, probe_interval_s=0)
    for path in (g.config_file, g.config_file.replace(".toml", ".token")):
        os.chmod(path, 0o644)
    g.prefix = prefix
    g.start()
    os.chmod(g.config_file, 0)
    r = g.request("POST", "/api/reload")
    expected = f"cannot read the configuration file {g.config_file}: {denied}"
    check(r.status == 500 and r.json() == {"error": expected}, f"reload: {r}")
    g.wait_log("reload refused, the running configuration stays: " + expected)
    check(g.get("/api/devices").status == 200, "the gateway stopped answering after the refused reload")
    g.stop()

    # Speech data it cannot read: the gateway runs on without say, and its log says which file and why.
    data = w.path("speech/espeak-ng-data")
    os.makedirs(data)
    for folder in (w.path("speech"), data):
        os.chmod(folder, 0o755)
    phontab = private("speech/espeak-ng-data/phontab")
    g = Gateway(w, [], name="nospeech", start=False, probe_interval_s=0)
    for path in (g.config_file, g.config_file.replace(".toml", ".token")):
        os.chmod(path, 0o644)
    g.prefix = (prefix or ["env"]) + [f"ESPEAK_DATA_PATH={w.path('speech')}"]
    g.start()
    g.wait_log(f"vexan-gateway: say is not available: espeak-ng cannot start: cannot read the voice data file "
               f"{phontab}: {denied}")
    g.stop()


def case_open_files(w):
    """The gateway says how many open files it needs; below the hard limit it raises its soft limit to that, above
    it refuses to start with one line saying why (exit 1)."""
    import resource
    pw = w.path("cam.pass")
    with open(os.open(pw, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("device-pass\n")
    devices = "".join(f'[[device]]\nname = "cam{i}"\nhost = "127.0.0.1"\nport = 9\nuser = "admin"\n'
                      f'password_file = "{pw}"\n' for i in range(40))
    path = w.path("forty.toml")
    with open(path, "w") as f:
        f.write('[gateway]\nlisten = "127.0.0.1:0"\nprobe_interval_s = 0\n' + devices)
    # 40 instances in 3 workers, 64 + 4 HTTP connections by default, the margin of 256.
    need = 3 + 40 + 64 + 4 + 256

    def limited(soft, hard):
        return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    p = subprocess.run([w.gateway_bin, "--config", path], capture_output=True, timeout=30, stdin=subprocess.DEVNULL,
                       preexec_fn=limited(need - 1, need - 1))
    lines = [x for x in p.stderr.decode().splitlines() if x.strip()]
    check(p.returncode == 1 and "listening" not in p.stdout.decode(), f"hard limit {need - 1}: exit {p.returncode}")
    check(len(lines) == 1 and f"up to {need} open files" in lines[0] and f"hard limit is {need - 1}" in lines[0],
          f"hard limit {need - 1}: expected one line naming {need} and the limit: {lines}")
    note(lines[0])

    gw = subprocess.Popen([w.gateway_bin, "--config", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, preexec_fn=limited(200, need + 100))
    try:
        line, _ = read_line(gw.stdout, 30, "the gateway")
        check(line.startswith("listening on"), f"first line {line!r}")
        # Its signal handlers are set once it serves: a SIGTERM before that would end it unhandled.
        host, port = line.split("//", 1)[1].rstrip("/").rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        conn.request("GET", "/healthz")
        check(conn.getresponse().status == 200, "/healthz")
        conn.close()
        with open(f"/proc/{gw.pid}/limits") as f:
            row = [x for x in f if x.startswith("Max open files")]
        check(row and row[0].split()[3:5] == [str(need), str(need + 100)], f"limits after the start: {row}")
    finally:
        gw.send_signal(signal.SIGTERM)
        _, err = gw.communicate(timeout=30)
    check(gw.returncode == 0, f"exit {gw.returncode} on SIGTERM")
    said = [x for x in err.decode().splitlines() if "open files" in x]
    check(len(said) == 1 and f"up to {need} open files" in said[0] and "raised from 200" in said[0],
          f"the start's line on open files: {said}")
    note(said[0])


CASES = {k[5:]: v for k, v in globals().items() if k.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
