#!/usr/bin/env python3
"""vexan-gateway end to end: a group starts with the devices that answer, one
that answers late joins in step, and talk at 48000 Hz is not held back. One
case per call:

    groups_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

Everything runs on 127.0.0.1 and every wait is bounded in time, as in
gateway_test.py.
"""

import asyncio
import math
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import (FRAME_SAMPLES, Device, Gateway, Hold, Relay, check, frames_for_samples, run_cases,  # noqa: E402
                       ws_connect, ws_next_json)

FRAME_MS = FRAME_SAMPLES / 8  # 40.125


def note(msg):
    print(msg, flush=True)


def results_by_device(job):
    return {x["device"]: x for x in job["results"]}


def check_on_time(result, frames):
    check(result["state"] == "done" and result["code"] == 1 and result["frames"] == frames and
          result["frames_skipped"] == 0 and result["joined_late_ms"] is None, f"an on-time member's result {result}")


def first_frames_ms(relays, t0_ns, frames):
    """Each relay's one connection: the ms from t0 to its first frame; every relay saw `frames` frames."""
    starts = []
    for rl in relays:
        t = rl.times()
        check(len(t) == 1 and len(t[0]) == frames, f"relay for {rl.out} saw {[len(v) for v in t.values()]} frames")
        starts.append((t[0][0] - t0_ns) / 1e6)
    return starts


def case_silent_member(w):
    """A member that accepts and never greets holds the others back group_wait_ms, not its time-out; its result
    says why. Starts are stamped by a relay in front of each device, from just before the upload."""
    devs = [Device(w, f"cam{i}") for i in (1, 2, 3)]
    relays = [Relay(w, d) for d in devs]
    silent = Hold(w, "booting", 0, 0)
    wait_ms, timeout_ms = 500, 3000
    # The silent one first, so that it is the first to be connected.
    gw = Gateway(w, [silent.config(groups=["yard"])] +
                 [d.config(groups=["yard"], port=r.port) for d, r in zip(devs, relays)],
                 timeout_ms=timeout_ms, group_wait_ms=wait_ms)
    clip = w.synth("clip.wav", 2000, seed=21)
    ref_frames, _ = w.encode(clip)
    t0 = time.monotonic_ns()
    job, took = gw.play_wait("yard", clip, group=True)
    res = results_by_device(job)
    b = res["booting"]
    check(job["state"] == "failed" and b["state"] == "failed" and b["code"] == -206 and
          b["name"] == "SA_ERR_CONNECT_FAILED" and b["message"] and b["frames"] == 0, f"the silent member's {b}")
    check(took >= timeout_ms / 1000, f"the job ended after {took:.2f} s, before the silent member's time-out")
    for d in devs:
        check_on_time(res[d.name], len(ref_frames))
        d.wait_connections(1)
        check(d.frames() == ref_frames, f"{d.name} did not receive the clip's frames")
    starts = first_frames_ms(relays, t0, len(ref_frames))
    spread = max(starts) - min(starts)
    check(spread < 100, f"first frames {spread:.1f} ms apart")
    # They waited for the silent one group_wait_ms (counted from the first login, after t0), and no longer:
    # the time-out, 3000 ms, is far beyond the bound.
    check(wait_ms <= min(starts) and max(starts) < wait_ms + 1000,
          f"first frames {min(starts):.0f} to {max(starts):.0f} ms after the upload began; group_wait_ms {wait_ms}")
    note(f"first frames {min(starts):.0f} to {max(starts):.0f} ms after the upload (spread {spread:.1f} ms, "
         f"group_wait_ms {wait_ms}, timeout_ms {timeout_ms}); the silent member failed -206 after {took:.2f} s")


def snr_db(ref, got):
    noise = sum((a - b) ** 2 for a, b in zip(ref, got))
    signal = sum(a * a for a in ref[:len(got)])
    return 10 * math.log10(signal / max(noise, 1))


def case_late_member(w):
    """A member whose greeting comes 1 s late joins at the clip's current position: it receives the rest of the
    clip, and each of its frames goes out when the same frame goes out to the others."""
    devs = [Device(w, f"cam{i}") for i in (1, 2, 3)]
    hold_ms, wait_ms = 1000, 100
    hold = Hold(w, "cam3-hold", devs[2].port, hold_ms)  # between cam3's relay and cam3
    relays = [Relay(w, devs[0]), Relay(w, devs[1]), Relay(w, hold)]
    gw = Gateway(w, [d.config(groups=["yard"], port=r.port) for d, r in zip(devs, relays)], group_wait_ms=wait_ms)
    clip = w.synth("clip.wav", 3000, seed=22)
    ref_frames, ref_samples = w.encode(clip)
    n = len(ref_frames)
    job, _ = gw.play_wait("yard", clip, group=True)
    check(job["state"] == "done", f"group job {job}")
    check(gw.get_json(f"/api/jobs/{job['job']}")["results"] == job["results"], "GET /api/jobs differs from ?wait")
    res = results_by_device(job)
    for d in devs[:2]:
        check_on_time(res[d.name], n)
    late = res["cam3"]
    k, late_ms = late["frames_skipped"], late["joined_late_ms"]
    check(late["state"] == "done" and late["code"] == 1 and isinstance(k, int) and isinstance(late_ms, int),
          f"the late member's result {late}")
    # Held 1000 ms; the others started about 100 ms after their login.
    check(hold_ms - wait_ms - 200 <= late_ms <= hold_ms + 500, f"joined {late_ms} ms late, held {hold_ms} ms")
    check(abs(k - late_ms / FRAME_MS) <= 1.5, f"{k} frames skipped for {late_ms} ms late")
    check(late["frames"] == n - k, f"the late member sent {late['frames']} frames, {n} - {k} expected")
    devs[2].wait_connections(1)
    check(devs[2].connection_frame_counts() == [n - k], f"cam3 received {devs[2].connection_frame_counts()} frames")
    # The rest of the clip, not its beginning: after the first frame (the encoder starts afresh there) the
    # decoded audio follows the source's from frame k.
    got = devs[2].samples()[FRAME_SAMPLES:]
    want = ref_samples[(k + 1) * FRAME_SAMPLES:]
    snr, shifted = snr_db(want, got), snr_db(ref_samples[FRAME_SAMPLES:], got)
    check(snr > 10 and snr > shifted + 10, f"cam3's audio against the clip from frame {k}: {snr:.1f} dB "
          f"(from frame 0: {shifted:.1f} dB)")
    on_time, joined = relays[0].times()[0], relays[2].times()[0]
    check(len(on_time) == n and len(joined) == n - k, f"relays saw {len(on_time)} and {len(joined)} frames")
    # Past the late one's first burst (the lead), the same frame of the clip within two frames' time: the
    # members' workers wake apart, by up to 56 ms seen on two cores under a full load; a member paced on its
    # own clock, or from the clip's start, is off by the whole delay (1 s here).
    lead_frames = 6
    diffs = [(joined[i - k] - on_time[i]) / 1e6 for i in range(k + lead_frames, n)]
    check(diffs and max(map(abs, diffs)) < 2 * FRAME_MS,
          f"frame times differ by {min(diffs):.1f} to {max(diffs):.1f} ms between cam1 and cam3")
    note(f"cam3 joined {late_ms} ms late, skipped {k} of {n} frames, received {n - k}; its frames "
         f"{min(diffs):+.1f} to {max(diffs):+.1f} ms from cam1's; audio {snr:.1f} dB against the clip's rest")


async def talk_lags(url, data, rate, piece_samples):
    """Sends data in pieces, each after the last one's ack; for each ack, the ms of input (at 8000 Hz) that its
    whole chunks do not hold yet."""
    ws = await ws_connect(url)
    lags = []
    try:
        await ws.send('{"rate": %d}' % rate)
        hello = await ws_next_json(ws)
        check(hello.get("type") == "talking", f"first message {hello}")
        step = 2 * piece_samples
        for i in range(0, len(data), step):
            await ws.send(data[i:i + step])
            ack = await ws_next_json(ws)
            check(ack.get("type") == "ack", f"message {ack} while talking")
            in_8k = ack["bytes"] / 2 * 8000 / rate
            lags.append((in_8k - ack["frames"] * FRAME_SAMPLES) / 8)
    finally:
        await ws.close()
    return lags


def case_talk_48k(w):
    """Talk at 48000 Hz keeps up with its input: the chunks handed over after each 32 ms piece lag the input by
    little more than at 8000 Hz, where only the chunk not yet whole waits. Counted in samples, not timed."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    raw8 = w.synth("talk8.raw", 3000, seed=23, raw=True)
    raw48 = w.path("talk48.raw")
    subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", raw8, "-t", "raw", "-r",
                    "48000", raw48], check=True, timeout=30)
    lags = {}
    for rate, path in ((8000, raw8), (48000, raw48)):
        with open(path, "rb") as f:
            data = f.read()
        lag = asyncio.run(talk_lags(gw.ws_url("/api/devices/cam1/talk"), data, rate, rate * 32 // 1000))
        lags[rate] = lag[8:]  # from 256 ms on: the resampler's filter has filled
        dev.wait_connections(len(lags))
        got = dev.connection_frame_counts()[-1]
        want = frames_for_samples(len(data) // 2 * 8000 // rate)
        check(abs(got - want) <= 1, f"{rate} Hz talk: the device got {got} frames, about {want} expected")
    mean = {r: sum(v) / len(v) for r, v in lags.items()}
    check(max(lags[8000]) < FRAME_MS, f"at 8000 Hz a whole chunk waited: {max(lags[8000]):.1f} ms")
    # libsoxr's high quality held 87 ms on average and 158 at most; the low-delay one 9 and 18.
    check(max(lags[48000]) < FRAME_MS + 25 and mean[48000] - mean[8000] < 15,
          f"48000 Hz talk lags its input by {mean[48000]:.1f} ms on average, {max(lags[48000]):.1f} at most; "
          f"8000 Hz: {mean[8000]:.1f}, {max(lags[8000]):.1f}")
    note(f"lag of the chunks handed over behind the input: 8000 Hz {mean[8000]:.1f} ms on average "
         f"({max(lags[8000]):.1f} at most), 48000 Hz {mean[48000]:.1f} ({max(lags[48000]):.1f})")


CASES = {k[5:]: v for k, v in globals().items() if k.startswith("case_")}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
