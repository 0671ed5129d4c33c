#!/usr/bin/env python3
"""Volume and mute end to end against stand-in devices, one case per call:

    volume_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

The gateway applies volume as a gain on what it sends: the device's decoded
audio is measured against the same tone encoded at full scale by vexan-encode
(what a play at volume 100 gives the device frame for frame). A steady tone
keeps every frame loud, so that a silent frame can only be the gateway's.
Everything runs on 127.0.0.1 and every wait is bounded in time.
"""

import asyncio
import json
import math
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import (FRAME_BYTES, FRAME_SAMPLES, Device, Fail, Gateway, check, frames_for_samples,  # noqa: E402
                       level_db, note, run_cases, ws_connect, ws_next_json)

HALF_DB = 20 * math.log10(0.5)  # -6.02 dB: volume 50
LEVEL_TOLERANCE_DB = 0.5
QUIET_RMS = 1000  # silence decodes to little; its first frame still carries the encoder's step from the audio before
LOUD_RMS = 4000  # the tone at half scale, even at volume 50 after the codec


def tone(w, name, seconds, amplitude=0.5):
    """A steady 440 Hz tone, 8 kHz mono 16-bit."""
    path = w.path(name)
    w.run("sox", "-n", "-r", "8000", "-c", "1", "-b", "16", path, "synth", seconds, "sine", "440", "vol", amplitude)
    return path


def reference_db(w, clip):
    """The level the device decodes from the clip at volume 100: vexan-encode's frames decoded."""
    return level_db(w.encode(clip)[1])


def put(gw, path, body, **kw):
    data = body if isinstance(body, (bytes, str)) else json.dumps(body)
    return gw.request("PUT", path, body=data, headers={"Content-Type": "application/json"}, **kw)


def put_ok(gw, path, body):
    r = put(gw, path, body)
    check(r.status == 200, f"PUT {path} {body}: {r}")
    return r.json()


def frame_levels(samples):
    """RMS of each frame's samples, as the device decoded them."""
    return [(sum(x * x for x in samples[i:i + FRAME_SAMPLES]) / FRAME_SAMPLES) ** 0.5
            for i in range(0, len(samples) - FRAME_SAMPLES + 1, FRAME_SAMPLES)]


def wait_frames(gw, job, n, timeout=10):
    """Waits until the job's one device has been sent n frames; returns how many it has."""
    end = time.monotonic() + timeout
    while True:
        j = gw.get_json(f"/api/jobs/{job}")
        sent = j["results"][0]["frames"]
        if sent >= n:
            return sent
        check(j["state"] in ("queued", "playing"), f"job {job} ended after {sent} of {n} frames awaited: {j}")
        check(time.monotonic() < end, f"job {job}: {sent} of {n} frames sent after {timeout} s")
        time.sleep(0.02)


def check_level(got_db, want_db, what):
    check(abs(got_db - want_db) <= LEVEL_TOLERANCE_DB,
          f"{what}: {got_db:.2f} dB, expected {want_db:.2f} dB within {LEVEL_TOLERANCE_DB} dB")


# ---- cases ----------------------------------------------------------------------------------------------------


def case_level(w):
    """PUT .../volume 50, then a play: the device hears the tone 6 dB lower than a device left at 100 hears the
    same play, and the job says the volume it played at."""
    cam1, cam2 = Device(w, "cam1"), Device(w, "cam2")
    gw = Gateway(w, [cam1.config(), cam2.config()])
    clip = tone(w, "tone.wav", 1.5)
    answer = put_ok(gw, "/api/devices/cam2/volume", {"volume": 50})
    check(answer == {"device": "cam2", "volume": 50, "muted": False}, f"PUT volume answered {answer}")
    rows = gw.devices()
    check(rows["cam2"]["volume"] == 50 and rows["cam1"]["volume"] == 100, f"GET /api/devices: {rows}")
    jobs = {name: gw.play_ok(name, clip) for name in ("cam1", "cam2")}
    done = {name: gw.wait_job(job) for name, job in jobs.items()}
    for name, want in (("cam1", 100), ("cam2", 50)):
        job = done[name]
        check(job["state"] == "done" and job.get("volume") == want and job["results"][0].get("volume") == want
              and "muted" not in job, f"job on {name}: {job}")
    levels = {}
    for dev in (cam1, cam2):
        dev.wait_connections(1, timeout=10)
        levels[dev.name] = level_db(dev.samples())
    ref = reference_db(w, clip)
    check_level(levels["cam1"], ref, "cam1 at volume 100 against the tone encoded as it is")
    check_level(levels["cam2"] - levels["cam1"], HALF_DB, "cam2 at volume 50 against cam1 at 100")
    note(f"volume 100: {levels['cam1']:.2f} dB (reference {ref:.2f}); volume 50: {levels['cam2']:.2f} dB, "
         f"{levels['cam2'] - levels['cam1']:+.2f} dB")


def case_mute(w):
    """Mute while a job plays: the device gets silence frames from within a few frames on, on the same
    connection, and the tone again once unmuted; every frame of the job is still sent."""
    cam1 = Device(w, "cam1")
    gw = Gateway(w, [cam1.config()])
    clip = tone(w, "tone.wav", 4)
    frames = frames_for_samples(4 * 8000)
    job = gw.play_ok("cam1", clip)
    at_mute = wait_frames(gw, job, 20)
    check(put_ok(gw, "/api/devices/cam1/mute", {"mute": True})["muted"] is True, "PUT mute true")
    after_mute = wait_frames(gw, job, 0)
    muted_until = wait_frames(gw, job, after_mute + 20)
    check(gw.devices()["cam1"]["muted"] is True, "GET /api/devices after the mute")
    check(put_ok(gw, "/api/devices/cam1/mute", {"mute": False})["muted"] is False, "PUT mute false")
    after_unmute = wait_frames(gw, job, 0)
    done = gw.wait_job(job)
    check(done["state"] == "done" and done["results"][0]["frames"] == frames, f"the job: {done}")
    cam1.wait_connections(1, timeout=10)
    check(cam1.connection_frame_counts() == [frames],
          f"one connection with all {frames} frames expected: {cam1.connection_frame_counts()}")
    levels = frame_levels(cam1.samples())
    quiet = [i for i, x in enumerate(levels) if x < QUIET_RMS]
    check(quiet, f"no silent frame on the device: {[round(x) for x in levels]}")
    first, last = quiet[0], quiet[-1]
    # Frame n is sent after the job counts n frames: the mute is heard from a frame sent between the counts
    # taken around its answer (one more for the codec's step), and it ends likewise.
    check(at_mute <= first <= after_mute + 1, f"silence from frame {first}; muted between frames {at_mute} and "
          f"{after_mute}")
    check(muted_until - 1 <= last <= after_unmute, f"silence until frame {last}; unmuted between frames "
          f"{muted_until} and {after_unmute}")
    check(last - first + 1 == len(quiet), f"silent frames {quiet}: expected one run")
    check(all(x > LOUD_RMS for x in levels[:first]) and all(x > LOUD_RMS for x in levels[last + 2:]),
          f"the tone around the silence: {[round(x) for x in levels]}")
    note(f"muted at frame {at_mute}: silence on frames {first} to {last} of {len(levels)}, one connection")


def case_group(w):
    """A group's job plays at the group's volume times each device's own: the [[device]] volume is a start
    value, the group's is set through the API."""
    cam1, cam2 = Device(w, "cam1"), Device(w, "cam2")
    gw = Gateway(w, [cam1.config(groups=["yard"]), dict(cam2.config(groups=["yard"]), volume=50)])
    clip = tone(w, "tone.wav", 1.5)
    check(put_ok(gw, "/api/groups/yard/volume", {"volume": 50}) == {"group": "yard", "volume": 50, "muted": False},
          "PUT group volume")
    groups = {g["name"]: g for g in gw.get_json("/api/devices")["groups"]}
    check(groups["yard"]["volume"] == 50 and groups["yard"]["muted"] is False, f"groups: {groups}")
    check(gw.devices()["cam2"]["volume"] == 50, "cam2's volume from the file")
    r = gw.play("yard", clip, group=True)
    check(r.status == 202, f"group play: {r}")
    job = gw.wait_job(r.json()["job"])
    played = {x["device"]: x.get("volume") for x in job["results"]}
    check(job["state"] == "done" and played == {"cam1": 50, "cam2": 25} and "volume" not in job, f"the job: {job}")
    ref = reference_db(w, clip)
    for dev, want in ((cam1, HALF_DB), (cam2, 2 * HALF_DB)):
        dev.wait_connections(1, timeout=10)
        check_level(level_db(dev.samples()) - ref, want, f"{dev.name} in the group")
    note(f"group 50: cam1 {level_db(cam1.samples()) - ref:+.2f} dB, cam2 (own 50) "
         f"{level_db(cam2.samples()) - ref:+.2f} dB against the tone as it is")


def case_bodies(w):
    """Each wrong body is refused 400 with its reason and changes nothing; the other refusals are those of
    the API (404, 405, 413, 403 for a token without the play right)."""
    cam1 = Device(w, "cam1")
    gw = Gateway(w, [cam1.config(groups=["yard"])], start=False)
    path = w.path("reader.token")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write("reader-secret-0123456789\n")
    with open(gw.config_file, "a") as f:
        f.write(f'\n[[token]]\nname = "reader"\nfile = "{path}"\nallow = ["read", "say"]\n')
    gw.start()
    cases = [
        ("volume", {"volume": 101}, "0 to 100"),
        ("volume", {"volume": -1}, "0 to 100"),
        ("volume", {"volume": "50"}, "whole number"),
        ("volume", {"volume": 50.5}, "whole number"),
        ("volume", {"volume": True}, "whole number"),
        ("volume", {"volume": 18446744073709551616}, "whole number"),
        ("volume", {"mute": True}, "volume"),
        ("volume", {"volume": 50, "mute": True}, "volume"),
        ("volume", [50], "volume"),
        ("volume", "volume=50", "not JSON"),
        ("volume", "", "not JSON"),
        ("mute", {"mute": "yes"}, "true or false"),
        ("mute", {"mute": 1}, "true or false"),
        ("mute", {"volume": 0}, "mute"),
    ]
    for kind in ("devices/cam1", "groups/yard"):
        for verb, body, reason in cases:
            r = put(gw, f"/api/{kind}/{verb}", body)
            error = r.json().get("error", "") if r.status == 400 else ""
            check(r.status == 400 and reason in error, f"PUT {kind}/{verb} {body!r}: expected 400 naming "
                  f"{reason!r}, got {r}")
    rows = gw.get_json("/api/devices")
    check(rows["devices"][0]["volume"] == 100 and rows["devices"][0]["muted"] is False
          and rows["groups"][0]["volume"] == 100, f"after the refusals: {rows}")
    for method, target, body, status in [("PUT", "/api/devices/nope/volume", {"volume": 5}, 404),
                                         ("PUT", "/api/groups/nope/mute", {"mute": True}, 404),
                                         ("GET", "/api/devices/cam1/volume", None, 405),
                                         ("POST", "/api/groups/yard/mute", {"mute": True}, 405),
                                         ("PUT", "/api/devices/cam1/volume", " " * 2000 + '{"volume": 5}', 413)]:
        r = gw.request(method, target, body=body if isinstance(body, (str, type(None))) else json.dumps(body))
        check(r.status == status, f"{method} {target}: expected {status}, got {r}")
    r = put(gw, "/api/devices/cam1/volume", {"volume": 5}, token="reader-secret-0123456789")
    check(r.status == 403 and "play" in r.json().get("error", ""), f"a token without the play right: {r}")
    check(put_ok(gw, "/api/devices/cam1/volume", {"volume": 0})["volume"] == 0, "volume 0 is in range")
    note(f"{2 * len(cases)} wrong bodies refused with their reasons; 404, 405, 413, 403 as the API's")


def case_reload(w):
    """What the API set stays across a reload that keeps the device and group, and is heard on the next job;
    a volume changed in the file takes over, mute stays as set."""
    cam1, cam2 = Device(w, "cam1"), Device(w, "cam2")
    configs = [cam1.config(groups=["yard"]), cam2.config(groups=["yard"])]
    gw = Gateway(w, configs)
    put_ok(gw, "/api/devices/cam1/volume", {"volume": 30})
    put_ok(gw, "/api/devices/cam2/mute", {"mute": True})
    put_ok(gw, "/api/groups/yard/volume", {"volume": 40})

    def state():
        data = gw.get_json("/api/devices")
        rows = {d["name"]: (d["volume"], d["muted"]) for d in data["devices"]}
        rows.update({"group " + g["name"]: (g["volume"], g["muted"]) for g in data["groups"]})
        return rows

    r = gw.request("POST", "/api/reload")
    check(r.status == 200, f"reload: {r}")
    got = state()
    check(got == {"cam1": (30, False), "cam2": (100, True), "group yard": (40, False)}, f"after a reload: {got}")
    # The file now says 70 for cam1 and 60 for the group: those take over, cam2's mute stays.
    with open(gw.config_file) as f:
        text = f.read()
    text = text.replace(f'port = {cam1.port}\n', f'port = {cam1.port}\nvolume = 70\n')
    with open(gw.config_file, "w") as f:
        f.write(text + '\n[[group]]\nname = "yard"\nvolume = 60\n')
    r = gw.request("POST", "/api/reload")
    check(r.status == 200 and r.json()["restart_needed"] == [], f"reload with new volumes: {r}")
    got = state()
    check(got == {"cam1": (70, False), "cam2": (100, True), "group yard": (60, False)},
          f"after a reload that changed the volumes: {got}")
    clip = tone(w, "tone.wav", 1)
    job = gw.wait_job(gw.play_ok("cam2", clip))
    check(job["state"] == "done" and job.get("volume") == 100 and job.get("muted") is True, f"cam2's job: {job}")
    cam2.wait_connections(1, timeout=10)
    levels = frame_levels(cam2.samples())
    check(all(x < QUIET_RMS for x in levels), f"cam2 muted across the reloads heard {[round(x) for x in levels]}")
    note(f"kept across a reload: {got}; a muted device got {len(levels)} silent frames")


async def talk(url, data):
    """Talks data (whole frames of PCM) in frame-sized messages; returns once every one is acknowledged."""
    ws = await ws_connect(url)
    try:
        hello = await ws_next_json(ws, what="the talking message")
        check(hello.get("type") == "talking", f"first message {hello}")
        pieces = [data[i:i + FRAME_BYTES] for i in range(0, len(data), FRAME_BYTES)]
        for piece in pieces:
            await ws.send(piece)
        for n in range(len(pieces)):
            m = await ws_next_json(ws, timeout=15, what=f"ack {n + 1} of {len(pieces)}")
            check(m.get("type") == "ack", f"message {m} while talking")
    finally:
        await ws.close()


def case_talk(w):
    """A talk to a group is heard at the group's volume times each device's own, as a play is."""
    cam1, cam2 = Device(w, "cam1"), Device(w, "cam2")
    gw = Gateway(w, [cam1.config(groups=["yard"]), dict(cam2.config(groups=["yard"]), volume=50)])
    put_ok(gw, "/api/groups/yard/volume", {"volume": 50})
    raw = w.path("tone.raw")
    w.run("sox", "-n", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", raw, "synth", 1.5, "sine",
          "440", "vol", 0.5)
    with open(raw, "rb") as f:
        data = f.read()
    data = data[:len(data) // FRAME_BYTES * FRAME_BYTES]  # whole frames: none padded
    with open(raw, "wb") as f:
        f.write(data)
    ref = level_db(w.encode(raw, raw=True)[1])
    asyncio.run(talk(gw.ws_url("/api/groups/yard/talk"), data))
    for dev, want in ((cam1, HALF_DB), (cam2, 2 * HALF_DB)):
        dev.wait_connections(1, timeout=10)
        check(len(dev.samples()) == len(data) // 2, f"{dev.name} decoded {len(dev.samples())} samples of "
              f"{len(data) // 2} talked")
        check_level(level_db(dev.samples()) - ref, want, f"{dev.name} in the group's talk")
    note(f"group talk at 50: cam1 {level_db(cam1.samples()) - ref:+.2f} dB, cam2 (own 50) "
         f"{level_db(cam2.samples()) - ref:+.2f} dB")


CASES = {"level": case_level, "mute": case_mute, "group": case_group, "bodies": case_bodies, "reload": case_reload,
         "talk": case_talk}

if __name__ == "__main__":
    try:
        sys.exit(run_cases(CASES, sys.argv))
    except Fail as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
