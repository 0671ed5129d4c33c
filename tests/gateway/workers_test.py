#!/usr/bin/env python3
"""vexan-gateway's worker processes end to end, one case per call:

    workers_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

Each worker holds up to 16 of the library's instances; the gateway starts as
many as its devices need. The cases run it against vexan-device stand-ins on
127.0.0.1; every program, request and socket wait is bounded in time.
"""

import asyncio
import os
import signal
import socket
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import (FRAME_BYTES, Device, Gateway, MultiRelay, Relay, check, children_of, note,  # noqa: E402
                       proc_start_time, run_cases, worker_pids, ws_connect, ws_next_json)

import websockets  # noqa: E402

WORKER_LOST = (-1001, "GW_ERR_WORKER_LOST")


def wait_until(cond, timeout, what, step=0.02):
    end = time.monotonic() + timeout
    while not cond():
        check(time.monotonic() < end, f"{what} within {timeout} s")
        time.sleep(step)


def group(w, n, **settings):
    """n stand-in devices in group "all" and a gateway for them."""
    devs = [Device(w, f"cam{i:02d}") for i in range(1, n + 1)]
    return devs, Gateway(w, [d.config(groups=["all"]) for d in devs], **settings)


def results_by_device(job):
    return {x["device"]: x for x in job["results"]}


# ---- cases -------------------------------------------------------------------

def case_group_of_40(w):
    """40 devices, one group job on a fresh gateway: all play at once (three workers), every device gets exactly
    the clip's frames, and their first frames arrive within 100 ms of each other (one relay process in front of all
    40, each frame stamped with the kernel's receive time: the relay's own loop is not in the spread)."""
    devs = [Device(w, f"cam{i:02d}") for i in range(1, 41)]
    relay = MultiRelay(w, devs)
    # Every member must start with the group: a loaded machine may take more than the default 300 ms to log 40 in.
    gw = Gateway(w, [d.config(groups=["all"], port=p) for d, p in zip(devs, relay.ports)], group_wait_ms=5000)
    kids = children_of(gw.proc.pid)
    check(len(kids) == 3 and sorted(kids) == sorted(worker_pids(gw).values()),
          f"40 devices: workers {sorted(kids)}, the log names {worker_pids(gw)}")
    clip = w.synth("clip.wav", 2000, seed=21)
    ref_frames, _ = w.encode(clip)
    job, took = gw.play_wait("all", clip, group=True)
    check(job["state"] == "done" and len(job["results"]) == 40, f"group job {job['state']}: {job}")
    for x in job["results"]:
        check(x["state"] == "done" and x["code"] == 1 and x["frames"] == 50, f"{x}")
    for d in devs:
        d.wait_connections(1)
        check(d.frames() == ref_frames, f"{d.name} did not receive the clip's frames exactly")
    times = relay.times()
    check(sorted(times) == list(range(40)) and all(len(t) == 1 and len(t[0]) == 50 for t in times.values()),
          f"the relay saw {[(k, [len(c) for c in v.values()]) for k, v in sorted(times.items())]}")
    starts = [t[0][0] for t in times.values()]  # one clock for all 40 (see MultiRelay); only the difference counts
    spread = (max(starts) - min(starts)) / 1e6
    # 40 devices on three workers start within a few ms on an idle machine; 50.2 ms was seen on two cores under
    # a full load. A start that waits for no one spreads by the logins (hundreds of ms at 40).
    check(spread < 100, f"first frames {spread:.1f} ms apart")
    # One round, not three: 2 s of audio, "done" within the lead.
    check(took < 4, f"2 s of audio on 40 devices took {took:.2f} s")
    note(f"40 x 50 frames exact on 3 workers in {took:.2f} s; first frames {spread:.1f} ms apart")


def case_silent_device(w):
    """A device that accepts TCP and never greets, beside one that plays: the player's frames never pause over
    300 ms while the other's connect waits out its time-out (both instances in one worker)."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)  # the kernel completes the handshake; nobody ever reads or writes
    player = Device(w, "player")
    relay = Relay(w, player)
    gw = Gateway(w, [player.config(port=relay.port),
                     {"name": "silent", "host": "127.0.0.1", "port": silent.getsockname()[1], "user": "admin",
                      "password_file": player.pw_file}])
    check(len(children_of(gw.proc.pid)) == 1, "two devices need one worker")
    clip = w.synth("clip.wav", 6000, seed=22)
    ref_frames, _ = w.encode(clip)
    job = gw.play_ok("player", clip)
    gw.wait_device_state("player", ("playing",))
    time.sleep(0.5)
    t0 = time.monotonic()
    stuck, _ = gw.play_wait("silent", clip)
    took = time.monotonic() - t0
    r = stuck["results"][0]
    check(stuck["state"] == "failed" and r["code"] == -206, f"the silent device's job {stuck}")
    check(2.5 < took < 6, f"the silent device failed after {took:.2f} s; its time-out is 3 s")
    done = gw.wait_job(job, timeout=15)
    check(done["state"] == "done" and done["results"][0]["frames"] == 150, f"the player's job {done}")
    player.wait_connections(1)
    check(player.frames() == ref_frames, "the player did not receive the clip's frames exactly")
    t = relay.times()[0]
    gaps = [(b - a) / 1e6 for a, b in zip(t, t[1:])]
    check(max(gaps) < 300, f"the player's frames paused {max(gaps):.0f} ms while the other connected")
    silent.close()
    note(f"-206 after {took:.2f} s; the player's longest gap between frames {max(gaps):.1f} ms")


def case_worker_killed(w):
    """SIGKILL to one of two workers mid-play: its devices' results say so at once, every device of the other
    plays whole, the worker starts again and the next job plays on all. A talk on a killed worker is told too."""
    devs, gw = group(w, 20, timeout_ms=3000)
    first = worker_pids(gw)
    check(sorted(first) == [1, 2], f"20 devices: workers {first}")
    long_clip, short = w.synth("long.wav", 4000, seed=23), w.synth("short.wav", 1000, seed=24)
    ref_long, _ = w.encode(long_clip)
    ref_short, _ = w.encode(short)
    job = gw.play_ok("all", long_clip, group=True)
    wait_until(lambda: all(d["state"] == "playing" for d in gw.devices().values()), 10, "all 20 playing")
    time.sleep(0.5)
    t_kill = time.monotonic()
    os.kill(first[2], signal.SIGKILL)  # instances 17 to 20: four devices

    def lost():
        return [x for x in gw.get_json(f"/api/jobs/{job}")["results"] if x["state"] == "failed"]
    wait_until(lambda: len(lost()) == 4, 2, "four results failed")
    seen_after = time.monotonic() - t_kill
    check(gw.get_json(f"/api/jobs/{job}")["state"] == "playing", "the other devices' part ended with the worker")
    j = gw.wait_job(job, timeout=15)
    res = results_by_device(j)
    failed = sorted(n for n, x in res.items() if x["state"] == "failed")
    check(len(failed) == 4, f"{len(failed)} devices failed: {failed}")
    for name in failed:
        x = res[name]
        check((x["code"], x["name"]) == WORKER_LOST and "worker" in x["message"] and 0 < x["frames"] < 100,
              f"{name}: {x}")
        d = gw.devices()[name]
        check(d["state"] == "error" and d["last_error"]["code"] == WORKER_LOST[0], f"device {name}: {d}")
    for d in devs:
        if d.name in failed:
            continue
        check(res[d.name]["state"] == "done" and res[d.name]["frames"] == 100, f"{d.name}: {res[d.name]}")
        d.wait_connections(1)
        check(d.frames() == ref_long, f"{d.name} (other worker) did not receive the clip's frames exactly")
    check(f"worker 2 (pid {first[2]}) killed by signal 9" in gw.log(), "the log does not name the killed worker")
    wait_until(lambda: worker_pids(gw)[2] != first[2], 5, "worker 2 started again")
    check(set(children_of(gw.proc.pid)) == {first[1], worker_pids(gw)[2]}, "the workers are not the gateway's two")

    # The next job plays on every device, those of the new worker included.
    again, _ = gw.play_wait("all", short, group=True)
    check(again["state"] == "done" and all(x["frames"] == 25 for x in again["results"]), f"the next job {again}")
    for d in devs:
        d.wait_connections(2)
        got = d.frames()
        check(got[-25:] == ref_short, f"{d.name}: the next job's frames are not exact")
        if d.name not in failed:
            check(got == ref_long + ref_short, f"{d.name}: frames lost across the other worker's end")

    # A talk between chunks: the error comes without another chunk, and the socket closes (no device left).
    dev = Device(w, "talker")
    gw2 = Gateway(w, [dev.config()], name="gateway2")

    async def talk():
        ws = await ws_connect(gw2.ws_url("/api/devices/talker/talk"))
        check((await ws_next_json(ws)).get("type") == "talking", "the talk did not begin")
        for _ in range(5):
            await ws.send(bytes(FRAME_BYTES))
        check((await ws_next_json(ws)).get("type") == "ack", "no ack")
        t0 = time.monotonic()
        os.kill(worker_pids(gw2)[1], signal.SIGKILL)
        err = await ws_next_json(ws, timeout=5, skip_acks=True)
        took = time.monotonic() - t0
        try:
            await asyncio.wait_for(ws.recv(), 5)
        except websockets.exceptions.ConnectionClosed:
            pass
        return err, took, ws.close_code

    err, took, code = asyncio.run(talk())
    check(err.get("type") == "error" and err.get("code") == WORKER_LOST[0] and err.get("device") == "talker",
          f"the talk was told {err}")
    check(took < 1 and code == 1011, f"the talk's error after {took:.2f} s, closed with {code}")
    note(f"4 results GW_ERR_WORKER_LOST {seen_after * 1000:.0f} ms after the kill; 16 x 100 frames exact; "
         f"next job 20 x 25; a talk told in {took * 1000:.0f} ms")


def case_killed_while_quiet(w):
    """A talk that has sent 2 s of audio at once and is quiet: a kill of its worker is told at once, not when the
    next frame (silence, 1 s after the audio has played) would find it. The pool wakes the devices it lent to."""
    dev = Device(w, "talker")
    gw = Gateway(w, [dev.config()])

    async def talk():
        ws = await ws_connect(gw.ws_url("/api/devices/talker/talk"))
        check((await ws_next_json(ws)).get("type") == "talking", "the talk did not begin")
        await ws.send(bytes(FRAME_BYTES * 50))
        check((await ws_next_json(ws)).get("type") == "ack", "no ack for the 50 frames")
        t0 = time.monotonic()
        os.kill(worker_pids(gw)[1], signal.SIGKILL)
        err = await ws_next_json(ws, timeout=10, skip_acks=True, what="the worker's end")
        took = time.monotonic() - t0
        await ws.close()
        return err, took

    err, took = asyncio.run(talk())
    check(err.get("type") == "error" and err.get("code") == WORKER_LOST[0], f"the talk was told {err}")
    # Without a wake-up the error waits for the silence: the audio's 2 s less what the ack took, and 1 s more.
    check(took < 1.5, f"the quiet talk was told of its worker's end after {took:.2f} s")
    note(f"a quiet talk told of its worker's end {took * 1000:.0f} ms after the kill")


def case_sigterm_workers(w):
    """SIGTERM while both workers play: exit 0, each device sees its connection close in order, and no worker is
    left. A gateway killed outright leaves none either: its workers see their channel close."""
    devs, gw = group(w, 20)
    workers = children_of(gw.proc.pid)
    check(len(workers) == 2, f"20 devices: workers {workers}")
    clip = w.synth("clip.wav", 4000, seed=25)
    gw.play_ok("all", clip, group=True)
    wait_until(lambda: all(d["state"] == "playing" for d in gw.devices().values()), 10, "all 20 playing")
    time.sleep(0.5)
    rc, took = gw.stop(timeout=10)
    check(rc == 0, f"gateway exited {rc} on SIGTERM: {gw.log()[-1500:]}")
    check(took < 3, f"gateway took {took:.2f} s to exit")
    left = [p for p, start in workers.items() if proc_start_time(p) == start]
    check(not left, f"workers {left} outlived the gateway")
    check(gw.log().count("stopped: exited with status 0") == 2, "the workers did not stop with status 0")
    for d in devs:
        d.wait_connections(1, timeout=5)
        s = d.stop()
        check("the sender closed the connection" in d.log() and s["malformed"] == 0 and 0 < s["frames"] < 100,
              f"{d.name} after SIGTERM: {s}")

    gw2 = Gateway(w, [d.config() for d in devs], name="gateway2")
    workers = children_of(gw2.proc.pid)
    check(len(workers) == 2, f"the second gateway's workers {workers}")
    gw2.proc.kill()
    gw2.proc.wait(timeout=5)
    wait_until(lambda: all(proc_start_time(p) != s for p, s in workers.items()), 3,
               "the workers of a killed gateway ended")
    note(f"exit 0 after {took * 1000:.0f} ms, both workers stopped; a killed gateway's workers ended too")


CASES = {k[5:]: v for k, v in globals().items() if k.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
