"""Hostile clients against the gateway: each case is one kind of attack, what the attacker must get,
and a check that the gateway stays up and serves an ordinary client meanwhile. Loopback only; the
other loopback addresses (127.0.0.2, ...) stand for other clients."""

import asyncio
import json
import os
import signal
import socket
import struct
import sys
import threading
import time
from collections import Counter

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import OWN_TOKEN, Device, Fail, Gateway, check, run_cases, ws_connect, ws_next_json  # noqa: E402

import websockets  # noqa: E402

RSS_LIMIT_MB = 100


def note(msg):
    print(f"[hostile] {msg}", flush=True)


def rss_mb(gw):
    with open(f"/proc/{gw.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise Fail("no VmRSS for the gateway")


def served(gw, source="127.0.0.9", within=3.0):
    """An ordinary client is answered, and soon: milliseconds here; 3 s leaves room for a loaded machine
    and still tells a client kept waiting behind an attacker (whose sockets last far longer)."""
    t0 = time.monotonic()
    r = gw.get("/api/devices", source=source, timeout=5)
    took = time.monotonic() - t0
    check(r.status == 200, f"an ordinary client from {source} got {r}")
    check(took < within, f"an ordinary client from {source} waited {took:.2f} s")
    check(gw.proc.poll() is None, f"the gateway ended ({gw.proc.returncode})")


def flac_silence(w, name, seconds, claim_samples=None):
    """A FLAC file of silence at 8000 Hz; claim_samples rewrites the length its STREAMINFO declares."""
    path = w.path(name)
    w.run("sox", "-n", "-r", "8000", "-c", "1", "-b", "16", path, "trim", "0", str(seconds))
    if claim_samples is not None:
        data = bytearray(open(path, "rb").read())
        check(data[:4] == b"fLaC", "sox wrote no FLAC")
        at = 8 + 13  # STREAMINFO: 36 bits of total samples end its 18th byte
        data[at] = (data[at] & 0xF0) | ((claim_samples >> 32) & 0x0F)
        data[at + 1:at + 5] = struct.pack(">I", claim_samples & 0xFFFFFFFF)
        open(path, "wb").write(data)
    return path


def wav_header(rate, n_bytes):
    return (b"RIFF" + struct.pack("<I", 36 + n_bytes) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", n_bytes))


def case_long_audio(w):
    """A FLAC whose header claims 2^36 samples over 1000 s of silence, and a 200 KB WAV at 1 Hz: 413 with
    the reason, found while decoding; the gateway stays up."""
    dev = Device(w, "cam1")
    # A limit well under the bomb's 1000 s, so that the sanitizer builds do not decode 900 s before refusing.
    gw = Gateway(w, [dev.config()], max_clip_s=60)
    bomb = open(flac_silence(w, "bomb.flac", 1000, claim_samples=(1 << 36) - 1), "rb").read()
    slow = wav_header(1, 200000) + bytes(200000)
    for name, body in [("bomb FLAC", bomb), ("1 Hz WAV", slow)]:
        t0 = time.monotonic()
        r = gw.request("POST", "/api/devices/cam1/play", body=body, timeout=60)  # slow under the sanitizers
        check(r.status == 413 and "max_clip_s" in r.json()["error"], f"{name}: {r}")
        note(f"{name} ({len(body)} bytes): 413 after {time.monotonic() - t0:.2f} s")
        served(gw)
    short = flac_silence(w, "short.flac", 2)
    check(gw.play(target="cam1", audio_path=short).status == 202, "a short FLAC is refused")
    check(gw.proc.poll() is None, "the gateway ended")


def case_queued_total(w):
    """Uploads of a small FLAC of long silence, normal and alarm on 3 devices: the decoded audio held stays within
    max_queued_mb whatever the device count; beyond it 503 with Retry-After and the reason; an ordinary client is
    served throughout, and a DELETE gives the room back. A cap of two clips; past it an upload is refused from the
    length its FLAC header declares, before it decodes."""
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"  # see case_memory
    devs = [Device(w, f"cam{i}") for i in (1, 2, 3)]
    gw = Gateway(w, [d.config() for d in devs], max_queued_mb=6)
    path = w.path("long.flac")
    w.run("sox", "-D", "-n", "-r", "8000", "-c", "1", "-b", "16", path, "trim", "0", "180")  # undithered: small
    body = open(path, "rb").read()
    base = rss_mb(gw)
    statuses = {}
    for i in range(24):
        query = "?priority=alarm" if i % 2 else ""
        r = gw.request("POST", f"/api/devices/cam{i % 3 + 1}/play{query}", body=body, timeout=60)
        statuses[r.status] = statuses.get(r.status, 0) + 1
        if r.status == 503:
            check("max_queued_mb" in r.json()["error"] and r.headers.get("retry-after"),
                  f"upload {i}: 503 without the reason or Retry-After: {r}")
        else:
            check(r.status == 202, f"upload {i}: {r}")
    served(gw)
    grown = rss_mb(gw) - base
    # 180 s at 8000 Hz, 16 bits: 2 880 000 bytes a clip, so 2 fit in 6 MiB.
    check(statuses.get(202, 0) == 2 and statuses.get(503, 0) == 22, f"the uploads got {statuses}")
    check(grown < 6 + RSS_LIMIT_MB, f"{len(body)}-byte uploads grew the gateway by {grown:.0f} MB")
    note(f"24 uploads of {len(body)} bytes: {statuses}, RSS {base:.0f} -> {base + grown:.0f} MB")
    for d in devs:
        check(gw.request("DELETE", f"/api/devices/{d.name}/play").status == 200, "DELETE failed")
    r = gw.request("POST", "/api/devices/cam1/play", body=body, timeout=60)
    check(r.status == 202, f"an upload once the queues were cleared: {r}")


def case_origins(w):
    """Another origin's POST and WebSocket: 403 and nothing reaches the device; the gateway's own origin
    and an allowed one are served; a rebinding Host on the open API is 421."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()], token=None, allowed_origins=["http://ha.example:8123"])
    clip = open(w.synth("clip.wav", 300), "rb").read()
    own = f"http://127.0.0.1:{gw.port}"
    play = "/api/devices/cam1/play"
    for origin, want in [("http://evil.example", 403), (f"http://localhost:{gw.port}", 403),
                         (f"http://127.0.0.1:{gw.port + 1}", 403), ("null", 403), (own, 202),
                         ("http://ha.example:8123", 202)]:
        r = gw.request("POST", play, body=clip, headers={"Origin": origin, "Content-Type": ""})
        check(r.status == want, f"POST from origin {origin}: expected {want}, got {r}")
    r = gw.request("OPTIONS", play, headers={"Origin": "http://ha.example:8123"})
    check(r.status == 204 and r.headers.get("access-control-allow-origin") == "http://ha.example:8123", f"{r}")
    r = gw.request("OPTIONS", play, headers={"Origin": "http://evil.example"})
    check(r.status == 403 and "access-control-allow-origin" not in r.headers, f"preflight of another origin: {r}")
    check(gw.request("GET", "/api/devices", headers={"Origin": "http://evil.example"}).status == 200,
          "a GET from another origin (it cannot read the answer) is refused")

    async def talk(origin):
        try:
            ws = await ws_connect(gw.ws_url("/api/devices/cam1/talk", token=None), origin=origin)
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code
        await ws.close()
        return 101

    for origin, want in [("http://evil.example", 403), (own, 101)]:
        got = asyncio.run(talk(origin))
        check(got == want, f"WebSocket from origin {origin}: expected {want}, got {got}")
    for host, want in [("evil.example", 421), (f"rebind.example:{gw.port}", 421), (f"127.0.0.1:{gw.port}", 200),
                       (f"localhost:{gw.port}", 200), (f"[::1]:{gw.port}", 200)]:
        r = gw.request("GET", "/api/devices", headers={"Host": host})
        check(r.status == want, f"Host {host}: expected {want}, got {r}")
    # The refused plays made no job: the two served are jobs 1 and 2, and there is no third.
    check(gw.wait_job("2")["state"] == "done", "the allowed plays did not play")
    check(gw.get("/api/jobs/3").status == 404, "a refused play made a job")


def case_throttle(w):
    """Ten wrong tokens from one address: 429 there for every request that needs a token, even the right
    one; another address is served."""
    gw = Gateway(w, [])
    for i in range(10):
        r = gw.get("/api/devices", token=f"wrong{i}", source="127.0.0.2")
        check(r.status == 401, f"wrong token {i + 1}: {r}")
    for tok in ["wrong", gw.token]:
        r = gw.get("/api/devices", token=tok, source="127.0.0.2")
        check(r.status == 429 and r.headers.get("retry-after"), f"after ten wrong tokens: {r}")
    check(gw.get("/healthz", token=None, source="127.0.0.2").status == 200, "/healthz throttled")
    served(gw, source="127.0.0.3")


def wrong_tokens_from(port, sources, timeout=5):
    """One request with a wrong Bearer token from each source address, on a connection of its own; returns the
    statuses seen, in a Counter. Eight threads; each connection bounded by timeout."""
    seen, lock = Counter(), threading.Lock()

    def run(part):
        for i, source in part:
            status = "no answer"
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
                    s.sendall(f"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong{i}\r\n"
                              "Connection: close\r\n\r\n".encode())
                    got = s.recv(64)
                    status = got.split(b" ")[1].decode() if got.startswith(b"HTTP/1.1 ") else "no answer"
            except OSError as e:
                status = type(e).__name__
            with lock:
                seen[status] += 1

    items = list(enumerate(sources))
    threads = [threading.Thread(target=run, args=(items[k::8],)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout * len(items))
    return seen


def case_callers(w):
    """Callers, each from an address of its own, sending one request ten times (wrong_token_limit): a token in a
    plain request's query, as any page's <img> can send, is refused 401 with the reason and leaves the address's
    real token served; a wrong Bearer token blocks the address (429). Wrong tokens from 4200 other addresses then
    overfill the throttle's 4096: the blocked address stays blocked. Every answer forbids framing."""
    gw = Gateway(w, [])
    callers = [  # what, path, token (None: none), reason in the 401, whether ten of them block the address
        ("a wrong ?token= on a GET", "/api/devices?token=x", None, "?token= is taken only", False),
        ("the right ?token= on a GET", f"/api/devices?token={gw.token}", None, "?token= is taken only", False),
        ("?token= beside a wrong header", "/api/devices?token=x", "wrong", "?token= is taken only", False),
        ("no token", "/api/devices", None, "a valid token is needed", False),
        ("a wrong Bearer token", "/api/devices", "wrong", "a valid token is needed", True),
    ]
    blocked = None
    for i, (what, path, token, reason, counts) in enumerate(callers):
        source = f"127.0.1.{i + 1}"
        for n in range(10):
            r = gw.get(path, token=token, source=source)
            check(r.status == 401 and reason in r.json().get("error", ""), f"{what}, #{n + 1}: {r}")
        r = gw.get("/api/devices", source=source)
        want = 429 if counts else 200
        check(r.status == want, f"the real token after ten of {what}: expected {want}, got {r}")
        blocked = source if counts else blocked
    t0 = time.monotonic()
    seen = wrong_tokens_from(gw.port, [f"127.0.{2 + i // 250}.{1 + i % 250}" for i in range(4200)])
    check(seen == {"401": 4200}, f"wrong tokens from 4200 addresses were answered {dict(seen)}")
    note(f"4200 wrong tokens from 4200 addresses in {time.monotonic() - t0:.1f} s")
    r = gw.get("/api/devices", source=blocked)
    check(r.status == 429, f"the blocked address after 4200 wrong tokens from others: {r}")
    for what, path, token in [("the page", "/", None), ("the API", "/api/devices", OWN_TOKEN),
                              ("a 401", "/api/devices", None), ("a 404", "/api/nothing", OWN_TOKEN)]:
        r = gw.get(path, token=token, source="127.0.0.9")
        check(r.headers.get("x-frame-options") == "DENY", f"{what} ({r.status}): X-Frame-Options {r.headers}")
        check("frame-ancestors 'none'" in r.headers.get("content-security-policy", ""),
              f"{what} ({r.status}): Content-Security-Policy {r.headers.get('content-security-policy')!r}")
    served(gw)


def case_slow_sockets(w):
    """64 sockets from one address sending a header line a second, reopened when cut: they are told 503
    beyond max_connections_per_client, while another address is answered within 1 s."""
    gw = Gateway(w, [], max_connections_per_client=16)
    stop = threading.Event()
    seen = {"503": 0, "open": 0}

    def slow():
        end = time.monotonic() + 20
        while not stop.is_set() and time.monotonic() < end:
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.settimeout(2)
            try:
                s.connect(("127.0.0.1", gw.port))
                s.sendall(b"GET /api/devices HTTP/1.1\r\n")
                seen["open"] += 1
                while not stop.is_set() and time.monotonic() < end:
                    s.sendall(b"X-Slow: 1\r\n")
                    try:
                        got = s.recv(4096)
                        if got.startswith(b"HTTP/1.1 503"):
                            seen["503"] += 1
                        if not got:
                            break
                    except socket.timeout:
                        pass
            except OSError:
                pass
            finally:
                s.close()

    threads = [threading.Thread(target=slow) for _ in range(64)]
    for t in threads:
        t.start()
    try:
        time.sleep(2)
        for _ in range(20):
            served(gw, source="127.0.0.3")
    finally:
        stop.set()
        for t in threads:
            t.join(10)
    check(seen["503"] > 0, "no slow socket was told 503")
    log = gw.log()
    lines = [x for x in log.splitlines() if "connection from 127.0.0.2 refused" in x]
    check(0 < len(lines) <= 3, f"{len(lines)} log lines for the refused connections")
    note(f"{seen['503']} slow sockets told 503; {len(lines)} log lines")


class SlowHeader:
    """A socket from source that sends a request line and then a header line every 0.3 s, never ending its
    header, for at most 20 s; closed_after: when the gateway closed it (None while open)."""

    def __init__(self, port, source):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
        self.t0, self.closed_after, self.answer = time.monotonic(), None, b""
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        self.s.settimeout(0.3)
        try:
            self.s.sendall(b"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            while not self.stop.is_set() and time.monotonic() - self.t0 < 20:
                self.s.sendall(b"X-Slow: 1\r\n")
                try:
                    got = self.s.recv(4096)
                except socket.timeout:
                    continue
                self.answer += got
                if not got:
                    break
            else:
                return
        except OSError:
            pass
        self.closed_after = time.monotonic() - self.t0

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.s.close()


def case_reserve(w):
    """Slow headers from five addresses fill max_connections (4) and the reserve (2): /healthz from a sixth is
    still answered, since a reserve connection holds its slot only until its path is known (a newer one takes it),
    while another request there gets 503; a reserve connection that sends no header is cut at
    reserved_header_timeout_ms, those within the cap at header_timeout_ms."""
    gw = Gateway(w, [], max_connections=4, reserved_connections=2, max_connections_per_client=4,
                 header_timeout_ms=10000, reserved_header_timeout_ms=1500)
    slow = []
    try:
        for i in range(20):
            slow.append(SlowHeader(gw.port, f"127.0.3.{1 + i % 5}"))
            time.sleep(0.02)  # in order, so that the first four are the ones within the cap
        t0 = time.monotonic()
        for _ in range(5):
            r = gw.get("/healthz", token=None, source="127.0.0.9", timeout=5)
            check(r.status == 200, f"/healthz beside 20 slow headers: {r}")
        took = (time.monotonic() - t0) / 5
        r = gw.get("/api/devices", source="127.0.0.9")
        check(r.status == 503 and r.headers.get("retry-after"), f"another request in the reserve: {r}")
        # The reserve ones are cut at 1.5 s at the latest (or displaced sooner); the four within the cap hold on.
        end = time.monotonic() + 10
        while time.monotonic() < end and any(x.closed_after is None for x in slow[4:]):
            time.sleep(0.05)
        check(all(x.closed_after is not None for x in slow[4:]), "a slow header in the reserve still open after 10 s")
        late = max(x.closed_after for x in slow[4:])
        check(late < 1.5 + 2.5, f"a slow header in the reserve was cut after {late:.1f} s; the limit is 1.5 s")
        check(all(x.closed_after is None for x in slow[:4]), "a slow header within the cap was cut before 10 s: "
              f"{[x.closed_after for x in slow[:4]]}")
        check("a newer connection took its reserved slot" in gw.log(),
              f"the log does not say why the reserve's slow headers ended: {gw.log()[-1500:]}")
        # Whether the last of them was displaced or timed out depends on how soon the /healthz requests came;
        # two more, with nothing after them, must be cut at reserved_header_timeout_ms.
        last = [SlowHeader(gw.port, "127.0.3.6"), SlowHeader(gw.port, "127.0.3.7")]
        slow += last
        end = time.monotonic() + 10
        while time.monotonic() < end and any(x.closed_after is None for x in last):
            time.sleep(0.05)
        cut = [x.closed_after for x in last]
        check(all(c is not None and c < 1.5 + 2.5 for c in cut), f"the last two slow headers in the reserve: {cut}")
        gw.wait_log("(reserved_header_timeout_ms)", timeout=5)
        note(f"/healthz answered in {took * 1000:.0f} ms beside 20 slow headers; the reserve's ended by {late:.1f} s")
    finally:
        for x in slow:
            x.close()


def case_abandoned_waits(w):
    """Four ?wait=true plays with max_connections = 4 whose clients leave: their connections go at once,
    the jobs go on, and /healthz, DELETE and others are answered."""
    devs = [Device(w, f"cam{i}") for i in range(4)]
    gw = Gateway(w, [d.config() for d in devs], max_connections=4)
    clip = open(w.synth("clip.wav", 8000), "rb").read()
    for i in range(4):
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=5)
        s.sendall(f"POST /api/devices/cam{i}/play?wait=true HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"Authorization: Bearer {gw.token}\r\nContent-Length: {len(clip)}\r\n\r\n".encode() + clip)
        s.close()  # the whole request is sent before the end, so the job is made before the hang-up is seen
    # Each hang-up is logged as its connection goes; tenths of a second here, 10 s is for a loaded machine.
    gw.wait_log("(the client left before the job ended)", count=4, timeout=10)
    check(gw.get("/healthz").status == 200, "/healthz not answered")
    served(gw)
    gw.wait_device_state("cam0", ("playing",))
    r = gw.request("DELETE", "/api/devices/cam0/play")
    check(r.status == 200 and r.json()["stopped"], f"DELETE: {r}")


def case_memory(w):
    """30 stopped long plays, a talk client flooding 1-byte messages without reading its acks, and
    chunked trailers far over the header limit: each grows the resident memory by less than 100 MB."""
    dev = Device(w, "cam1")
    # Under AddressSanitizer freed memory waits in a quarantine (256 MB by default) and would count as
    # resident; a small one keeps the figure about the gateway's own holding. No effect on other builds.
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
    gw = Gateway(w, [dev.config()], max_upload_mb=4, max_queue=64)
    long = open(flac_silence(w, "long.flac", 400), "rb").read()
    base = rss_mb(gw)
    for _ in range(30):
        r = gw.request("POST", "/api/devices/cam1/play", body=long, timeout=60)
        check(r.status == 202, f"{r}")
        gw.wait_device_state("cam1", ("playing", "connecting", "idle"))
        check(gw.request("DELETE", "/api/devices/cam1/play").status == 200, "DELETE failed")
    grown = rss_mb(gw) - base
    check(grown < RSS_LIMIT_MB, f"30 stopped plays of {len(long)} bytes grew the gateway by {grown:.0f} MB")
    note(f"30 stopped 400 s plays: +{grown:.0f} MB")

    async def flood():
        ws = await ws_connect(gw.ws_url("/api/devices/cam1/talk"), max_queue=1, read_limit=1024, write_limit=1024)
        ws.transport.pause_reading()  # acks stay unread
        end = time.monotonic() + 60  # until the gateway gives up on this client; slow builds take longer
        try:
            for _ in range(4000000):
                await asyncio.wait_for(ws.send(b"\x01"), 10)
                if time.monotonic() > end:
                    break
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
            pass
        ws.transport.resume_reading()
        try:
            await asyncio.wait_for(ws.wait_closed(), 15)
        except asyncio.TimeoutError:
            pass
        return ws.close_code

    base = rss_mb(gw)
    code = asyncio.run(flood())
    grown = rss_mb(gw) - base
    check(code in (1008, 1006), f"the ack flood ended with {code}")
    check(grown < RSS_LIMIT_MB, f"the ack flood grew the gateway by {grown:.0f} MB")
    note(f"ack flood: closed {code}, +{grown:.0f} MB")

    base = rss_mb(gw)
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=5)
    s.sendall(f"POST /api/devices/cam1/play HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {gw.token}\r\n"
              "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n".encode())
    answer, sent = b"", 0
    try:
        line = b"X-T: " + b"a" * 8000 + b"\r\n"
        while sent < 256 * 1024 * 1024:
            s.sendall(line)
            sent += len(line)
    except OSError:
        pass
    try:
        answer = s.recv(4096)
    except OSError:
        pass
    s.close()
    grown = rss_mb(gw) - base
    check(sent < 32 * 1024 * 1024, f"{sent} bytes of trailer taken")  # the socket buffers hold a few MB
    check(answer.startswith(b"HTTP/1.1 431") or not answer, f"the trailer flood got {answer[:80]!r}")
    check(grown < RSS_LIMIT_MB, f"the trailer flood grew the gateway by {grown:.0f} MB")
    note(f"trailer flood: cut after {sent} bytes, {answer[:12]!r}, +{grown:.0f} MB")
    served(gw)


def tcp_queues(local_port, remote_port):
    """(send queue, receive queue) in bytes of the loopback TCP socket local_port -> remote_port, or None."""
    want = (f":{local_port:04X}", f":{remote_port:04X}")
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(want[0]) and fields[2].endswith(want[1]):
                    tx, rx = fields[4].split(":")
                    return int(tx, 16), int(rx, 16)
    return None


def wait_body_read(s, gw_port, within):
    """Waits until the gateway has read every byte sent on s: nothing left in either socket's queue."""
    me = s.getsockname()[1]
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        mine, theirs = tcp_queues(me, gw_port), tcp_queues(gw_port, me)
        if mine == (0, 0) and theirs is not None and theirs[1] == 0:
            return
        time.sleep(0.02)
    raise Fail(f"the gateway had not read the whole body within {within} s")


def case_stopping(w):
    """A play decoding when SIGTERM comes is answered 503, and the exit does not wait for the decode."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()], max_upload_mb=200)
    n = 2 * 48000 * 800 * 2  # 800 s of stereo at 48000 Hz: seconds to decode and resample
    body = (b"RIFF" + struct.pack("<I", 36 + n) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 48000 * 4,
                                                                             4, 16) + b"data" + struct.pack("<I", n))
    # Taken in 0.5 s, or 2.7 s under the sanitizers on two cores kept busy by another load: 40 s is ample.
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=40)
    try:
        s.sendall(f"POST /api/devices/cam1/play HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {gw.token}\r\n"
                  f"Content-Length: {len(body) + n}\r\n\r\n".encode() + body + bytes(n))
    except socket.timeout:
        raise Fail(f"the gateway did not take the {n // 1000000} MB upload within 40 s") from None
    wait_body_read(s, gw.port, 40)  # the body is in: the decode is under way
    rc, took = gw.stop()
    try:
        answer = s.recv(4096)
    except OSError:
        answer = b""
    s.close()
    check(rc == 0, f"the gateway exited {rc}")
    # The exit takes 0.3 s, or 0.6 s under the sanitizers on two busy cores, where the decode alone takes
    # 3.5 s (110 s under the sanitizers): it is cancelled, not waited for.
    check(took < 2.0, f"the exit took {took:.2f} s")
    check(answer.startswith(b"HTTP/1.1 503") or not answer, f"a play decoding during the stop got {answer[:80]!r}")
    note(f"exit after {took:.2f} s; the play got {answer[:12]!r}")


def case_stopping_body(w):
    """A play whose body is still arriving when SIGTERM comes is answered 503 with Connection: close, not cut
    off; the exit stays quick."""
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()])
    clip = open(w.synth("clip.wav", 2000), "rb").read()
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
    s.sendall(f"POST /api/devices/cam1/play HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {gw.token}\r\n"
              f"Content-Length: {len(clip)}\r\n\r\n".encode() + clip[:len(clip) // 2])
    time.sleep(0.5)  # half the body in; the rest never comes
    rc, took = gw.stop()
    answer = b""
    try:
        while b"\r\n\r\n" not in answer:
            got = s.recv(4096)
            if not got:
                break
            answer += got
    except OSError:
        pass
    s.close()
    head = answer.split(b"\r\n\r\n")[0].lower()
    check(answer.startswith(b"HTTP/1.1 503"), f"a body arriving during the stop got {answer[:120]!r}")
    check(b"connection: close" in head, f"the 503 keeps the connection: {head!r}")
    check(rc == 0 and took < 1.5, f"the gateway exited {rc} after {took:.2f} s")
    note(f"503 with Connection: close; exit after {took:.2f} s")


def case_scoped_tokens(w):
    """[[token]] tables: a token is served within its rights and targets, told 403 with the reason outside
    them, and named (never shown) in the log; the page's talk opens with a one-time ticket."""
    devs = [Device(w, "cam1"), Device(w, "cam2")]
    gw = Gateway(w, [devs[0].config(groups=["yard"]), devs[1].config()], start=False)
    lines = []
    for name, allow, targets in [("door", ["talk", "read"], ["yard"]), ("ha", ["play", "stop"], None)]:
        path = w.path(f"{name}.token")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"{name}-secret-0123456789\n")
        lines += ["", "[[token]]", f'name = "{name}"', f'file = "{path}"',
                  "allow = [" + ", ".join(f'"{a}"' for a in allow) + "]"]
        if targets:
            lines.append("targets = [" + ", ".join(f'"{t}"' for t in targets) + "]")
    with open(gw.config_file, "a") as f:
        f.write("\n".join(lines) + "\n")
    gw.start()
    clip = open(w.synth("clip.wav", 300), "rb").read()
    door, ha = "door-secret-0123456789", "ha-secret-0123456789"
    for method, path, tok, body, want, reason in [
            ("POST", "/api/devices/cam2/play", ha, clip, 202, None),
            ("GET", "/api/devices", ha, None, 403, "not allowed read"),
            ("GET", "/api/devices", door, None, 200, None),
            ("POST", "/api/devices/cam1/play", door, clip, 403, "not allowed play"),
            ("POST", "/api/talk-ticket?device=cam2", door, None, 403, "may not use device cam2"),
            ("GET", "/api/devices", "wrong-secret", None, 401, None)]:
        r = gw.request(method, path, body=body, token=tok)
        check(r.status == want, f"{method} {path} with {tok[:4]}…: expected {want}, got {r}")
        if reason:
            check(reason in r.json()["error"], f"{method} {path}: the reason is {r.json()['error']!r}")

    async def talk(url):
        ws = await ws_connect(url)
        msg = await ws_next_json(ws, what="talking")
        await ws.close()
        return msg

    r = gw.request("POST", "/api/talk-ticket?group=yard", token=door)
    check(r.status == 200, f"a talk ticket: {r}")
    ticket = r.json()["ticket"]
    url = f"ws://127.0.0.1:{gw.port}/api/groups/yard/talk?ticket={ticket}"
    msg = asyncio.run(talk(url))
    check(msg.get("type") == "talking" and msg.get("devices") == ["cam1"], f"the ticket's talk: {msg}")
    try:
        asyncio.run(talk(url))
        raise Fail("a used ticket opened a second talk")
    except websockets.exceptions.InvalidStatusCode as e:
        check(e.status_code == 401, f"a used ticket: {e.status_code}")
    # The talk's line is written as its connection ends, which the client may see first.
    gw.wait_log("/api/groups/yard/talk 101", timeout=10)
    log = gw.log()
    check("secret-0123456789" not in log, "a token is in the log")
    check(ticket not in log, "a ticket is in the log")
    for want in ["POST /api/devices/cam2/play 202", "GET /api/devices 403"]:
        check(any(want in x and x.endswith("token=ha") for x in log.splitlines()), f"no '{want} ... token=ha' line")
    check(any("/api/groups/yard/talk 101" in x and x.endswith("token=door") for x in log.splitlines()),
          "the talk's log line does not name its token")
    served_with(gw, door)


def case_fair_share(w):
    """Two tokens. `door` posts ten FLACs of 150 s at 384 kHz (57.6 million samples each, a second or more of
    decoding) to cam1: with decode_threads 2, decode_waiting 8 and decode_share_percent 50 it holds one thread
    and four waiting places, and the five past them are told 503 with the reason at once. While its decodes run,
    the owner's say, alarm and ordinary upload on cam2 are each answered 202 within 3 s (without the shares they
    waited behind door's decodes: a say took 37.9 s behind twelve of them)."""
    devs = [Device(w, "cam1"), Device(w, "cam2")]
    gw = Gateway(w, [d.config() for d in devs], start=False, decode_waiting=8)
    door_file = w.path("door.token")
    with open(os.open(door_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write("door-secret-0123456789\n")
    with open(gw.config_file, "a") as f:
        f.write(f'\n[[token]]\nname = "door"\nfile = "{door_file}"\nallow = ["play", "say"]\ntargets = ["cam1"]\n')
    gw.start()
    path = w.path("door.flac")
    w.run("sox", "-D", "-n", "-r", "384000", "-c", "1", "-b", "16", path, "trim", "0", "150")  # undithered: small
    body = open(path, "rb").read()
    clip = open(w.synth("clip.wav", 300), "rb").read()
    base = rss_mb(gw)
    answers = []
    lock = threading.Condition()

    def post():
        try:
            r = gw.request("POST", "/api/devices/cam1/play", body=body, token="door-secret-0123456789", timeout=120)
            got = (r.status, r.json().get("error", "") if r.status != 202 else "")
        except Fail as e:  # the gateway stopping under a waiting upload
            got = (0, str(e))
        with lock:
            answers.append(got)
            lock.notify_all()

    posts = [threading.Thread(target=post, daemon=True) for _ in range(10)]
    for t in posts:
        t.start()
    # door holds its five places once the five past them are refused: 30 s covers ten 57 KB bodies anywhere.
    with lock:
        lock.wait_for(lambda: sum(1 for a in answers if a[0] == 503) >= 5, timeout=30)
        refused = [a for a in answers if a[0] == 503]
    check(len(refused) == 5, f"door's uploads past its share: {answers}")
    check(all("decode_share_percent" in a[1] for a in refused), f"the refusals' reasons: {refused}")
    waits = {}
    for what, path_, payload, headers in [
            ("say", "/api/devices/cam2/say", json.dumps({"text": "The owner speaks.", "chime": False}),
             {"Content-Type": "application/json"}),
            ("alarm", "/api/devices/cam2/play?priority=alarm", clip, None),
            ("upload", "/api/devices/cam2/play", clip, None)]:
        t0 = time.monotonic()
        r = gw.request("POST", path_, body=payload, headers=headers, timeout=30)
        waits[what] = time.monotonic() - t0
        check(r.status == 202, f"the owner's {what} while door decodes: {r}")
        check(waits[what] < 3, f"the owner's {what} waited {waits[what]:.1f} s behind door's decodes")
    with lock:
        pending = 10 - len(answers)
    check(pending > 0, f"door's decodes had all ended before the owner's requests were measured: {answers}")
    grown = rss_mb(gw) - base
    note(f"owner's say {waits['say']:.2f} s, alarm {waits['alarm']:.2f} s, upload {waits['upload']:.2f} s while "
         f"{pending} of door's uploads were still decoding or waiting; RSS {base:.0f} -> {base + grown:.0f} MB")
    gw.stop(timeout=30)
    for t in posts:
        t.join(timeout=30)


def served_with(gw, token):
    r = gw.get("/api/devices", token=token, source="127.0.0.9")
    check(r.status == 200 and gw.proc.poll() is None, f"an ordinary client got {r}")


CASES = {
    "long_audio": case_long_audio,
    "origins": case_origins,
    "throttle": case_throttle,
    "callers": case_callers,
    "slow_sockets": case_slow_sockets,
    "reserve": case_reserve,
    "abandoned_waits": case_abandoned_waits,
    "memory": case_memory,
    "stopping": case_stopping,
    "stopping_body": case_stopping_body,
    "scoped_tokens": case_scoped_tokens,
    "queued_total": case_queued_total,
    "fair_share": case_fair_share,
}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
