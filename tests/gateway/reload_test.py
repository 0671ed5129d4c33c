#!/usr/bin/env python3
"""vexan-gateway reading its configuration again, and its two listeners, end
to end, one case per call:

    reload_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

Everything runs on 127.0.0.1 and every wait is bounded in time, as in
gateway_test.py.
"""

import http.client
import json
import os
import re
import signal
import ssl
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import asyncio  # noqa: E402

import websockets  # noqa: E402

from gwfixture import (REQUEST_S, Device, Fail, Gateway, check, note, read_line, run_cases, ws_connect,  # noqa: E402
                       ws_next_json)


def rewrite(gw, devices, **settings):
    """Writes a new configuration over the running gateway's file (same token, same listen)."""
    Gateway(gw.work, devices, token=gw.token, start=False, **settings)


def wait_log(gw, pattern, timeout=10):
    """The first log line matching pattern, waiting for it."""
    end = time.monotonic() + timeout
    while True:
        m = re.search(pattern, gw.log(), re.M)
        if m:
            return m.group(0)
        check(gw.proc.poll() is None, f"the gateway ended ({gw.proc.returncode}) waiting for {pattern!r}")
        check(time.monotonic() < end, f"no log line matching {pattern!r} after {timeout} s")
        time.sleep(0.02)


def case_devices(w):
    """SIGHUP with one device added, one removed, one whose address changed and one left as it was: the one left
    plays on frame for frame on its one connection, the removed one's job ends stopped, the added one plays, and the
    changed one plays its next job at its new address."""
    keep, gone, new, old_addr, new_addr = (Device(w, n) for n in ("keep", "gone", "new", "old_addr", "new_addr"))
    moved = old_addr.config(groups=["all"])
    moved["name"] = "moved"
    gw = Gateway(w, [keep.config(groups=["all"]), gone.config(groups=["all"]), moved])
    clip = w.synth("clip.wav", 3000, seed=5)
    ref_frames, _ = w.encode(clip)
    long_clip = w.synth("long.wav", 8000, seed=6)
    keep_job, gone_job = gw.play_ok("keep", clip), gw.play_ok("gone", long_clip)
    gw.wait_device_state("keep", ("playing",))
    gw.wait_device_state("gone", ("playing",))

    moved_now = new_addr.config(groups=["all"])
    moved_now["name"] = "moved"
    rewrite(gw, [keep.config(groups=["all"]), new.config(groups=["all", "yard"]), moved_now])
    gw.proc.send_signal(signal.SIGHUP)
    line = wait_log(gw, r"^vexan-gateway: reloaded .*$")
    check("added new; removed gone; changed moved" in line, f"reload log: {line}")

    devices = gw.devices()
    check(sorted(devices) == ["keep", "moved", "new"], f"devices after the reload: {sorted(devices)}")
    check(devices["new"]["state"] == "idle", f"the added device: {devices['new']}")
    groups = {g["name"]: g["devices"] for g in gw.get_json("/api/devices")["groups"]}
    check(groups == {"all": ["keep", "new", "moved"], "yard": ["new"]}, f"groups after the reload: {groups}")
    check(gw.play(target="gone", audio_path=clip).status == 404, "the removed device still takes a play")

    j = gw.wait_job(gone_job)
    check(j["state"] == "stopped" and j["results"][0]["frames"] < 150, f"the removed device's job: {j}")
    j = gw.wait_job(keep_job)
    check(j["state"] == "done" and j["results"][0]["frames"] == len(ref_frames), f"the kept device's job: {j}")
    log = gw.log()
    check(log.find("vexan-gateway: reloaded") < log.find(f"device keep: job {keep_job} done"),
          "the kept device's job ended before the reload: the case shows nothing")
    keep.wait_connections(1)
    check(keep.frames() == ref_frames, f"the kept device received {len(keep.frames())} frames, not the clip's "
          f"{len(ref_frames)} frames exactly")
    check(keep.connection_frame_counts() == [len(ref_frames)], f"connections: {keep.connection_frame_counts()}")

    for name in ("new", "moved"):
        job, _ = gw.play_wait(name, clip)
        check(job["state"] == "done", f"play on {name} after the reload: {job}")
    for dev in (new, new_addr):
        dev.wait_connections(1)
        check(dev.frames() == ref_frames, f"{dev.name} did not receive the clip exactly")
    check(old_addr.connection_frame_counts() == [], f"the old address got {old_addr.connection_frame_counts()}")
    note(f"kept device: {len(ref_frames)} frames exact across the reload; removed: stopped; added and moved play")


def case_password(w):
    """A device's password_file rewritten and the configuration reloaded: the device counts as changed and its next
    connection logs in with the new password."""
    dev = Device(w, "cam1")
    pw_file = w.path("cam1_gateway.pass")

    def set_password(password):
        with open(os.open(pw_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(password + "\n")

    set_password("old-password")
    config = dict(dev.config(), password_file=pw_file)
    gw = Gateway(w, [config])
    clip = w.synth("clip.wav", 500, seed=7)
    ref_frames, _ = w.encode(clip)
    refused, _ = gw.play_wait("cam1", clip)
    check(refused["state"] == "failed" and refused["results"][0].get("reason") == "login-refused",
          f"a play with the old password: {refused}")

    set_password(dev.password)
    rewrite(gw, [config])
    gw.proc.send_signal(signal.SIGHUP)
    line = wait_log(gw, r"^vexan-gateway: reloaded .*$")
    check(re.search(r"changed cam1\b", line), f"the new password does not change cam1: {line}")
    job, _ = gw.play_wait("cam1", clip)
    check(job["state"] == "done", f"a play after the password's reload: {job}")
    # The refused login and the gateway's probe after it are connections of no frames before it.
    end = time.monotonic() + 5
    while len(ref_frames) not in dev.connection_frame_counts():
        check(time.monotonic() < end, f"the device logged no connection of the clip's frames: {dev.log()}")
        time.sleep(0.02)
    check(dev.frames() == ref_frames, "the device did not receive the clip exactly")
    note("the old password's login refused; the new one's played after SIGHUP")


def case_refused(w):
    """A bad file is refused by SIGHUP and by POST /api/reload with its file, line and reason; the running
    configuration (token, devices) stays. A good one is then taken by POST, which says what changed. Only a
    valid token may reload, and only by POST."""
    cam1, cam2 = Device(w, "cam1"), Device(w, "cam2")
    gw = Gateway(w, [cam1.config()])
    clip = w.synth("clip.wav", 500, seed=2)
    # cam2 added, and a value out of range: nothing of it is taken.
    rewrite(gw, [cam1.config(), cam2.config()])
    with open(gw.config_file) as f:
        bad = f.read().replace("[gateway]\n", "[gateway]\nmax_queue = 0\n", 1)
    with open(gw.config_file, "w") as f:
        f.write(bad)
    reason = r"gateway\.toml:2: max_queue must be a whole number from 1 to 100000"

    gw.proc.send_signal(signal.SIGHUP)
    line = wait_log(gw, r"^vexan-gateway: reload refused.*$")
    check(re.search(reason, line), f"SIGHUP's refusal: {line}")
    r = gw.request("POST", "/api/reload")
    check(r.status == 400 and re.search(reason, r.json().get("error", "")), f"POST /api/reload of a bad file: {r}")
    check(list(gw.devices()) == ["cam1"], f"devices after the refusals: {list(gw.devices())}")
    job, _ = gw.play_wait("cam1", clip)
    check(job["state"] == "done", f"play after the refusals: {job}")

    # A group with a device's name (a token's target naming it would stand for both): refused with its line.
    rewrite(gw, [cam1.config(), cam2.config(groups=["cam1"])])
    r = gw.request("POST", "/api/reload")
    clash = r"gateway\.toml:\d+: group 'cam1' has a device's name"
    check(r.status == 400 and re.search(clash, r.json().get("error", "")),
          f"POST /api/reload with a group named like a device: {r}")
    check(list(gw.devices()) == ["cam1"], f"devices after the refused name clash: {list(gw.devices())}")

    # The route's own rules: a token, and POST alone.
    check(gw.request("POST", "/api/reload", token=None).status == 401, "reload without a token")
    check(gw.request("POST", "/api/reload", token="wrong-token-0123456789").status == 401, "reload with a wrong one")
    r = gw.request("GET", "/api/reload")
    check(r.status == 405 and r.headers.get("allow") == "POST", f"GET /api/reload: {r}")

    rewrite(gw, [cam1.config(), cam2.config()], max_queue=1, timeout_ms=4000)
    r = gw.request("POST", "/api/reload")
    check(r.status == 200, f"POST /api/reload of a good file: {r}")
    # The library's time-out is the worker processes'; and with one device at the start the second shares its
    # one library instance: both until a restart.
    check(r.json() == {"added": ["cam2"], "removed": [], "changed": [], "restart_needed": ["timeout_ms", "max_playing"]},
          f"what the reload says changed: {r.json()}")
    wait_log(gw, r"reload: timeout_ms keeps its running value until the next restart")
    # The queue's new limit holds at once: one playing, one queued, the next refused.
    long_clip = w.synth("long.wav", 3000, seed=3)
    gw.play_ok("cam2", long_clip)
    gw.wait_device_state("cam2", ("playing",))
    gw.play_ok("cam2", long_clip)
    r = gw.play("cam2", long_clip)
    check(r.status == 429, f"a play beyond max_queue = 1: {r}")
    gw.request("DELETE", "/api/devices/cam2/play")
    note("bad file refused by SIGHUP and POST with file:line; the good one added cam2 and max_queue = 1 holds")


def https_get(port, path, cafile, token):
    ctx = ssl.create_default_context(cafile=cafile)
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=REQUEST_S, context=ctx)
    try:
        conn.request("GET", path, headers={"Authorization": f"Bearer {token}"} if token else {})
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException) as e:
        raise Fail(f"GET https://127.0.0.1:{port}{path}: {type(e).__name__}: {e}")
    finally:
        conn.close()


def case_two_listeners(w):
    """listen and tls_listen at once: plain HTTP on one, HTTPS and WSS on the other, each asking for the token."""
    cert, key = w.path("cert.pem"), w.path("key.pem")
    w.run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
          "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert)
    cam1 = Device(w, "cam1")
    gw = Gateway(w, [cam1.config()], tls_listen="127.0.0.1:0", tls_cert=cert, tls_key=key)
    rest = gw.stdout_rest
    if b"\n" not in rest:
        line, _ = read_line(gw.proc.stdout, 5, "vexan-gateway's second line")
    else:
        line = rest.split(b"\n", 1)[0].decode()
    m = re.fullmatch(r"listening on https://127\.0\.0\.1:(\d+)", line)
    check(m, f"the second line is {line!r}")
    tls_port = int(m.group(1))

    check(gw.get("/api/devices").status == 200, "plain HTTP with the token")
    check(gw.get("/api/devices", token=None).status == 401, "plain HTTP without the token")
    status, body = https_get(tls_port, "/api/devices", cert, gw.token)
    check(status == 200 and b'"cam1"' in body, f"HTTPS with the token: {status} {body[:200]!r}")
    check(https_get(tls_port, "/api/devices", cert, None)[0] == 401, "HTTPS without the token")

    async def wss_talk():
        ctx = ssl.create_default_context(cafile=cert)
        ws = await ws_connect(f"wss://127.0.0.1:{tls_port}/api/devices/cam1/talk?token={gw.token}", ssl=ctx)
        try:
            hello = await ws_next_json(ws, what="the talk's first message")
            return hello
        finally:
            await ws.close()

    hello = asyncio.run(wss_talk())
    check(hello.get("type") == "talking", f"WSS talk's first message: {hello}")

    # Plain HTTP on the TLS port is told, in plain HTTP, to use https; HTTPS there still works after it.
    conn = http.client.HTTPConnection("127.0.0.1", tls_port, timeout=10)
    conn.request("GET", "/api/devices")
    r = conn.getresponse()
    body = r.read()
    conn.close()
    check(r.status == 400 and json.loads(body) == {
        "error": "this port speaks HTTPS (and WSS) only: use https:// for it, not http://"},
        f"plain HTTP on the TLS port: {r.status} {body!r}")
    check(https_get(tls_port, "/api/devices", cert, gw.token)[0] == 200, "HTTPS after a plain request")
    note(f"plain on {gw.port}, HTTPS and WSS on {tls_port}; plain HTTP on {tls_port} told to use https")


def token_tables(w, tokens):
    """[[token]] lines for (name, allow) pairs, each secret in a file of its own beside the configuration."""
    lines = []
    for name, allow in tokens:
        path = w.path(f"{name}.token")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"{name}-secret-0123456789\n")
        lines += ["", "[[token]]", f'name = "{name}"', f'file = "{path}"',
                  "allow = [" + ", ".join(f'"{a}"' for a in allow) + "]"]
    return "\n".join(lines) + "\n"


def case_tokens(w):
    """A reload changes the tokens for the next request: one added works, one removed is refused; reloading
    takes the admin right, which token_file has."""
    cam1 = Device(w, "cam1")
    gw = Gateway(w, [cam1.config()], start=False)
    with open(gw.config_file, "a") as f:
        f.write(token_tables(w, [("old", ["read"]), ("ops", ["read", "admin"])]))
    gw.start()
    old, ops, new = (f"{n}-secret-0123456789" for n in ("old", "ops", "new"))
    check(gw.request("GET", "/api/devices", token=old).status == 200, "the old token before the reload")
    r = gw.request("POST", "/api/reload", token=old)
    check(r.status == 403 and "not allowed admin" in r.json()["error"], f"reload by a token without admin: {r}")

    rewrite(gw, [cam1.config()])
    with open(gw.config_file, "a") as f:
        f.write(token_tables(w, [("ops", ["read", "admin"]), ("new", ["read"])]))
    r = gw.request("POST", "/api/reload", token=ops)
    check(r.status == 200, f"reload by a token allowed admin: {r}")
    check(gw.request("GET", "/api/devices", token=new).status == 200, "the added token after the reload")
    check(gw.request("GET", "/api/devices", token=old).status == 401, "the removed token after the reload")
    check(gw.request("GET", "/api/devices").status == 200, "token_file after the reload")
    note("reload: the added token works at once, the removed one is refused, admin alone may reload")


def case_talk_revoked(w):
    """A reload that removes a token ends its talk at once (an ended message with token-revoked, close 1008) and
    voids its waiting tickets; the job it queued plays on, and another token's talk goes on."""
    cams = [Device(w, n) for n in ("cam1", "cam2", "cam3")]
    gw = Gateway(w, [c.config() for c in cams], start=False)
    with open(gw.config_file, "a") as f:
        f.write(token_tables(w, [("door", ["talk", "play", "read"]), ("keep", ["talk", "read"])]))
    gw.start()
    door, keep = "door-secret-0123456789", "keep-secret-0123456789"
    job = gw.request("POST", "/api/devices/cam2/play", body=open(w.synth("long.wav", 4000), "rb").read(),
                     token=door)
    check(job.status == 202, f"door's play: {job}")
    r = gw.request("POST", "/api/talk-ticket?device=cam1", token=door)
    check(r.status == 200, f"door's ticket: {r}")
    ticket = r.json()["ticket"]
    chunk = bytes(640)  # 40 ms of silence at 8000 Hz

    async def acked(ws):
        await ws.send(chunk)
        m = await ws_next_json(ws, what="an ack")
        check(m.get("type") == "ack", f"{m} instead of an ack")

    async def talks():
        door_ws = await ws_connect(gw.ws_url("/api/devices/cam3/talk", token=door))
        keep_ws = await ws_connect(gw.ws_url("/api/devices/cam1/talk", token=keep))
        try:
            for ws in (door_ws, keep_ws):
                check((await ws_next_json(ws)).get("type") == "talking", "a talk did not begin")
                await acked(ws)
            rewrite(gw, [c.config() for c in cams])
            with open(gw.config_file, "a") as f:
                f.write(token_tables(w, [("keep", ["talk", "read"])]))
            t0 = time.monotonic()
            r = await asyncio.get_running_loop().run_in_executor(None, lambda: gw.request("POST", "/api/reload"))
            check(r.status == 200, f"reload: {r}")
            ended = await ws_next_json(door_ws, skip_acks=True, what="the revoked talk's end")
            took = time.monotonic() - t0
            check(ended == {"type": "ended", "reason": "token-revoked"}, f"door's talk got {ended}")
            try:
                extra = await asyncio.wait_for(door_ws.recv(), 5)
                raise Fail(f"door's talk sent {extra!r} after its end")
            except websockets.exceptions.ConnectionClosed:
                pass
            check(door_ws.close_code == 1008 and door_ws.close_reason == "token-revoked",
                  f"door's talk closed {door_ws.close_code} {door_ws.close_reason!r}")
            for _ in range(3):
                await acked(keep_ws)  # the unchanged token talks on
            return took
        finally:
            await door_ws.close()
            await keep_ws.close()

    took = asyncio.run(talks())
    check(gw.request("GET", "/api/devices", token=door).status == 401, "the removed token after the reload")
    url = f"ws://127.0.0.1:{gw.port}/api/devices/cam1/talk?ticket={ticket}"
    try:
        asyncio.run(ws_connect(url))
        raise Fail("a ticket of the removed token opened a talk")
    except websockets.exceptions.InvalidStatusCode as e:
        check(e.status_code == 401, f"the removed token's ticket: {e.status_code}")
    j = gw.wait_job(job.json()["job"])
    check(j["state"] == "done", f"door's queued job after the reload: {j}")
    note(f"the revoked talk ended {took:.2f} s after the reload; its job played to the end")


CASES = {k[5:]: v for k, v in globals().items() if k.startswith("case_")}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
