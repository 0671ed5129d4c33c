#!/usr/bin/env python3
"""vexan-gateway as a service, end to end, one case per call:

    service_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

The build folder (for cmake --install) is the environment's VSA_BUILD_DIR.
Everything runs on 127.0.0.1 and every wait is bounded in time, as in
gateway_test.py.
"""

import os
import re
import shutil
import socket
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import Device, Gateway, Work, check, frames_for_samples, run_cases  # noqa: E402



def note(msg):
    print(msg, flush=True)


def install(w, components, prefix):
    build = os.environ.get("VSA_BUILD_DIR")
    check(build and os.path.isdir(build), "VSA_BUILD_DIR does not name the build folder")
    for component in components:
        p = subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", component],
                           capture_output=True, timeout=120)
        check(p.returncode == 0, f"cmake --install --component {component}: {p.stderr.decode().strip()}")


def runpath(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, timeout=30, check=True).stdout.decode()
    m = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[([^\]]*)\]", out)
    return m.group(1) if m else None


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(x) for x in f.read().split()]


def case_installed(w):
    """The gateway and its worker installed (component gateway beside the library), the prefix moved: the
    gateway starts from there with no search path set, its worker comes from beside it, a clip plays whole."""
    staged, moved = w.path("staged"), w.path("moved/prefix")
    install(w, ("Unspecified", "gateway"), staged)
    os.makedirs(os.path.dirname(moved))
    os.rename(staged, moved)
    bindir = os.path.join(moved, "bin")
    for prog in ("vexan-gateway", "vexan-gateway-worker"):
        path = os.path.join(bindir, prog)
        check(os.access(path, os.X_OK), f"{prog} not installed in bin/")
        # Relative to the program only: a path into the build tree would hide a wrong one here.
        rp = runpath(path)
        check(rp is not None and rp.startswith("$ORIGIN/") and ":" not in rp, f"{prog}'s run path is {rp!r}")
    os.environ.pop("LD_LIBRARY_PATH", None)

    dev = Device(w, "cam1")
    installed = Work(w.tools, os.path.join(bindir, "vexan-gateway"), w.dir)
    installed.children = w.children  # ended with the case
    gw = Gateway(installed, [dev.config()])
    clip = w.synth("clip.wav", 1000, seed=3)
    job, _ = gw.play_wait("cam1", clip)
    check(job["state"] == "done", f"job {job}")
    exe = os.path.realpath(f"/proc/{gw.proc.pid}/exe")
    workers = [os.path.realpath(f"/proc/{pid}/exe") for pid in children(gw.proc.pid)]
    check(exe == os.path.realpath(os.path.join(bindir, "vexan-gateway")), f"the gateway runs {exe}")
    check(workers and all(x == os.path.realpath(os.path.join(bindir, "vexan-gateway-worker")) for x in workers),
          f"its workers run {workers}")
    rc, _ = gw.stop()
    check(rc == 0, f"the installed gateway exited {rc}")
    dev.wait_connections(1)
    check(dev.connection_frame_counts() == [frames_for_samples(8000)], f"device: {dev.connection_frame_counts()}")
    note(f"installed in {moved}: the gateway and {len(workers)} worker(s) ran from there and played the clip")


def case_systemd(w):
    """The unit installed with the gateway passes systemd-analyze verify (where it exists); with libsystemd the
    unit is Type=notify and the gateway says READY=1 once it listens and STOPPING=1 on SIGTERM."""
    prefix = w.path("prefix")
    install(w, ("gateway",), prefix)
    unit = os.path.join(prefix, "lib/systemd/system/vexan-gateway.service")
    check(os.path.isfile(unit), "vexan-gateway.service not installed in lib/systemd/system/")
    check(os.path.isfile(os.path.join(prefix, "lib/sysusers.d/vexan-gateway.conf")), "no sysusers.d entry")
    with open(unit) as f:
        text = f.read()
    m = re.search(r"^Type=(\w+)$", text, re.M)
    check(m and m.group(1) in ("notify", "exec"), f"the unit's type: {m and m.group(0)}")
    check(f"ExecStart={prefix}/bin/vexan-gateway --config /etc/vexan-gateway/gateway.toml" in text,
          f"ExecStart does not name the installed gateway: {text}")
    for line in ("ExecReload=/bin/kill -HUP $MAINPID", "User=vexan-gateway", "NoNewPrivileges=yes",
                 "ProtectSystem=strict", "PrivateTmp=yes", "CapabilityBoundingSet="):
        check(re.search(f"^{re.escape(line)}$", text, re.M), f"the unit lacks {line}")

    analyze = shutil.which("systemd-analyze")
    if analyze:
        p = subprocess.run([analyze, "verify", unit], capture_output=True, timeout=60)
        out = (p.stdout + p.stderr).decode().strip()
        check(p.returncode == 0 and "vexan-gateway.service" not in out, f"systemd-analyze verify: {p.returncode} {out}")
        note("systemd-analyze verify: clean")
    else:
        note("systemd-analyze not found: the unit is not verified")

    if m.group(1) != "notify":
        note("built without libsystemd: Type=exec, no readiness to check")
        return
    sock_path = w.path("notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sock_path)
    sock.settimeout(10)
    os.environ["NOTIFY_SOCKET"] = sock_path
    try:
        dev = Device(w, "cam1")
        gw = Gateway(w, [dev.config()])  # returns once the gateway printed that it listens
        ready = sock.recv(4096).decode()
        check("READY=1" in ready.split("\n"), f"first notification {ready!r}")
        check(gw.get("/healthz", token=None).status == 200, "no answer once ready")
        rc, _ = gw.stop()
        check(rc == 0, f"the gateway exited {rc}")
        stopping = sock.recv(4096).decode()
        check("STOPPING=1" in stopping.split("\n"), f"notification on SIGTERM {stopping!r}")
    finally:
        del os.environ["NOTIFY_SOCKET"]
        sock.close()
    note(f"notifications: {ready!r}, then {stopping!r}")


CASES = {k[5:]: v for k, v in globals().items() if k.startswith("case_")}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
