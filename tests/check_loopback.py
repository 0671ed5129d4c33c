#!/usr/bin/env python3
"""Reads an `strace -f -e trace=connect,execve,clone,clone3,fork,vfork` log and
fails, naming the program and the address, when any process connected to an
address outside the loopback network. Local sockets (AF_UNIX, AF_NETLINK) and
AF_UNSPEC (which only dissolves a datagram socket's association) are fine.
With strace's -yy the socket's kind is known, and one outside connect is let
through: Chromium's resolver connects a UDP socket to a fixed public IPv6
address before each lookup to learn whether IPv6 is routed. Connecting a UDP
socket sends nothing, and no switch turns that check off.
A process under `unshare --net` (tests/support/netns.py) sees only its own
namespace's interfaces: its connects to that namespace's veth subnet
(10.200.0.0/24) and to multicast groups pass too, and no other process's.

usage: check_loopback.py TRACE
exit: 0 every connect stayed on loopback, 1 some did not, 2 bad usage or no trace
"""
import ipaddress
import re
import sys

LINE = re.compile(r"^(\d+)\s+(.*)$")
EXECVE = re.compile(r'^execve\("([^"]*)"')
EXECUTED = re.compile(r"\)\s+=\s+0\s*$")
CHILD = re.compile(r"^(?:clone3?|v?fork)\(.*\)\s+=\s+(\d+)")
CONNECT = re.compile(r"^connect\(\d+(<[^>]*>)?, \{sa_family=(AF_\w+)(.*?)\}, \d+")
ROUTE_PROBES = {("UDPv6", "2001:4860:4860::8888")}
UNSHARE_NET = re.compile(r'^execve\("[^"]*/unshare", \[[^\]]*"(?:--net|-n)"')
NAMESPACE_NETWORKS = [ipaddress.ip_network(n) for n in ("10.200.0.0/24", "224.0.0.0/4", "ff00::/8")]
INET4 = re.compile(r'sin_addr=inet_addr\("([^"]+)"\)')
INET6 = re.compile(r'inet_pton\(AF_INET6, "([^"]+)"')
# A call interrupted by another process's line is split in two; its start
# names the call, its end ("<... connect resumed>") carries the rest.
UNFINISHED = re.compile(r"^(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")


def on_loopback(family, rest):
    if family in ("AF_UNIX", "AF_LOCAL", "AF_NETLINK", "AF_UNSPEC"):
        return True, family
    match = INET4.search(rest) if family == "AF_INET" else INET6.search(rest)
    if family not in ("AF_INET", "AF_INET6") or not match:
        return False, family + rest
    address = ipaddress.ip_address(match.group(1))
    mapped = getattr(address, "ipv4_mapped", None)
    return (mapped or address).is_loopback, str(address)


def in_namespace_network(where):
    try:
        address = ipaddress.ip_address(where)
    except ValueError:
        return False
    return any(address in network for network in NAMESPACE_NETWORKS if network.version == address.version)


def check(lines):
    programs = {}  # pid -> the program it runs (inherited at fork, replaced at execve)
    namespaced = set()  # pids under `unshare --net`, and their children
    pending = {}  # pid -> the start of a call that another line interrupted
    outside = []
    for raw in lines:
        match = LINE.match(raw.rstrip("\n"))
        if not match:
            continue
        pid, text = match.group(1), match.group(2)
        split = UNFINISHED.match(text)
        if split:
            pending[pid] = split.group(1)
            continue
        resumed = RESUMED.match(text)
        if resumed:
            text = pending.pop(pid, resumed.group(1) + "(") + resumed.group(2)
        program = programs.get(pid, "?")
        started = EXECVE.match(text)
        if started and EXECUTED.search(text) and started.group(1) != "/proc/self/exe":
            programs[pid] = started.group(1)
            if UNSHARE_NET.match(text):
                namespaced.add(pid)
        child = CHILD.match(text)
        if child:
            # The child may have run (and exec'd) before its parent's call returned.
            programs.setdefault(child.group(1), program)
            if pid in namespaced:
                namespaced.add(child.group(1))
        connect = CONNECT.match(text)
        if connect:
            ok, where = on_loopback(connect.group(2), connect.group(3))
            kind = (connect.group(1) or "<").strip("<>").split(":")[0]
            if not ok and pid in namespaced and in_namespace_network(where):
                ok = True
            if not ok and (kind, where) not in ROUTE_PROBES:
                outside.append(f"{programs.get(pid, '?')} (pid {pid}) connected to {where}")
    return outside


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8", errors="replace") as trace:
            outside = check(trace)
    except OSError as error:
        print(f"check_loopback: cannot read {argv[1]}: {error.strerror}", file=sys.stderr)
        return 2
    for line in sorted(set(outside)):
        print(f"outside loopback: {line}", file=sys.stderr)
    if outside:
        return 1
    print("every connect stayed on loopback")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
