#!/usr/bin/env python3
"""vexan-gateway end to end: audio played from a URL the gateway fetches
itself, over HTTPS against a certificate authority made here, only under the
fetch_allow prefixes; and the recordings phones and browsers make. One case
per call:

    fetch_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

Everything runs on 127.0.0.1 (URLs name the address, never a host name) and
every wait is bounded in time, as in gateway_test.py.
"""

import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import FRAME_SAMPLES, Device, Gateway, Skip, check, frames_for_samples, note, run_cases  # noqa: E402

JSON = {"Content-Type": "application/json"}


def openssl(w, *args):
    w.run("openssl", *args, timeout=60)


def make_ca(w, name):
    """A certificate authority of the case's own: (cert, key)."""
    cert, key = w.path(f"{name}.pem"), w.path(f"{name}.key")
    openssl(w, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}")
    return cert, key


def make_server_cert(w, ca, name, ip="127.0.0.1"):
    """A certificate for ip (its address in subjectAltName) signed by ca: (cert, key)."""
    cert, key, csr, ext = (w.path(f"{name}{s}") for s in (".pem", ".key", ".csr", ".ext"))
    with open(ext, "w") as f:
        f.write(f"subjectAltName = IP:{ip}\nbasicConstraints = CA:FALSE\n")
    openssl(w, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
            "-out", csr, "-subj", f"/CN={ip}")
    openssl(w, "x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", ext)
    return cert, key


class MediaServer:
    """An HTTPS (or HTTP) server on 127.0.0.1 serving files and redirects; it keeps the paths asked for."""

    def __init__(self, files, redirects=None, cert=None):
        self.files, self.redirects, self.asked = files, redirects or {}, []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.asked.append(self.path)
                path = self.path.split("?")[0]
                if path in server.redirects:
                    self.send_response(302)
                    self.send_header("Location", server.redirects[path])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = server.files.get(path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*cert)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.scheme = "https" if cert else "http"
        threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Silent:
    """A port that takes connections and never answers them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.conns = []

    def seen(self):
        """What the connections have sent so far, all of it."""
        try:
            while True:
                self.conns.append(self.sock.accept()[0])
        except BlockingIOError:
            pass
        got = b""
        for c in self.conns:
            try:
                got += c.recv(65536, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except BlockingIOError:
                pass
        return got

    def close(self):
        for c in self.conns + [self.sock]:
            c.close()


def play_url(gw, target, url, wait=True, timeout=30):
    return gw.request("POST", f"/api/devices/{target}/play" + ("?wait=true" if wait else ""),
                      body=json.dumps({"url": url}), headers=JSON, timeout=timeout, what="the fetched job")


def rss_mb(gw):
    with open(f"/proc/{gw.proc.pid}/status") as f:
        return next(int(line.split()[1]) / 1024 for line in f if line.startswith("VmRSS:"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def trusted_setup(w):
    """A CA the gateway trusts (SSL_CERT_FILE) and a server certificate from it."""
    if shutil.which("openssl") is None:
        raise Skip("the openssl program is not installed")
    ca = make_ca(w, "ca")
    os.environ["SSL_CERT_FILE"] = ca[0]  # the gateway's store: this CA alone
    return make_server_cert(w, ca, "media")


def case_allowed(w):
    """A URL under fetch_allow plays frame for frame what the same file uploaded plays, over HTTPS, after a
    redirect that stays under the prefix too; the query reaches the server."""
    cert = trusted_setup(w)
    clip = w.synth("clip.wav", 2000, seed=31)
    ref_frames, _ = w.encode(clip)
    srv = MediaServer({"/media/clip.wav": read(clip)}, {"/media/hop": "/media/clip.wav"}, cert=cert)
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()], fetch_allow=[srv.url("/media/")])
    for n, path in enumerate(("/media/clip.wav?sig=abc", "/media/hop"), 1):
        r = play_url(gw, "cam1", srv.url(path))
        check(r.status == 200, f"play of {path}: {r}")
        job = r.json()
        check(job["state"] == "done" and job["results"][0]["frames"] == len(ref_frames), f"{path}: {job}")
        dev.wait_connections(n)
        check(dev.connection_frame_counts()[-1] == len(ref_frames), f"{path}: {dev.connection_frame_counts()}")
    check(dev.frames() == ref_frames * 2, "the device did not receive the clip's frames twice")
    check(srv.asked == ["/media/clip.wav?sig=abc", "/media/hop", "/media/clip.wav"], f"the server was asked {srv.asked}")
    # Without ?wait the answer is the job, which plays.
    r = play_url(gw, "cam1", srv.url("/media/clip.wav"), wait=False)
    check(r.status == 202 and r.json()["devices"] == ["cam1"], f"play without wait: {r}")
    check(gw.wait_job(r.json()["job"])["state"] == "done", "the job from the 202 did not play")
    srv.close()
    note(f"{len(ref_frames)} frames exact over HTTPS, directly and after a redirect")


def case_refused(w):
    """A URL outside fetch_allow, or with a trick that only looks like it is inside, is 403 at once with the
    reason: nothing is fetched or played. Without fetch_allow play by URL is off."""
    cert = trusted_setup(w)
    srv = MediaServer({"/media/clip.wav": b"never served"}, cert=cert)
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()], fetch_allow=[srv.url("/media/")])
    base = f"127.0.0.1:{srv.port}"
    cases = [(f"https://{base}/other/clip.wav", "is not under any fetch_allow prefix"),
             (f"http://{base}/media/clip.wav", "is not under any fetch_allow prefix"),
             (f"https://{base}/media/../other/clip.wav", "is not under any fetch_allow prefix"),
             (f"https://{base}/mediaevil/clip.wav", "is not under any fetch_allow prefix"),
             (f"https://{base}@127.0.0.2:{srv.port}/media/clip.wav", "user@host"),
             (f"https://127.0.0.1.evil:{srv.port}/media/clip.wav", "is not under any fetch_allow prefix"),
             ("file:///etc/passwd", "http:// or https://")]
    # Escaped '/', '\\' and NUL in any case: a server that decodes before resolving ".." would leave the prefix.
    escaped = "an escaped '/', '\\' or NUL"
    cases += [(f"https://{base}/media/..{e}other{e}clip.wav", escaped) for e in ("%2F", "%2f", "%5C", "%5c")]
    cases.append((f"https://{base}/media/clip.wav%00", escaped))
    for url, reason in cases:
        r = play_url(gw, "cam1", url)
        check(r.status == 403 and reason in r.json().get("error", ""), f"{url}: expected 403 with {reason!r}: {r}")
    for body, reason in ((b'{"url": 5}', "url"), (b"{not json", "JSON")):
        r = gw.request("POST", "/api/devices/cam1/play", body=body, headers=JSON)
        check(r.status == 400 and reason in r.json().get("error", ""), f"{body!r}: expected 400: {r}")
    gw_off = Gateway(w, [dev.config()], name="gateway_off")
    r = play_url(gw_off, "cam1", srv.url("/media/clip.wav"))
    check(r.status == 403 and "fetch_allow" in r.json()["error"], f"without fetch_allow: {r}")
    check(srv.asked == [], f"the server was asked {srv.asked}")
    check(dev.connection_frame_counts() == [], f"the device played {dev.connection_frame_counts()}")
    srv.close()
    note(f"{len(cases) + 3} refusals, nothing fetched or played")


GENERIC = "could not be fetched or played; the gateway's log gives the reason"


def case_failures(w):
    """A fetch that goes wrong ends its job failed, and ?wait=true answers 502, with one and the same error
    whatever the server holds (a 404 and a file that is no audio look alike); the reason (the server's status,
    the network's error, the cap) goes to the log: a redirect out of the prefixes or to an escaped '/', a 404,
    a server that never answers, an untrusted certificate, one for another address, a body over
    max_upload_mb, and bytes that are no audio."""
    cert = trusted_setup(w)
    other_cert = make_server_cert(w, make_ca(w, "other_ca"), "stranger")
    srv = MediaServer({"/media/noise.bin": b"\x01\x02" * 3000, "/media/big.wav": bytes(1024 * 1024 + 1),
                       "/other/clip.wav": b"never served"},
                      {"/media/jump": "/other/clip.wav", "/media/sneak": "/media/..%2Fother/clip.wav"}, cert=cert)
    stranger = MediaServer({"/media/clip.wav": b"never served"}, cert=other_cert)
    # Signed by the trusted authority, for another address.
    impostor = MediaServer({"/media/clip.wav": b"never served"},
                           cert=make_server_cert(w, (w.path("ca.pem"), w.path("ca.key")), "impostor", ip="127.0.0.2"))
    silent = Silent()
    silent_url = f"https://127.0.0.1:{silent.port}/media/clip.wav"
    dev = Device(w, "cam1")
    timeout_s = 2
    gw = Gateway(w, [dev.config()], fetch_timeout_s=timeout_s, max_upload_mb=1,
                 fetch_allow=[srv.url("/media/"), stranger.url("/media/"), impostor.url("/media/"), silent_url])
    cases = [(srv.url("/media/jump"), "fetch_allow does not list", None),
             (srv.url("/media/sneak"), "an escaped '/', '\\' or NUL", None),
             (srv.url("/media/missing.wav"), "the server answered 404 Not Found", None),
             (silent_url, f"did not end within {timeout_s} s", timeout_s),
             (stranger.url("/media/clip.wav"), "certificate: unable to get local issuer certificate", None),
             (impostor.url("/media/clip.wav"), "certificate: IP address mismatch", None),
             (srv.url("/media/big.wav"), "larger than max_upload_mb (1 MB)", None),
             (srv.url("/media/noise.bin"), "cannot be decoded", None)]
    for n, (url, reason, took_s) in enumerate(cases, 1):
        t0 = time.monotonic()
        r = play_url(gw, "cam1", url)
        took = time.monotonic() - t0
        job = r.json()
        shown = url.split("?")[0]
        check(r.status == 502 and job.get("state") == "failed" and
              job.get("error") == f"the audio at {shown} {GENERIC}",
              f"{url}: expected 502 and a failed job with the one error for all: {r}")
        check(job["results"][0]["frames"] == 0, f"{url}: {job}")
        check(gw.get_json(f"/api/jobs/{job['job']}")["error"] == job["error"], f"{url}: the job's own error")
        gw.wait_log(reason)
        check(len(gw.wait_log("play from a URL failed")) == n, f"{url}: one log line per failure")
        if took_s:
            check(took_s <= took < took_s + 3, f"{url}: the fetch ended after {took:.2f} s; fetch_timeout_s "
                  f"{took_s}")
    check("/other/clip.wav" not in srv.asked and not any("%2F" in a.upper() for a in srv.asked),
          f"a redirect out was followed: {srv.asked}")
    check(dev.connection_frame_counts() == [], f"the device played {dev.connection_frame_counts()}")
    check("sig=" not in gw.log(), "a URL's query reached the log")
    for s in (srv, stranger, impostor):
        s.close()
    silent.close()
    note(f"{len(cases)} failed fetches, one error to the caller, each reason in the log")


class Hostile:
    """A plain HTTP upstream on 127.0.0.1 that answers each path with its head and then its endless flood (or
    its drip), until the gateway hangs up or FLOOD_S passes; it counts what it sent."""

    FLOOD_S = 30

    def __init__(self, answers):
        self.answers, self.sent, self.stop = answers, {}, threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn = self.sock.accept()[0]
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(5)
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 65536:
                got = conn.recv(4096)
                if not got:
                    return
                request += got
            path = request.split(b" ")[1].decode()
            head, piece, pause = self.answers[path]
            self.sent[path] = 0
            end = time.monotonic() + self.FLOOD_S
            try:
                conn.sendall(head)
                while time.monotonic() < end and not self.stop.is_set():
                    conn.sendall(piece)
                    self.sent[path] += len(piece)
                    if pause:
                        self.stop.wait(pause)
            except OSError:
                pass  # the gateway hung up: what is wanted

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.stop.set()
        self.sock.close()


def case_floods(w):
    """Upstreams that never stop sending: endless chunk extensions, trailers, header lines, a status line, a
    body with no length and chunks past max_upload_mb each end their job failed at once (well before
    fetch_timeout_s) with the cap in the log, and the gateway's RSS stays bounded; one that drips a byte at a
    time ends at fetch_timeout_s, a deadline for the whole fetch and not for each read."""
    ok_head = b"HTTP/1.1 200 OK\r\n"
    chunked = ok_head + b"Transfer-Encoding: chunked\r\n\r\n"
    header_cap = "longer than fetch_max_header_kb (16 KB)"
    body_cap = "larger than max_upload_mb (1 MB)"
    table = {  # path: (head, piece sent again and again, pause after each piece), what the log names
        "/extensions": ((chunked + b"10;", b"x" * 65536, 0), header_cap),
        "/trailers": ((chunked + b"0\r\n", b"X-T: " + b"t" * 60 + b"\r\n", 0), header_cap),
        "/headers": ((ok_head, b"X-H: " + b"h" * 60 + b"\r\n", 0), header_cap),
        "/status": ((b"HTTP/1.1 200 ", b"O" * 65536, 0), header_cap),
        "/body": ((ok_head + b"Connection: close\r\n\r\n", b"\0" * 65536, 0), body_cap),
        "/chunks": ((chunked, b"10000\r\n" + b"\0" * 65536 + b"\r\n", 0), body_cap),
        "/drip": ((b"", b"H", 0.2), "did not end within 3 s"),
    }
    timeout_s = 3
    upstream = Hostile({p: a for p, (a, _) in table.items()})
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()], fetch_timeout_s=timeout_s, max_upload_mb=1, fetch_allow=[upstream.url("/")])
    rss0 = rss_mb(gw)
    peak, lines = rss0, []
    for n, (path, (_, reason)) in enumerate(table.items(), 1):
        t0 = time.monotonic()
        r = play_url(gw, "cam1", upstream.url(path))
        took = time.monotonic() - t0
        peak = max(peak, rss_mb(gw))
        job = r.json()
        check(r.status == 502 and job.get("error") == f"the audio at {upstream.url(path)} {GENERIC}",
              f"{path}: expected 502 with the one error for all: {r}")
        gw.wait_log(reason)
        check(len(gw.wait_log("play from a URL failed")) == n, f"{path}: one log line per failure")
        if path == "/drip":
            check(timeout_s <= took < timeout_s + 3, f"{path}: ended after {took:.2f} s, fetch_timeout_s {timeout_s}")
        else:
            # At once: a cap is reached within a few MB; the margin is a loaded machine's.
            check(took < timeout_s, f"{path}: ended after {took:.2f} s, not at its cap")
        lines.append(f"{path} {upstream.sent.get(path, 0) / 1e6:.2f} MB sent, {took:.2f} s")
    # A megabyte of body, a 16 KB buffer and the decoder's room: far from the gigabytes a flood would reach.
    check(peak - rss0 < 64, f"RSS grew from {rss0:.0f} to {peak:.0f} MB")
    check(gw.get("/healthz").status == 200, "the gateway no longer answers")
    check(dev.connection_frame_counts() == [], f"the device played {dev.connection_frame_counts()}")
    upstream.close()
    note(f"RSS {rss0:.0f} MB before, {peak:.0f} MB at most; " + "; ".join(lines))


def case_stopping(w):
    """SIGTERM while a fetch waits on a server that never answers: the fetch ends at once (its request gets 503),
    the gateway exits 0 well before fetch_timeout_s."""
    silent = Silent()
    url = f"http://127.0.0.1:{silent.port}/clip.wav"
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()], fetch_timeout_s=60, fetch_allow=[url])
    answers = []
    asker = threading.Thread(target=lambda: answers.append(play_url(gw, "cam1", url, timeout=20)), daemon=True)
    asker.start()
    end = time.monotonic() + 10
    while b"GET /clip.wav" not in silent.seen():
        check(time.monotonic() < end, "the gateway did not ask the silent server within 10 s")
        time.sleep(0.05)
    rc, took = gw.stop(timeout=10)
    asker.join(timeout=10)
    check(rc == 0 and took < 3, f"the gateway exited {rc} after {took:.2f} s with a fetch in progress")
    check(len(answers) == 1 and answers[0].status == 503, f"the fetching request got {answers}")
    silent.close()
    note(f"exited {took:.2f} s after SIGTERM with a fetch waiting (fetch_timeout_s 60)")


def case_recordings(w):
    """A phone's AAC in .m4a and a browser's Opus in .webm, made by ffmpeg from a WAV, play at their length,
    uploaded and by URL."""
    if shutil.which("ffmpeg") is None:
        raise Skip("the ffmpeg program is not installed")
    clip = w.synth("clip.wav", 3000, seed=33)
    files = {}
    for name, args in (("clip.m4a", ["-c:a", "aac", "-b:a", "64k"]), ("clip.webm", ["-c:a", "libopus"])):
        w.run("ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", clip, *args, w.path(name),
              timeout=60)
        files[name] = w.path(name)
    srv = MediaServer({f"/{n}": read(p) for n, p in files.items()})
    dev = Device(w, "cam1")
    gw = Gateway(w, [dev.config()], fetch_allow=[srv.url("/")])
    want = frames_for_samples(3 * 8000)
    got = []
    for name, path in files.items():
        for how, (job, _) in (("uploaded", gw.play_wait("cam1", path)),
                              ("by URL", (play_url(gw, "cam1", srv.url(f"/{name}")).json(), None))):
            frames = job["results"][0]["frames"]
            # Codec priming and padding: a frame either way at most.
            check(job["state"] == "done" and abs(frames - want) <= 1, f"{name} {how}: {frames} frames, "
                  f"about {want} expected: {job}")
            got.append(frames)
    dev.wait_connections(len(got))
    check(dev.connection_frame_counts() == got, f"the device got {dev.connection_frame_counts()}, jobs said {got}")
    srv.close()
    note(f"3 s as .m4a and .webm: {got} frames of {FRAME_SAMPLES} samples")


CASES = {k[5:]: v for k, v in globals().items() if k.startswith("case_")}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
