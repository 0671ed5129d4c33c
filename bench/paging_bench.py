#!/usr/bin/env python3
"""Multicast paging's latency: a page of PCMU packets sent in real time to a
zone, from each packet leaving the sender to the voice frame that completes
with its last sample arriving at the device's socket (a timing relay between
the gateway and the stand-in device stamps it), p50 and p99; and the same
less the jitter buffer's hold (jitter_ms in whole packets), which is what the gateway adds of
its own. The first frames (the page's start, which waits for the device to be
claimed) are left out. Runs in a private network namespace (lo only).

    paging_bench.py BUILD_DIR [--seconds S] [--jitter-ms N]
"""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import netns  # noqa: E402
from gwfixture import FRAME_SAMPLES, Device, Gateway, Relay, Work, check  # noqa: E402
from paging_test import ZONE_A, RtpSender, add_paging, sine_payloads  # noqa: E402

PACKET_SAMPLES = 160
START_FRAMES = 10  # the page's start, with the device's claim in it


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    netns.enter()
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=20.0, help="length of the page (20)")
    ap.add_argument("--jitter-ms", type=int, default=60, help="the gateway's jitter_ms (60)")
    a = ap.parse_args()
    w = Work(os.path.join(a.build, "tools"), os.path.join(a.build, "gateway", "vexan-gateway"),
             os.path.join(a.build, "paging_bench"))
    try:
        dev = Device(w, "cam1")
        relay = Relay(w, dev)
        gw = Gateway(w, [dev.config(port=relay.port)], start=False, name="gw-paging")
        add_paging(gw, [{"name": "bench", "address": f"{ZONE_A[0]}:{ZONE_A[1]}", "target": "cam1",
                         "idle_ms": 300}], jitter_ms=a.jitter_ms)
        sender = RtpSender(ZONE_A)
        payloads = sine_payloads(440, int(a.seconds * 50))
        stamps = []
        start = time.monotonic()
        for i, payload in enumerate(payloads):
            delay = start + i * 0.02 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            stamps.append(time.monotonic_ns())
            sender.send(payload)
        sender.close()
        gw.wait_log("paging: zone bench ended (idle", timeout=10)
        dev.wait_connections(1, timeout=10)
        arrived = relay.times()
        check(len(arrived) == 1, f"the relay saw {len(arrived)} connections")
        frames = list(arrived.values())[0]
        lat = []
        for k, ns in enumerate(frames):
            last = (k + 1) * FRAME_SAMPLES - 1  # the frame's last sample, in the page's samples
            packet = last // PACKET_SAMPLES
            if k >= START_FRAMES and packet < len(stamps):
                lat.append((ns - stamps[packet]) / 1e6)
        check(len(lat) > 10, f"only {len(lat)} frames to time of {len(frames)}")
        # Paced packets wait jitter_ms rounded up to whole packets: what the buffer holds them for.
        hold = -(-a.jitter_ms // 20) * 20
        beyond = [x - hold for x in lat]
        print(f"paging latency, RTP packet sent to its voice frame on the device socket, {len(lat)} frames "
              f"(jitter_ms {a.jitter_ms}): p50 {percentile(lat, 50):.2f} ms, p99 {percentile(lat, 99):.2f} ms, "
              f"max {max(lat):.2f} ms, mean {statistics.mean(lat):.2f} ms; beyond the jitter buffer: p50 "
              f"{percentile(beyond, 50):.2f} ms, p99 {percentile(beyond, 99):.2f} ms past its {hold} ms hold (target p99 under jitter_ms + 20 "
              f"= {a.jitter_ms + 20} ms in all)", flush=True)
        gw.stop()
    finally:
        w.cleanup()


if __name__ == "__main__":
    main()
