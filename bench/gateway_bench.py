#!/usr/bin/env python3
"""vexan-gateway's two measured figures, over the loopback interface:

  talk latency   from the last bytes of a chunk leaving the WebSocket client to
                 the chunk's voice frame being complete on the gateway's device
                 socket, p50 and p99;
  CPU per device-second
                 the user+system time of the gateway process and its workers
                 (from /proc/PID/stat) while 16 devices play one group job, per
                 second of audio per device, as a percentage of one core.

    gateway_bench.py BUILD_DIR [--brief] [--chunks N] [--seconds S]

Each chunk of talk goes as two WebSocket messages, 600 bytes and then the last
42 (21 samples) 5 ms later, so the time is taken from the moment the chunk
became whole on the socket. The client stamps CLOCK_MONOTONIC just before it
writes those 42 bytes; a relay process between the gateway and the stand-in
device stamps the same clock when the frame's last byte has arrived from the
gateway. Both stamps include a loopback hop each and Python's scheduling, so
the figure is an upper bound of the gateway's own time.
"""

import argparse
import asyncio
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
from gwfixture import (FRAME_BYTES, Device, Gateway, Relay, Work, check, children_of, ws_connect,  # noqa: E402
                       ws_next_json)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


async def talk(gw, n_chunks):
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


def bench_talk_latency(w, n_chunks):
    dev = Device(w, "cam1")
    relay = Relay(w, dev)
    gw = Gateway(w, [dev.config(port=relay.port)], name="gw-talk")
    stamps = asyncio.run(talk(gw, n_chunks))
    dev.wait_connections(1, timeout=10)
    arrived = relay.times()
    check(len(arrived) == 1 and len(arrived[0]) == n_chunks, f"relay saw {[len(v) for v in arrived.values()]} frames")
    lat_ms = [(a - s) / 1e6 for a, s in zip(arrived[0], stamps)]
    gw.stop()
    return lat_ms


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def gateway_cpu_seconds(pid):
    """The gateway's CPU time and its worker processes' (which drive the library), together."""
    return cpu_seconds(pid) + sum(cpu_seconds(k) for k in children_of(pid))


def bench_cpu(w, seconds, n_devices=16):
    devs = [Device(w, f"dev{i:02d}") for i in range(n_devices)]
    gw = Gateway(w, [d.config(groups=["all"]) for d in devs], name="gw-cpu")
    clip = w.synth("clip.wav", int(seconds * 1000), seed=12)
    gw.get_json("/api/devices")
    c0, t0 = gateway_cpu_seconds(gw.proc.pid), time.monotonic()
    job = gw.play_ok("all", clip, group=True)
    j = gw.wait_job(job, timeout=seconds + 30)
    c1, t1 = gateway_cpu_seconds(gw.proc.pid), time.monotonic()
    check(j["state"] == "done", f"group job {j}")
    for d in devs:
        d.wait_connections(1, timeout=10)
    gw.stop()
    audio = sum(x["seconds"] for x in j["results"])
    return c1 - c0, t1 - t0, audio


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--brief", action="store_true", help="a short smoke run (no figure worth keeping)")
    ap.add_argument("--chunks", type=int, default=500, help="talk chunks to time (500 = 20 s)")
    ap.add_argument("--seconds", type=float, default=10.0, help="length of the clip the 16 devices play")
    a = ap.parse_args()
    if a.brief:
        a.chunks, a.seconds = 20, 1.0
    tools = os.path.join(a.build, "tools")
    gateway = os.path.join(a.build, "gateway", "vexan-gateway")
    w = Work(tools, gateway, os.path.join(a.build, "gateway_bench"))
    try:
        lat = bench_talk_latency(w, a.chunks)
        print(f"talk latency, chunk complete on the WebSocket to frame on the device socket, {len(lat)} chunks: "
              f"p50 {percentile(lat, 50):.2f} ms, p99 {percentile(lat, 99):.2f} ms, max {max(lat):.2f} ms, "
              f"mean {statistics.mean(lat):.2f} ms")
        cpu, wall, audio = bench_cpu(w, a.seconds)
        n = 16
        print(f"CPU with {n} devices playing {a.seconds:g} s each ({audio:.1f} device-seconds in {wall:.2f} s): "
              f"{cpu:.3f} s of CPU, {100 * cpu / audio:.3f} % of one core per device")
    finally:
        w.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
