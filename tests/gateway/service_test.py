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
import signal
import socket
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import asyncio  # noqa: E402
import json  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import websockets  # noqa: E402
from gwfixture import (Device, Gateway, Hold, Work, check, frames_for_samples, run_cases, ws_connect,  # noqa: E402
                       ws_next_json)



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
    """Component gateway alone installed into an empty prefix (it brings the library), the prefix moved: the
    gateway starts from there with no search path set, its worker comes from beside it, a clip plays whole."""
    staged, moved = w.path("staged"), w.path("moved/prefix")
    install(w, ("gateway",), staged)
    libs = sorted(x for x in os.listdir(os.path.join(staged, "lib")) if x.startswith("lib"))
    check(len(libs) == 2 and libs[0] == "libvexansendaudio.so.0" and re.fullmatch(r"libvexansendaudio\.so\.0[.\d]+", libs[1]),
          f"lib/ holds {libs}: the library alone, with its SONAME link")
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


ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def install_section_lines():
    """The commands of docs/service.md's "Installing it as a service" block, one per line, comments off."""
    with open(os.path.join(ROOT, "docs", "service.md")) as f:
        text = f.read()
    section = re.search(r"^## Installing it as a service\n(.*?)^## ", text, re.M | re.S)
    check(section, "docs/service.md has no section 'Installing it as a service'")
    blocks = re.findall(r"^```sh\n(.*?)^```$", section.group(1), re.M | re.S)
    check(len(blocks) == 1, f"the install section has {len(blocks)} sh blocks, not one")
    return [re.sub(r"\s+#.*$", "", x).strip() for x in blocks[0].splitlines() if x.strip()]


def case_install_section(w):
    """docs/service.md's install steps run as written, in their order, into an empty root (DESTDIR; the group
    read from that root's /etc/group, so a chgrp before systemd-sysusers fails as it would for a reader): its
    configure line makes a gateway, the configuration ends up the group's and 0640, the unit names the installed
    gateway, which runs from there."""
    build = os.environ.get("VSA_BUILD_DIR")
    root, mine, configured = w.path("root"), w.path("mine"), w.path("configured")
    os.makedirs(os.path.join(root, "etc"))
    os.makedirs(mine)
    for name in ("gateway.toml", "token.txt", "cam1.pass"):
        with open(os.path.join(mine, name), "w") as f:
            f.write(name + "\n")

    def group_id(name):
        path = os.path.join(root, "etc", "group")
        entries = [x.split(":") for x in open(path).read().splitlines()] if os.path.exists(path) else []
        gids = [x[2] for x in entries if x[0] == name]
        check(gids, f"group {name} does not exist yet in the install root")
        return gids[0]

    ran = []
    for line in install_section_lines():
        line = line.replace("sudo ", "")
        if line.startswith("cmake -S . -B build "):
            # Configured only: the build this test runs from is the one built.
            p = subprocess.run(line.replace("-B build", f"-B {configured}"), shell=True, cwd=ROOT,
                               capture_output=True, timeout=240)
            check(p.returncode == 0, f"{line}: {p.stderr.decode()[-2000:]}")
            targets = subprocess.run(["cmake", "--build", configured, "--target", "help"], capture_output=True,
                                     timeout=60).stdout.decode()
            check(re.search(r"\bvexan-gateway\b", targets), f"the configure line makes no gateway: {line}")
        elif line.startswith("cmake --build build"):
            continue
        elif line.startswith("systemctl"):
            continue
        else:
            line = line.replace("cmake --install build ", f"cmake --install {build} ")
            line = line.replace("systemd-sysusers /", f"systemd-sysusers --root={root} {root}/")
            line = re.sub(r"(?<=\s)/etc/", f"{root}/etc/", line)
            line = re.sub(r"(chgrp(?: -R)?) (\S+)", lambda m: f"{m.group(1)} {group_id(m.group(2))}", line)
            p = subprocess.run(line, shell=True, cwd=mine, capture_output=True, timeout=120,
                               env=dict(os.environ, DESTDIR=root))
            check(p.returncode == 0, f"{line}: {p.stderr.decode().strip()}")
        ran.append(line.split()[0])
    check("systemd-sysusers" in ran and "chgrp" in ran, f"the steps ran: {ran}")

    gid = int(group_id("vexan-gateway"))
    conf = os.path.join(root, "etc", "vexan-gateway")
    for name in ("gateway.toml", "token.txt", "cam1.pass"):
        st = os.stat(os.path.join(conf, name))
        check(st.st_gid == gid and (st.st_mode & 0o777) == 0o640, f"{name}: gid {st.st_gid}, mode {st.st_mode:o}")
    unit = open(os.path.join(root, "usr/local/lib/systemd/system/vexan-gateway.service")).read()
    check("ExecStart=/usr/local/bin/vexan-gateway --config /etc/vexan-gateway/gateway.toml" in unit, unit)
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    p = subprocess.run([os.path.join(root, "usr/local/bin/vexan-gateway"), "--version"], capture_output=True,
                       timeout=30, env=env)
    check(p.returncode == 0 and p.stdout.startswith(b"vexan-gateway "), f"installed gateway: {p}")
    note(f"the steps ran into {root}: {' '.join(ran)}")


def case_components(w):
    """A component the build did not make stops the install with a message that says so, in a build without
    the gateway (README's library-only configure line) and in this one."""
    bare = w.path("bare")
    p = subprocess.run(["cmake", "-S", ROOT, "-B", bare, "-DVSA_BUILD_TESTS=OFF", "-DVSA_BUILD_TOOLS=OFF"],
                       capture_output=True, timeout=120)
    check(p.returncode == 0, f"configure: {p.stderr.decode()[-2000:]}")
    hint = " (it is built on Linux with -DVSA_BUILD_TOOLS=ON: configure so and build again)"
    table = [
        (bare, "gateway", f"install component 'gateway' is not in this build{hint}; this build has: Unspecified"),
        (bare, "tools", f"install component 'tools' is not in this build{hint}; this build has: Unspecified"),
        (os.environ.get("VSA_BUILD_DIR"), "gatway",
         "install component 'gatway' is not in this build; this build has: Unspecified, tools, gateway"),
    ]
    for build, component, expected in table:
        p = subprocess.run(["cmake", "--install", build, "--prefix", w.path("p-" + component), "--component",
                            component], capture_output=True, timeout=120)
        said = " ".join(p.stderr.decode().split())
        check(p.returncode != 0 and expected in said, f"--component {component}: exit {p.returncode}, {said}")
        check(not os.path.exists(w.path("p-" + component)), f"--component {component} installed something")


def case_systemd(w):
    """The unit installed with the gateway passes systemd-analyze verify (where it exists); with libsystemd the
    unit is Type=notify and the gateway says READY=1 once it listens, RELOADING=1 and READY=1 around a SIGHUP, and
    STOPPING=1 on SIGTERM."""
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
    for line in ("User=vexan-gateway", "NoNewPrivileges=yes", "ExecReload=/bin/kill -HUP $MAINPID",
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
        # A reload is told as systemd's Type=notify reload protocol asks: RELOADING=1 with the time, then READY=1.
        gw.proc.send_signal(signal.SIGHUP)
        reloading = sock.recv(4096).decode().split("\n")
        check("RELOADING=1" in reloading and any(re.fullmatch(r"MONOTONIC_USEC=\d+", x) for x in reloading),
              f"notification on SIGHUP {reloading!r}")
        again = sock.recv(4096).decode()
        check("READY=1" in again.split("\n"), f"notification after the reload {again!r}")
        check(gw.proc.poll() is None, "the gateway ended on SIGHUP")
        rc, _ = gw.stop()
        check(rc == 0, f"the gateway exited {rc}")
        stopping = sock.recv(4096).decode()
        check("STOPPING=1" in stopping.split("\n"), f"notification on SIGTERM {stopping!r}")
    finally:
        del os.environ["NOTIFY_SOCKET"]
        sock.close()
    note(f"notifications: {ready!r}, then {stopping!r}")


def free_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(cond, timeout, what, step=0.05):
    end = time.monotonic() + timeout
    while True:
        got = cond()
        if got:
            return got
        check(time.monotonic() < end, f"{what} within {timeout} s")
        time.sleep(step)


def case_reasons(w):
    """Each way a device fails, told apart as the tools tell them: in the job's result, in the device's
    last_error and in vexan_errors_total; every ?wait=true answers 502 and the library's code stays beside."""
    long_name = "a" * 70 + ".invalid"  # a label over 63 characters: refused by the resolver itself, never sent
    wrong = Device(w, "wrongpw")
    wrong_cfg = dict(wrong.config(), password_file=w.path("other.pass"))
    with open(os.open(wrong_cfg["password_file"], os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("not-the-password\n")
    closes = Device(w, "closes", "--close-after", 10)
    stalls = Device(w, "stalls", "--stop-reading-after", 10, "--hold-ms", 30000, "--recv-buffer", 4096)
    silent = Hold(w, "silent", 0, 0)
    # device | its entry | code | reason
    table = [
        ("noname", {"name": "noname", "host": long_name, "port": 8000, "user": "admin"}, -206, "cannot-resolve"),
        ("closedport", {"name": "closedport", "host": "127.0.0.1", "port": free_port(), "user": "admin"}, -206,
         "refused"),
        ("silent", silent.config(), -206, "no-answer"),
        ("wrongpw", wrong_cfg, -206, "login-refused"),
        ("closes", closes.config(), -208, "closed"),
    ]
    gw = Gateway(w, [row[1] for row in table] + [stalls.config()])
    clip = w.synth("clip.wav", 2000, seed=5)
    answers = {}

    def play(name):
        answers[name] = gw.play(name, clip, wait=True, timeout=60)

    threads = [threading.Thread(target=play, args=(row[0],)) for row in table]
    for t in threads:
        t.start()
    for t in threads:
        t.join(70)
    devices = gw.devices()
    for name, _, code, reason in table:
        r = answers.get(name)
        check(r is not None, f"{name}: no answer")
        check(r.status == 502, f"{name}: ?wait=true answered {r}")
        res = r.json()["results"][0]
        check(res["state"] == "failed" and res["code"] == code and res["reason"] == reason,
              f"{name}: result {res}, expected {code} {reason}")
        e = devices[name]["last_error"]
        check(e and e["code"] == code and e["reason"] == reason, f"{name}: last_error {e}")
        check(gw.metric("vexan_errors_total", device=name, code=code, reason=reason) == 1,
              f"{name}: vexan_errors_total{{code={code},reason={reason}}} is not 1")
        check(gw.metric("vexan_jobs_total", device=name, result="failed") == 1, f"{name}: vexan_jobs_total")
    # A job is paced at playback speed, and the kernel holds minutes of it for a device that stopped reading
    # before a send waits; a talk's audio goes out as it comes, so a fast one fills those buffers in seconds.
    asyncio.run(flood_talk(gw.ws_url("/api/devices/stalls/talk"), 12 * 2**20))
    e = wait_until(lambda: gw.devices()["stalls"]["last_error"], 30, "stalls: the talk's failure")
    check(e["code"] == -208 and e["reason"] == "stopped-reading", f"stalls: last_error {e}")
    check(gw.metric("vexan_errors_total", device="stalls", code=-208, reason="stopped-reading") == 1,
          "stalls: vexan_errors_total{code=-208,reason=stopped-reading} is not 1")
    note("; ".join(f"{row[0]}: {row[2]} {row[3]}" for row in table) + "; stalls (talk): -208 stopped-reading")


async def flood_talk(url, nbytes):
    """Talks nbytes of silence as fast as the gateway acks it, until it says the talk failed."""
    ws = await ws_connect(url)
    try:
        await ws.send('{"rate": 8000}')
        check((await ws_next_json(ws)).get("type") == "talking", "the talk did not begin")
        piece = bytes(64000)
        for _ in range(nbytes // len(piece)):
            await ws.send(piece)
            msg = await ws_next_json(ws, timeout=20, what="an ack or the talk's end")
            if msg.get("type") != "ack":
                return msg
    except websockets.exceptions.ConnectionClosed:
        return None
    finally:
        await ws.close()
    return None


def case_probe(w):
    """An idle device is probed every probe_interval_s: one whose port closes shows unreachable (refused) on the
    API and in /metrics, and idle again once a probe finds it back; probes log in nowhere."""
    dev = Device(w, "cam1")
    port = dev.port
    gw = Gateway(w, [dev.config()], probe_interval_s=1)
    check(gw.devices()["cam1"]["state"] == "idle", f"at start: {gw.devices()['cam1']}")
    time.sleep(1.5)  # a probe or two of a live device
    check(gw.devices()["cam1"]["state"] == "idle", f"after a probe: {gw.devices()['cam1']}")
    dev.stop()
    d = wait_until(lambda: (lambda d: d if d["state"] == "unreachable" else None)(gw.devices()["cam1"]), 5,
                   "cam1 unreachable after its port closed")
    check(d["unreachable"] and d["unreachable"]["reason"] == "refused", f"unreachable device {d}")
    check(gw.metric("vexan_device_unreachable", device="cam1") == 1, "vexan_device_unreachable is not 1")
    back = Device(w, "cam1b", "--port", port)
    d = wait_until(lambda: (lambda d: d if d["state"] == "idle" else None)(gw.devices()["cam1"]), 5,
                   "cam1 idle once its port listens again")
    check(d["unreachable"] is None, f"device back {d}")
    check(gw.metric("vexan_device_unreachable", device="cam1") == 0, "vexan_device_unreachable is not 0")
    clip = w.synth("clip.wav", 500, seed=6)
    job, _ = gw.play_wait("cam1", clip)
    check(job["state"] == "done", f"job after the device came back {job}")
    # A probe is a connection that ends before any login; the job's is the last one.
    wait_until(lambda: back.connection_frame_counts() and back.connection_frame_counts()[-1] > 0, 5, "the job's end")
    counts = back.connection_frame_counts()
    check(counts[-1] == frames_for_samples(4000) and not any(counts[:-1]), f"frames of each connection {counts}")
    check(back.log().count("logged in") == 1, f"a probe logged in: {back.log()}")
    note("probe: idle, unreachable (refused) once the port closed, idle once it listened again, then played")


async def talk_until_ended(url, pace_s, pieces, during=None):
    """Talks up to `pieces` 40 ms pieces of silence, one each pace_s (None: the first only), calling during()
    after the first; returns (the ended message, the close code, seconds from the first piece to the close)."""
    ws = await ws_connect(url)
    messages = []

    async def read():
        try:
            async for msg in ws:
                messages.append(json.loads(msg))
        except websockets.exceptions.ConnectionClosed:
            pass

    try:
        await ws.send('{"rate": 8000}')
        check((await ws_next_json(ws)).get("type") == "talking", "the talk did not begin")
        reader = asyncio.ensure_future(read())
        t0 = time.monotonic()
        try:
            for i in range(pieces):
                if i == 0 or pace_s is not None:
                    await ws.send(bytes(642))
                if i == 0 and during:
                    await asyncio.get_running_loop().run_in_executor(None, during)
                await asyncio.sleep(pace_s or 0.04)
                if reader.done():
                    break
        except websockets.exceptions.ConnectionClosed:
            pass
        await asyncio.wait_for(reader, 5)
        took = time.monotonic() - t0
        ended = [m for m in messages if m.get("type") != "ack"]
        return (ended[-1] if ended else None), ws.close_code, took
    finally:
        await ws.close()


def case_talk_ends(w):
    """A talk ends with {"type": "ended", "reason": R} and a normal close (1000): R "stopped" by a DELETE of
    the device's play, "max-talk" after max_talk_s of steady talk, "idle" after talk_idle_s with no audio."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config(groups=["yard"])], max_talk_s=3, talk_idle_s=1)
    url = gw.ws_url("/api/devices/cam1/talk")
    deleted = {}

    def delete():
        time.sleep(0.3)
        deleted["answer"] = gw.request("DELETE", "/api/groups/yard/play")

    # case | pace of the pieces (None: one piece, then nothing) | pieces | during | reason | seconds it ends in
    table = [
        ("DELETE", 0.04, 200, delete, "stopped", (0.2, 2.0)),
        ("max_talk_s", 0.04, 200, None, "max-talk", (2.9, 4.0)),
        ("talk_idle_s", None, 100, None, "idle", (0.9, 2.5)),
    ]
    for name, pace, pieces, during, reason, (lo, hi) in table:
        ended, code, took = asyncio.run(talk_until_ended(url, pace, pieces, during))
        check(ended == {"type": "ended", "reason": reason}, f"{name}: the talk ended with {ended}")
        check(code == 1000, f"{name}: closed with {code}")
        check(lo <= took <= hi, f"{name}: ended after {took:.2f} s, expected {lo} to {hi}")
        note(f"{name}: ended {reason!r} after {took:.2f} s, close {code}")
    r = deleted["answer"]
    check(r.status == 200 and r.json().get("talk_ended") is True and r.json().get("stopped") is True,
          f"DELETE during a talk answered {r}")
    # The client hears the end before the device's worker has put the talk down: idle follows within moments.
    gw.wait_device_state("cam1", ("idle",))


CASES = {k[5:]: v for k, v in globals().items() if k.startswith("case_")}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
