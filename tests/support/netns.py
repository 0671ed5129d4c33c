"""A private network namespace for the cases that need multicast, SSDP or a
non-loopback interface: the case runs again inside `unshare --net`, where the
only interfaces are the namespace's own, so nothing it sends can reach the
machine's networks.

Inside: lo up with multicast on and a route for 239.0.0.0/8 through it; with
veth=True also a pair vx0 (10.200.0.1/24) and vx1 (10.200.0.2/24), multicast
on, the 239.0.0.0/8 route on vx0 instead (some UPnP stacks refuse loopback).

tests/check_loopback.py accepts these addresses from processes under
`unshare --net` alone.

    import netns
    netns.enter(veth=True)   # first thing in main(); returns inside the namespace
"""

import os
import shutil
import subprocess
import sys

INSIDE = "VSA_NETNS"
VETH_ADDRESS = "10.200.0.1"
VETH_PEER = "10.200.0.2"
SKIP = 77


def _setup_commands(veth):
    commands = [["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"]]
    if not veth:
        return commands + [["ip", "route", "add", "239.0.0.0/8", "dev", "lo"]]
    return commands + [
        ["ip", "link", "add", "vx0", "type", "veth", "peer", "name", "vx1"],
        ["ip", "addr", "add", VETH_ADDRESS + "/24", "dev", "vx0"],
        ["ip", "addr", "add", VETH_PEER + "/24", "dev", "vx1"],
        ["ip", "link", "set", "vx0", "multicast", "on", "up"],
        ["ip", "link", "set", "vx1", "multicast", "on", "up"],
        ["ip", "route", "add", "239.0.0.0/8", "dev", "vx0"],
    ]


def _configure(veth):
    for command in _setup_commands(veth):
        done = subprocess.run(command, capture_output=True, text=True, timeout=10)
        if done.returncode != 0:
            sys.exit(f"netns: {' '.join(command)} failed: {done.stderr.strip()}")


def enter(veth=False):
    """Re-runs this script inside a new network namespace and exits with its
    status; inside, configures the interfaces and returns. Exits 77 (skip)
    where namespaces cannot be made (no unshare, not permitted)."""
    if os.environ.get(INSIDE) == "1":
        _configure(veth)
        return
    unshare = shutil.which("unshare")
    if not unshare or not shutil.which("ip"):
        print("netns: unshare or ip (util-linux, iproute2) not found", file=sys.stderr)
        sys.exit(SKIP)
    probe = subprocess.run([unshare, "--net", "true"], capture_output=True, text=True, timeout=10)
    if probe.returncode != 0:
        print(f"netns: cannot make a network namespace: {probe.stderr.strip()}", file=sys.stderr)
        sys.exit(SKIP)
    if os.geteuid() != 0:
        # A user namespace maps us to root inside, which ip needs.
        command = [unshare, "--net", "--map-root-user"]
    else:
        command = [unshare, "--net"]
    env = dict(os.environ, **{INSIDE: "1"})
    sys.stdout.flush()
    sys.stderr.flush()
    sys.exit(subprocess.call(command + ["--", sys.executable] + sys.argv, env=env))
