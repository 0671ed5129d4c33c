#!/usr/bin/env python3
"""Alarms and silence frames end to end, one case per call:

    alarm_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

An alarm goes ahead of the queue and interrupts a play or a talk; the play
resumes where it was and the talk is told it is paused and resumed. A talk
that sends nothing keeps the device's connection fed with silence frames.

What a device heard is told apart block by block (321 samples, one frame):
each clip is a sine sweep over its own band, so every frame of it matches
only its own place in that clip once decoded. A frame that is repeated, lost
or out of order leaves the clip's frames unmatched or a block that matches
nothing. The frames are compared decoded, not byte for byte: the encoder's
state runs on over the frames of another clip, so a resumed clip's frames
are not those of the clip encoded alone.
"""

import asyncio
import math
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import (FRAME_BYTES, FRAME_SAMPLES, Device, Gateway, Relay, check,  # noqa: E402
                       frames_for_samples, note, run_cases, wav_samples, ws_connect, ws_next_json)

MATCH_DB = 10  # a decoded frame against its clip's frame; another frame of any clip here is near 0 dB
QUIET_RMS = 1000  # silence decodes to little; the first such frame carries the encoder's step from the audio before


def sweep(w, name, seconds, band):
    """A sine sweep over band (Hz), 8000 Hz mono 16-bit: its path and its samples."""
    path = w.path(name)
    subprocess.run(["sox", "-r", "8000", "-n", "-c", "1", "-b", "16", path, "synth", str(seconds), "sine",
                    f"{band[0]}-{band[1]}", "vol", "0.5"], check=True, timeout=30)
    return path, wav_samples(path)


def blocks(samples):
    """Frames' worth of samples, the last padded with zeros as the gateway pads it."""
    out = [samples[i:i + FRAME_SAMPLES] for i in range(0, len(samples), FRAME_SAMPLES)]
    out[-1] = out[-1] + [0] * (FRAME_SAMPLES - len(out[-1]))
    return out


def snr_db(got, want):
    err = sum((g - x) ** 2 for g, x in zip(got, want))
    sig = sum(x * x for x in want)
    return math.inf if err == 0 else 10 * math.log10(max(sig, 1) / err)


def label(samples, clips, silence_ok):
    """Names each decoded frame by the clip frame it is, in order: [(clip, frame) or ("-", None) for silence].
    clips: {name: samples}. Fails on a frame that is none of the clips' next frames."""
    refs = {name: blocks(s) for name, s in clips.items()}
    pos = {name: 0 for name in clips}
    labels = []
    for n in range(len(samples) // FRAME_SAMPLES):
        got = samples[n * FRAME_SAMPLES:(n + 1) * FRAME_SAMPLES]
        for name, ref in refs.items():
            if pos[name] < len(ref) and snr_db(got, ref[pos[name]]) >= MATCH_DB:
                labels.append((name, pos[name]))
                pos[name] += 1
                break
        else:
            rms = (sum(x * x for x in got) / FRAME_SAMPLES) ** 0.5
            check(silence_ok and rms < QUIET_RMS,
                  f"device frame {n + 1} (rms {rms:.0f}) is none of the next frames "
                  f"{pos} of the clips; so far {runs(labels)}")
            labels.append(("-", None))
    for name, ref in refs.items():
        check(pos[name] == len(ref), f"{name}: {pos[name]} of its {len(ref)} frames reached the device: {runs(labels)}")
    return labels


def runs(labels):
    """[(name, count)] of consecutive frames of one clip (or silence)."""
    out = []
    for name, _ in labels:
        if out and out[-1][0] == name:
            out[-1][1] += 1
        else:
            out.append([name, 1])
    return [tuple(r) for r in out]


def post_play(gw, target, path, query="", group=False):
    with open(path, "rb") as f:
        body = f.read()
    kind = "groups" if group else "devices"
    return gw.request("POST", f"/api/{kind}/{target}/play{query}", body=body)


def post_ok(gw, target, path, query="", group=False):
    r = post_play(gw, target, path, query, group)
    check(r.status == 202, f"POST play{query} on {target}: {r}")
    return r.json()["job"]


def expect_done(gw, job, frames):
    j = gw.wait_job(job)
    for r in j["results"]:
        check(r["state"] == "done" and r["frames"] == frames,
              f"job {job} on {r['device']}: {r['state']} after {r['frames']} frames, expected done after {frames}")
    return j


# ---- cases -------------------------------------------------------------------

def case_preempt(w):
    """A group alarm during a 6 s group play reaches the device within 300 ms; a second alarm plays after it and
    before the job queued earlier; the play resumes where it was and finishes whole, on every member."""
    devs = [Device(w, "cam1"), Device(w, "cam2")]
    relay = Relay(w, devs[0])
    gw = Gateway(w, [devs[0].config(groups=["yard"], port=relay.port), devs[1].config(groups=["yard"])])
    play, play_s = sweep(w, "play.wav", 6, (200, 900))
    first, first_s = sweep(w, "alarm1.wav", 1, (1000, 1500))
    second, second_s = sweep(w, "alarm2.wav", 1, (1600, 2100))
    queued, queued_s = sweep(w, "queued.wav", 0.5, (2200, 2600))

    r = post_play(gw, "cam1", first, "?priority=urgent")
    check(r.status == 400 and "priority" in r.json().get("error", ""), f"?priority=urgent answered {r}")
    play_job = post_ok(gw, "yard", play, group=True)
    queued_job = post_ok(gw, "yard", queued, group=True)
    gw.wait_device_state("cam1", ("playing",))
    time.sleep(1.5)
    t0 = time.monotonic_ns()
    first_job = post_ok(gw, "yard", first, "?priority=alarm", group=True)
    second_job = post_ok(gw, "yard", second, "?priority=alarm", group=True)
    check(gw.get_json(f"/api/jobs/{play_job}")["state"] == "playing", "the interrupted job is no longer playing")

    for job, samples in ((play_job, play_s), (first_job, first_s), (second_job, second_s), (queued_job, queued_s)):
        expect_done(gw, job, frames_for_samples(len(samples)))
    clips = {"play": play_s, "alarm1": first_s, "alarm2": second_s, "queued": queued_s}
    for d in devs:
        d.wait_connections(1)
        got = runs(label(d.samples(), clips, silence_ok=False))
        check([name for name, _ in got] == ["play", "alarm1", "alarm2", "play", "queued"],
              f"{d.name} heard {got}, expected play, alarm1, alarm2, the rest of play, queued")
        if d is devs[0]:
            start = got[0][1]  # the first alarm frame's place on the connection
    times = relay.times()
    check(len(times) == 1, f"cam1 had {len(times)} connections, expected one")
    took_ms = (times[0][start] - t0) / 1e6
    check(took_ms <= 300, f"the alarm's first frame reached cam1 {took_ms:.0f} ms after the request, over 300 ms")
    note(f"alarm at the device after {took_ms:.0f} ms; cam1 heard {got}")


async def send_paced(ws, data, acks):
    """Sends data in frame-sized messages at about playback pace; counts the acks as they come."""
    for i in range(0, len(data), FRAME_BYTES):
        await ws.send(data[i:i + FRAME_BYTES])
        await asyncio.sleep(0.03)
    while acks["seq"] < acks["sent"] + len(data) // FRAME_BYTES:
        m = await ws_next_json(ws, what=f"the ack of message {acks['sent'] + len(data) // FRAME_BYTES}")
        check(m.get("type") == "ack", f"{m} while waiting for acks")
        acks["seq"] = m["seq"]
    acks["sent"] += len(data) // FRAME_BYTES


def pcm(samples):
    return b"".join(int(s).to_bytes(2, "little", signed=True) for s in samples)


def case_talk(w):
    """An alarm during a talk: the talk is told it is paused, what it sends meanwhile is acknowledged and
    dropped, it is told it resumes; the device hears the talk, the whole alarm, then the rest of the talk."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    _, before = sweep(w, "before.wav", 1, (200, 900))
    _, dropped = sweep(w, "dropped.wav", 0.5, (2200, 2600))
    _, after = sweep(w, "after.wav", 1, (1600, 2100))
    alarm, alarm_s = sweep(w, "alarm.wav", 1.5, (1000, 1500))
    # Whole frames: no padding between the pieces.
    before, dropped, after = (s[:len(s) // FRAME_SAMPLES * FRAME_SAMPLES] for s in (before, dropped, after))

    async def talk():
        ws = await ws_connect(gw.ws_url("/api/devices/cam1/talk"))
        try:
            check((await ws_next_json(ws)).get("type") == "talking", "the talk did not begin")
            acks = {"seq": 0, "sent": 0}
            await send_paced(ws, pcm(before), acks)
            job = await asyncio.get_running_loop().run_in_executor(
                None, lambda: post_ok(gw, "cam1", alarm, "?priority=alarm"))
            paused = await ws_next_json(ws, what="the paused message")
            check(paused == {"type": "paused", "reason": "alarm", "device": "cam1"}, f"got {paused}")
            check(gw.devices()["cam1"]["job"] == job, f"cam1 is not playing the alarm: {gw.devices()['cam1']}")
            await send_paced(ws, pcm(dropped), acks)
            resumed = await ws_next_json(ws, timeout=10, what="the resumed message")
            check(resumed == {"type": "resumed", "device": "cam1"}, f"got {resumed}")
            await send_paced(ws, pcm(after), acks)
            return job
        finally:
            await ws.close()

    job = asyncio.run(talk())
    expect_done(gw, job, frames_for_samples(len(alarm_s)))
    dev.wait_connections(1)
    # Silence may fill a wait for the alarm's audio, never the talk's own frames.
    got = [r for r in runs(label(dev.samples(), {"before": before, "alarm": alarm_s, "after": after},
                                 silence_ok=True)) if r[0] != "-"]
    check([name for name, _ in got] == ["before", "alarm", "after"], f"cam1 heard {got}")
    note(f"cam1 heard {got}")


def case_quiet_talk(w):
    """A job paused by a talk that then says nothing for 5 s, against a device that drops a connection after 3 s
    without a frame: silence keeps it fed, and the job then finishes whole on the same connection."""
    dev = Device(w, "cam1", "--idle-ms", 3000)
    gw = Gateway(w, [dev.config()], talk_idle_s=10)
    play, play_s = sweep(w, "play.wav", 3, (200, 900))
    _, words = sweep(w, "words.wav", 0.5, (1600, 2100))
    words = words[:len(words) // FRAME_SAMPLES * FRAME_SAMPLES]
    job = post_ok(gw, "cam1", play)
    gw.wait_device_state("cam1", ("playing",))
    time.sleep(0.8)

    async def talk():
        ws = await ws_connect(gw.ws_url("/api/devices/cam1/talk"))
        try:
            check((await ws_next_json(ws)).get("type") == "talking", "the talk did not begin")
            await send_paced(ws, pcm(words), {"seq": 0, "sent": 0})
            await asyncio.sleep(5)
        finally:
            await ws.close()

    asyncio.run(talk())
    expect_done(gw, job, frames_for_samples(len(play_s)))
    dev.wait_connections(1)
    counts = dev.connection_frame_counts()
    check(len(counts) == 1, f"the device dropped the connection: frames of each connection {counts}")
    got = runs(label(dev.samples(), {"play": play_s, "words": words}, silence_ok=True))
    check([name for name, _ in got] == ["play", "words", "-", "play"], f"cam1 heard {got}")
    silence = got[2][1]
    d = gw.devices()["cam1"]
    # About 4 s of the 5 (the first second of quiet goes without); counted apart from the audio.
    check(70 <= silence <= 150 and d["silence_frames_sent"] == silence, f"{silence} silence frames heard, {d}")
    check(d["frames_sent"] == frames_for_samples(len(play_s)) + len(words) // FRAME_SAMPLES, f"device totals {d}")
    check(gw.metric("vexan_silence_frames_sent_total", device="cam1") == silence, "silence frames not in /metrics")
    note(f"cam1 heard {got} on one connection")


CASES = {k[5:]: v for k, v in globals().items() if k.startswith("case_")}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
