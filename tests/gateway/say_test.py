#!/usr/bin/env python3
"""vexan-gateway end to end: text to speech, the chime before a message and
loudness. One case per call:

    say_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

The speech is compared with the espeak-ng program's for the same text and
voice, and loudness is measured with FFmpeg's EBU R128 filter, a measurement
the gateway does not share. Everything runs on 127.0.0.1 and every wait is
bounded in time, as in gateway_test.py.
"""

import http.client
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import wave

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import (FRAME_SAMPLES, PLAY_WAIT_S, RATE, Device, Gateway, Skip, check, frames_for_samples, note,  # noqa: E402
                       run_cases)

SENTENCE = "The front door has been open for ten minutes, please close it now."


def need(*programs):
    for p in programs:
        if not shutil.which(p):
            raise Skip(f"{p} not found")


def espeak_seconds(w, text, voice="en", speed=175):
    """How long the espeak-ng program speaks text."""
    out = w.path("espeak.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", out, text], check=True, timeout=30)
    n = int(subprocess.run(["soxi", "-s", out], capture_output=True, check=True, timeout=30).stdout)
    rate = int(subprocess.run(["soxi", "-r", out], capture_output=True, check=True, timeout=30).stdout)
    return n / rate


def loudness(path):
    """(integrated LUFS, true peak dBFS) of an audio file, by FFmpeg's ebur128 filter."""
    p = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-af", "ebur128=peak=true", "-f", "null",
                        "-"], capture_output=True, timeout=60)
    text = p.stderr.decode(errors="replace")
    summary = text[text.rfind("Summary:"):]
    i = re.search(r"I:\s+(-?[\d.]+|-inf) LUFS", summary)
    peak = re.search(r"Peak:\s+(-?[\d.]+|-inf) dBFS", summary)
    check(p.returncode == 0 and i and peak, f"ffmpeg measured nothing in {path}: {text[-500:]}")
    return float(i.group(1)), float(peak.group(1))


def last_connection(dev, n):
    """The frames and decoded samples of the device's nth connection (its files hold every connection's)."""
    dev.wait_connections(n)
    counts = dev.connection_frame_counts()
    start = sum(counts[:n - 1])
    return dev.frames()[start:start + counts[n - 1]], dev.samples()[start * FRAME_SAMPLES:sum(counts[:n]) *
                                                                   FRAME_SAMPLES]


def write_wav(path, samples):
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(struct.pack(f"<{len(samples)}h", *samples))
    return path


def say(gw, target, body, group=False, wait=True, headers=None, query=""):
    kind = "groups" if group else "devices"
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    data = json.dumps(body).encode() if isinstance(body, dict) else body
    params = "&".join(x for x in ("wait=true" if wait else "", query) if x)
    return gw.request("POST", f"/api/{kind}/{target}/say" + ("?" + params if params else ""), body=data, headers=h,
                      timeout=PLAY_WAIT_S, what="the say job to end")


def said(gw, target, body, group=False, headers=None, query=""):
    r = say(gw, target, body, group=group, headers=headers, query=query)
    check(r.status == 200 and r.json()["state"] == "done", f"say {body!r} on {target}: {r}")
    return r.json()


def case_speech(w):
    """say ?wait=true: speech about as long as espeak-ng's for the text and voice, at -16 LUFS."""
    need("espeak-ng", "soxi", "ffmpeg")
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    voices = gw.get_json("/api/voices")["voices"]
    check(any(v["language"].startswith("en") and v["name"] for v in voices), f"no English voice in {voices[:5]}")
    rows = [({"text": SENTENCE}, "en", 175), ({"text": SENTENCE, "voice": "de", "speed": 300}, "de", 300)]
    for n, (body, voice, speed) in enumerate(rows, 1):
        job = said(gw, "cam1", body)
        want = espeak_seconds(w, SENTENCE, voice, speed)
        check(abs(job["duration"] - want) <= 0.25 * want, f"{body}: {job['duration']:.2f} s of speech, espeak-ng "
              f"speaks {want:.2f} s")
        check(job["loudness"]["target_lufs"] == -16, f"the job's loudness {job.get('loudness')}")
        _, samples = last_connection(dev, n)
        lufs, _ = loudness(write_wav(w.path(f"said{n}.wav"), samples))
        check(abs(lufs + 16) <= 1.5, f"{body}: the device played {lufs} LUFS, -16 wanted")
        note(f"{voice} at {speed}: {job['duration']:.2f} s (espeak-ng {want:.2f} s), {lufs} LUFS, "
             f"gain {job['loudness']['gain_db']:.1f} dB")


def case_chime(w):
    """The chime's frames come first, then the message, as one job: the gateway's chime, a group's own, none
    when asked (in the body or the query, the body winning), and before a play with ?chime=true."""
    ding, bell = w.synth("ding.wav", 700, seed=5), w.synth("bell.wav", 450, seed=6)
    ding_frames, _ = w.encode(ding)
    bell_frames, _ = w.encode(bell)
    clip = w.synth("clip.wav", 1000, seed=7)
    clip_frames, _ = w.encode(clip)
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config(groups=["yard", "hall"])], start=False, chime_file=ding)
    with open(gw.config_file, "a") as f:
        f.write(f'\n[[group]]\nname = "yard"\nchime_file = "{bell}"\n')
    gw.start()
    text = {"text": "Dinner is ready"}
    with open(clip, "rb") as f:
        audio = f.read()
    rows = [  # request, the chime's frames expected first, the rest's length in frames (None: speech)
        (lambda: said(gw, "cam1", text), ding_frames, None),
        (lambda: said(gw, "yard", text, group=True), bell_frames, None),
        (lambda: said(gw, "hall", text, group=True), ding_frames, None),
        (lambda: said(gw, "cam1", dict(text, chime=False)), [], None),
        (lambda: said(gw, "cam1", text, query="chime=false"), [], None),
        (lambda: said(gw, "cam1", dict(text, chime=True), query="chime=false"), ding_frames, None),  # the body wins
        (lambda: said(gw, "cam1", b"Dinner is ready", headers={"Content-Type": "text/plain"},
                      query="chime=false&priority=alarm"), [], None),
        (lambda: gw.request("POST", "/api/devices/cam1/play?wait=true&chime=true", body=audio,
                            timeout=PLAY_WAIT_S).json(), ding_frames, len(clip_frames)),
        (lambda: gw.request("POST", "/api/devices/cam1/play?wait=true", body=audio, timeout=PLAY_WAIT_S).json(),
         [], len(clip_frames)),
    ]
    speech_frames = None
    for n, (send, chime, rest) in enumerate(rows, 1):
        job = send()
        check(job.get("state") == "done", f"row {n}: {job}")
        got, _ = last_connection(dev, n)
        check(got[:len(chime)] == chime, f"row {n}: the first {len(chime)} frames are not the chime's")
        after = len(got) - len(chime)
        if rest is None:  # the same speech each time, with or without a chime before it
            speech_frames = speech_frames or after
            check(after == speech_frames and after > 10, f"row {n}: {after} frames of speech, {speech_frames} before")
        else:
            check(after == rest, f"row {n}: {after} frames after the chime, {rest} in the clip")
        check(job["results"][0]["frames"] == len(got), f"row {n}: the job says {job['results'][0]['frames']} frames, "
              f"the device got {len(got)}")
    note(f"chimes of {len(ding_frames)} and {len(bell_frames)} frames first; {speech_frames} frames of speech")


def scaled_to(w, src, name, lufs):
    """src with a gain that brings it to lufs (FFmpeg's measure), as a WAV file."""
    have, _ = loudness(src)
    out = w.path(name)
    subprocess.run(["sox", src, out, "gain", f"{lufs - have:.2f}"], check=True, timeout=30, capture_output=True)
    return out


def case_loudness(w):
    """?loudness= brings a quiet file to the target; a file peaking at full scale, raised, is held under -1 dBTP
    and does not clip."""
    need("ffmpeg", "sox")
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    speechlike = w.synth("speech.wav", 3000, seed=9)
    quiet = scaled_to(w, speechlike, "quiet.wav", -35)
    loud = w.path("loud.wav")
    subprocess.run(["sox", speechlike, loud, "gain", "-n", "0"], check=True, timeout=30)  # peaks at full scale
    rows = [(quiet, -16, None), (quiet, -23, None), (loud, -5, -1.0)]  # file, target, peak ceiling
    for n, (src, target, ceiling) in enumerate(rows, 1):
        with open(src, "rb") as f:
            r = gw.request("POST", f"/api/devices/cam1/play?wait=true&loudness={target}", body=f.read(),
                           timeout=PLAY_WAIT_S)
        check(r.status == 200, f"{src} at {target}: {r}")
        info = r.json()["loudness"]
        _, samples = last_connection(dev, n)
        lufs, peak = loudness(write_wav(w.path(f"played{n}.wav"), samples))
        clipped = sum(1 for s in samples if abs(s) >= 32767)
        check(clipped == 0, f"{src} at {target}: {clipped} samples at full scale on the device")
        if ceiling is None:
            check(abs(lufs - target) <= 1.5, f"{src}: the device played {lufs} LUFS, {target} wanted ({info})")
        else:
            check(info["peak_limited"] and info["result_peak_dbtp"] <= ceiling,
                  f"{src} at {target}: the peaks were not held under {ceiling} dBTP: {info}")
        note(f"{os.path.basename(src)} to {target}: {lufs} LUFS, peak {peak} dBFS, {info}")


def case_refused(w):
    """Each bad say or play option is a 400 with its reason, and nothing reaches the device."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config(groups=["yard"])])
    with open(w.synth("clip.wav", 300), "rb") as f:
        wav = f.read()
    rows = [  # path, body, Content-Type, a word the reason holds
        ("/api/devices/cam1/say", {"text": "hi", "voice": "no-such-voice"}, None, "voice"),
        ("/api/groups/yard/say", {"text": " \n\t"}, None, "empty"),
        ("/api/devices/cam1/say", {"text": "a" * 2001}, None, "2000"),
        ("/api/devices/cam1/say", {"text": "hi", "speed": 79}, None, "speed"),
        ("/api/devices/cam1/say", {"text": "hi", "speed": 451}, None, "speed"),
        ("/api/devices/cam1/say", {"text": "hi", "speed": "fast"}, None, "speed"),
        ("/api/devices/cam1/say", {"text": "hi", "loudness": 3}, None, "loudness"),
        ("/api/devices/cam1/say", {"text": "hi", "chime": "yes"}, None, "chime"),
        ("/api/devices/cam1/say", {"text": "hi", "priority": "urgent"}, None, "priority"),
        ("/api/devices/cam1/say", {"voice": "en"}, None, "text"),
        ("/api/devices/cam1/say?voice=no-such-voice", {"text": "hi"}, None, "voice"),
        ("/api/devices/cam1/say?priority=urgent", {"text": "hi"}, None, "priority"),
        ("/api/devices/cam1/say?loudness=3", {"text": "hi"}, None, "loudness"),
        ("/api/devices/cam1/say?volume=3", {"text": "hi"}, None, 'unknown query parameter "volume"'),
        ("/api/devices/cam1/play?volume=3", wav, None, 'unknown query parameter "volume"'),
        ("/api/devices/cam1/say", b'{"text": "unterminated', None, "JSON"),
        ("/api/devices/cam1/say", b'["hi"]', None, "object"),
        ("/api/devices/cam1/say", wav, "audio/wav", "JSON"),
        ("/api/devices/cam1/say", b"caf\xe9 \xff\xfe", "text/plain", "UTF-8"),
        ("/api/devices/cam1/play?loudness=loud", wav, None, "loudness"),
        ("/api/devices/cam1/play?loudness=-80", wav, None, "loudness"),
        ("/api/devices/cam1/play?chime=maybe", wav, None, "chime"),
        ("/api/devices/cam1/play?chime=true", wav, None, "chime=true but no chime_file is configured (in [gateway])"),
        ("/api/groups/yard/play?chime=true", wav, None,
         "chime=true but no chime_file is configured (for group yard nor in [gateway])"),
        ("/api/groups/yard/play?priority=urgent", wav, None, "priority"),
        ("/api/devices/cam1/play", b'{"href": "x"}', "application/json", "url"),
        ("/api/devices/cam1/play", b"{not json", "application/json", "JSON"),
    ]
    for path, body, ctype, word in rows:
        data = json.dumps(body).encode() if isinstance(body, dict) else body
        r = gw.request("POST", path + ("&" if "?" in path else "?") + "wait=true", body=data,
                       headers={"Content-Type": ctype or "application/json"} if "say" in path or ctype else None)
        check(r.status == 400, f"POST {path} {data[:60]!r}: expected 400, got {r}")
        reason = r.json().get("error", "")
        check(word.lower() in reason.lower(), f"POST {path} {data[:60]!r}: the reason {reason!r} does not say {word}")
    d = gw.devices()["cam1"]
    check(d["frames_sent"] == 0 and d["queue"] == 0, f"refused requests reached the device: {d}")
    check(dev.stop()["connections"] == 0, f"the device was connected to: {dev.summary}")
    # A chime that is not audio stops the start, with its reason.
    bad = w.path("not-a-chime.wav")
    with open(bad, "w") as f:
        f.write("no audio here\n" * 20)
    cfg = Gateway(w, [dev.config()], name="badchime", start=False, chime_file=bad).config_file
    p = subprocess.run([w.gateway_bin, "--config", cfg], capture_output=True, timeout=15)
    err = p.stderr.decode(errors="replace")
    check(p.returncode == 3 and "chime_file" in err and bad in err, f"a bad chime_file: exit {p.returncode}, {err!r}")
    note(f"{len(rows)} requests refused, the device untouched; a bad chime_file exits 3")


def case_home_assistant(w):
    """The request a Home Assistant rest_command sends, byte for byte as it renders it, speaks the text and
    does nothing else: the quotes, semicolon and $(...) in it are only words."""
    need("espeak-ng", "soxi")
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config(groups=["yard"])])
    canary = f"/tmp/vsa{os.getpid()}"  # short, to keep the speech short; a shell would make it
    text = f'The "garage" is open; $(touch {canary})'
    # rest_command renders the payload template to text and sends it as it is.
    payload = '{"text": ' + json.dumps(text) + ', "voice": "en"}'
    conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=PLAY_WAIT_S)
    try:
        conn.putrequest("POST", "/api/groups/yard/say", skip_accept_encoding=True)
        for k, v in [("Host", f"127.0.0.1:{gw.port}"), ("User-Agent", "HomeAssistant/2024.12.0 aiohttp/3.11.9 "
                     "Python/3.12"), ("Accept", "*/*"), ("Accept-Encoding", "gzip, deflate"),
                     ("Authorization", f"Bearer {gw.token}"), ("Content-Type", "application/json"),
                     ("Content-Length", str(len(payload.encode())))]:
            conn.putheader(k, v)
        conn.endheaders(payload.encode())
        r = conn.getresponse()
        status, answer = r.status, json.loads(r.read())
    finally:
        conn.close()
    check(status == 202 and answer["devices"] == ["cam1"], f"rest_command's request: {status} {answer}")
    job = gw.wait_job(answer["job"])
    want = espeak_seconds(w, text)
    check(job["state"] == "done" and abs(job["duration"] - want) <= 0.25 * want,
          f"{job['duration']:.2f} s said, espeak-ng speaks the text in {want:.2f} s: {job}")
    dev.wait_connections(1)
    check(dev.connection_frame_counts() == [frames_for_samples(round(job["duration"] * RATE))],
          f"the device got {dev.connection_frame_counts()} frames for one job of {job['duration']} s")
    ran = os.path.exists(canary)
    if ran:
        os.remove(canary)
    check(not ran, "the text's $(...) ran")
    check(gw.get(f"/api/jobs/{int(answer['job']) + 1}").status == 404, "the request made more than one job")
    posts = [line for line in gw.log().splitlines() if line.startswith("POST ")]
    check(len(posts) == 1 and " 202 " in posts[0], f"the gateway's log shows {posts}")
    note(f"{job['duration']:.2f} s said (espeak-ng {want:.2f} s), one connection, nothing run")


CASES = {"speech": case_speech, "chime": case_chime, "loudness": case_loudness, "refused": case_refused,
         "home_assistant": case_home_assistant}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
