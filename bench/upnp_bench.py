#!/usr/bin/env python3
"""The UPnP face's figure: SetAVTransportURI and Play of a local WAV (one
second, on an HTTP server on the client's own host) to the first voice frame
complete on the device socket, median and p95 over the runs (target 300 ms).

    upnp_bench.py BUILD_DIR [--runs N]

It runs inside a private network namespace (tests/support/netns.py) as the
UPnP tests do: the gateway's renderers on vx0, the stand-in device behind a
timing relay (gwfixture's Relay, CLOCK_MONOTONIC as the client's stamps), the
control point's two SOAP requests sent from this process. Each run waits for
the device's connection to end before the next, so each Play starts from an
idle device. Prints one line; bench/gateway_bench.py runs it.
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
import upnp_test  # noqa: E402
from gwfixture import Device, Relay, Work, check  # noqa: E402


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def bench_play(w, runs):
    dev = Device(w, "camupnp")
    relay = Relay(w, dev)
    u = upnp_test.UpnpGateway(w, [dict(dev.config(port=relay.port))], name="gw-upnp")
    w.synth("upnp.wav", 1000, seed=21)
    media = upnp_test.MediaServer(w)
    sent = []
    for i in range(runs):
        sent.append(time.monotonic_ns())
        status, code, _ = upnp_test.soap(u, "camupnp", upnp_test.AVT, "SetAVTransportURI", {
            "InstanceID": 0, "CurrentURI": media.url("upnp.wav"), "CurrentURIMetaData": ""})
        check(status == 200, f"SetAVTransportURI {i + 1}: {status} {code}")
        status, code, _ = upnp_test.soap(u, "camupnp", upnp_test.AVT, "Play", {"InstanceID": 0, "Speed": 1})
        check(status == 200, f"Play {i + 1}: {status} {code}")
        dev.wait_connections(i + 1, timeout=10)
    u.gw.proc.terminate()
    u.gw.proc.wait(timeout=10)
    arrived = relay.times()
    check(sorted(arrived) == list(range(runs)), f"relay saw connections {sorted(arrived)}, {runs} expected")
    return [(arrived[i][0] - sent[i]) / 1e6 for i in range(runs)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=20, help="plays to time (20)")
    a = ap.parse_args()
    netns.enter(veth=True)
    upnp_test.accept_own_addresses()
    w = Work(os.path.join(a.build, "tools"), os.path.join(a.build, "gateway", "vexan-gateway"),
             os.path.join(os.path.abspath(a.build), "gateway_bench", "upnp"))
    try:
        lat = bench_play(w, a.runs)
    finally:
        w.cleanup()
    print(f"UPnP SetAVTransportURI+Play of a local 1 s WAV to first frame on the device socket, {len(lat)} plays: "
          f"median {statistics.median(lat):.1f} ms, p95 {percentile(lat, 95):.1f} ms, max {max(lat):.1f} ms "
          f"(target 300 ms)", flush=True)


if __name__ == "__main__":
    main()
