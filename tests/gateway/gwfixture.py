"""The pieces the gateway's end-to-end tests and its benchmark share: stand-in
devices (vexan-device), the gateway itself with a configuration written for
the case, an HTTP and a WebSocket client, and a frame-timing relay.

Everything talks on 127.0.0.1 only, and every wait and every socket loop is
bounded in time. No single wait here lasts as long as a case may (60 s at the
least, gateway_tests.cmake): one that runs out ends the case with what it was
waiting for, not with CTest's bare time-out.
"""

import asyncio
import http.client
import json
import math
import os
import re
import select
import selectors
import signal
import socket
import struct
import subprocess
import sys
import time

import websockets

DEVICE_USER = "admin"
FRAME_SAMPLES = 321
FRAME_BYTES = FRAME_SAMPLES * 2
RATE = 8000
REQUEST_S = 10  # an answer that is not waiting for audio to play
PLAY_WAIT_S = 20  # an answer with ?wait=true: the job's audio first
JOB_WAIT_S = 20


class Fail(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Fail(msg)


def frames_for_samples(n):
    """Frames the gateway sends for n samples: whole chunks and a padded last one."""
    return (n + FRAME_SAMPLES - 1) // FRAME_SAMPLES


def _readable(fd, timeout_s):
    p = select.poll()
    p.register(fd, select.POLLIN)
    return bool(p.poll(int(timeout_s * 1000) + 1))


def read_line(stream, deadline_s, what):
    """One line from a child's pipe, waiting at most deadline_s seconds."""
    end = time.monotonic() + deadline_s
    buf = b""
    fd = stream.fileno()
    while b"\n" not in buf:
        left = end - time.monotonic()
        if left <= 0:
            raise Fail(f"{what}: no first line within {deadline_s} s (got {buf!r})")
        # poll, not select: a bench with a thousand devices holds descriptors past select's 1024.
        if _readable(fd, min(left, 0.2)):
            chunk = os.read(fd, 4096)
            if not chunk:
                raise Fail(f"{what}: ended before its first line (got {buf!r})")
            buf += chunk
    line, _, rest = buf.partition(b"\n")
    return line.decode(), rest


def split_frames(data):
    """Voice frames, byte for byte, from a concatenated stream of them."""
    frames, pos = [], 0
    while pos + 4 <= len(data):
        size = 4 + 2 * data[pos + 2]
        frames.append(data[pos:pos + size])
        pos += size
    check(pos == len(data), f"frame stream of {len(data)} bytes ends inside a frame")
    return frames


def level_db(samples):
    """The RMS level of samples in dB against full scale; a silent clip is -inf."""
    check(len(samples) > 0, "no samples to measure")
    mean = sum(x * x for x in samples) / len(samples)
    return 10 * math.log10(mean / 32768 ** 2) if mean > 0 else float("-inf")


def wav_samples(path):
    """The 16-bit mono samples of a canonical WAV file (as vexan-device writes it)."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:4] == b"RIFF" and data[8:12] == b"WAVE", f"{path} is not a WAV file")
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if cid == b"fmt ":
            fmt, channels, rate = struct.unpack_from("<HHI", data, pos + 8)
            bits = struct.unpack_from("<H", data, pos + 22)[0]
            check((fmt, channels, rate, bits) == (1, 1, RATE, 16),
                  f"{path}: format {fmt}, {channels} channels, {rate} Hz, {bits} bits; expected 8000 Hz mono 16-bit")
        if cid == b"data":
            body = data[pos + 8:pos + 8 + size]
            return list(struct.unpack(f"<{len(body) // 2}h", body[:len(body) // 2 * 2]))
        pos += 8 + size + (size & 1)
    raise Fail(f"{path} has no data chunk")


class Work:
    """A case's folder and the programs it runs."""

    def __init__(self, tool_dir, gateway_bin, work_dir):
        # Absolute: the gateway takes relative paths in its configuration from the file's folder.
        self.tools = os.path.abspath(tool_dir)
        self.gateway_bin = os.path.abspath(gateway_bin)
        self.dir = os.path.abspath(work_dir)
        self.children = []
        os.makedirs(self.dir, exist_ok=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run(self, prog, *args, timeout=30, binary=False):
        exe = os.path.join(self.tools, prog) if prog.startswith("vexan-") else prog
        cmd = [exe, *map(str, args)]
        try:
            p = subprocess.run(cmd, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Fail(f"{' '.join(cmd)} still running after {timeout} s")
        check(p.returncode == 0, f"{' '.join(cmd)} exited {p.returncode}: {p.stderr.decode().strip()}")
        return p.stdout if binary else p.stdout.decode()

    def synth(self, name, ms, seed=1, raw=False):
        """A speech-like clip: a WAV file, or with raw=True 16-bit little-endian PCM."""
        out = self.path(name)
        if raw:
            with open(out, "wb") as f:
                f.write(self.run("vexan-synth", "--raw", "--ms", ms, "--seed", seed, "-", binary=True))
        else:
            self.run("vexan-synth", "--ms", ms, "--seed", seed, out)
        return out

    def encode(self, src, raw=False):
        """vexan-encode's frames (a list) and decoded samples for src."""
        base = self.path(os.path.basename(src) + ".ref")
        self.run("vexan-encode", *(["--raw"] if raw else []), src, base + ".frames", base + ".wav")
        with open(base + ".frames", "rb") as f:
            return split_frames(f.read()), wav_samples(base + ".wav")

    def spawn(self, cmd, group=False, **kw):
        """group: a program that starts processes of its own (kamailio's workers) runs in a process group of its
        own, all of which cleanup ends: a worker left behind would outlive the case, and keep the suite's tracer
        (strace -f) waiting for it."""
        p = subprocess.Popen(cmd, start_new_session=group, **kw)
        p.vsa_group = group
        self.children.append(p)
        return p

    def cleanup(self):
        for p in self.children:
            if p.vsa_group:
                try:
                    os.killpg(p.pid, signal.SIGKILL)  # the leader may be gone and its workers not
                except (ProcessLookupError, PermissionError):
                    pass
            elif p.poll() is None:
                p.kill()
        for p in self.children:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass


class Device:
    """A vexan-device stand-in that keeps the frames and the decoded audio."""

    def __init__(self, work, name, *options, password="device-secret"):
        self.work = work
        self.name = name
        self.password = password
        self.pw_file = work.path(f"{name}.pass")
        with open(os.open(self.pw_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(password + "\n")
        self.frames_file = work.path(f"{name}.frames")
        self.wav_file = work.path(f"{name}.wav")
        self.err_file = work.path(f"{name}.err")
        cmd = [os.path.join(work.tools, "vexan-device"), "--user", DEVICE_USER, "--password-file", self.pw_file,
               "--frames-out", self.frames_file, "--output", self.wav_file, *map(str, options)]
        self.proc = work.spawn(cmd, stdout=subprocess.PIPE, stderr=open(self.err_file, "wb"))
        line, self._rest = read_line(self.proc.stdout, 10, f"vexan-device {name}")
        m = re.fullmatch(r"127\.0\.0\.1:(\d+)", line)
        check(m, f"vexan-device {name} printed {line!r} for its address")
        self.port = int(m.group(1))
        self.summary = None

    def config(self, groups=(), port=None):
        return {"name": self.name, "host": "127.0.0.1", "port": port or self.port, "user": DEVICE_USER,
                "password_file": self.pw_file, "groups": list(groups)}

    def stop(self):
        """Ends the device and returns its summary fields; its files are complete after this."""
        if self.summary is not None:
            return self.summary
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Fail(f"vexan-device {self.name} did not stop on SIGTERM")
        text = (self._rest + out).decode()
        m = re.search(r"^vexan-device: (connections=.*)$", text, re.M)
        check(m, f"vexan-device {self.name} gave no summary: {text!r}")
        self.summary = {k: float(v) if "." in v else int(v) for k, v in re.findall(r"(\w+)=(\S+)", m.group(1))}
        return self.summary

    # The device writes out both files as each connection ends: wait_connections() first.
    def frames(self):
        with open(self.frames_file, "rb") as f:
            return split_frames(f.read())

    def samples(self):
        return wav_samples(self.wav_file)

    def log(self):
        with open(self.err_file, "r", errors="replace") as f:
            return f.read()

    def wait_connections(self, n, timeout=5):
        """Waits until the device has logged the end of n connections (its files then hold them)."""
        end = time.monotonic() + timeout
        while len(self.connection_frame_counts()) < n:
            check(time.monotonic() < end, f"{self.name}: {len(self.connection_frame_counts())} of {n} connections "
                  f"ended after {timeout} s (waiting for the device to log their end)")
            time.sleep(0.02)

    def connection_frame_counts(self):
        """Frames of each connection, in order, from the device's log."""
        return [int(n) for n in re.findall(r": (\d+) frames, \d+ samples", self.log())]


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return str(v)
    if isinstance(v, str):
        return json.dumps(v)  # a JSON string is a TOML basic string for what we write
    return "[" + ", ".join(toml_value(x) for x in v) + "]"


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            raise Fail(f"answer {self.status} is not JSON: {self.body[:200]!r}")

    def __repr__(self):
        return f"{self.status} {self.body[:300]!r}"


OWN_TOKEN = object()  # the gateway's own token, in requests


class Gateway:
    """vexan-gateway with a configuration of the given devices on a free loopback port."""

    def __init__(self, work, devices, token="gateway-test-token-0123456789", name="gateway", start=True, **settings):
        self.work = work
        self.token = token
        self.config_file = work.path(f"{name}.toml")
        self.err_file = work.path(f"{name}.err")
        lines = ["[gateway]", 'listen = "127.0.0.1:0"']
        if token is not None:
            token_file = work.path(f"{name}.token")
            with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(token + "\n")
            lines.append(f"token_file = {toml_value(token_file)}")
        settings.setdefault("timeout_ms", 3000)
        # Probes are connections too: the cases that count a device's connections ask for them.
        settings.setdefault("probe_interval_s", 0)
        lines += [f"{k} = {toml_value(v)}" for k, v in settings.items()]
        for d in devices:
            lines += ["", "[[device]]"] + [f"{k} = {toml_value(v)}" for k, v in d.items()]
        with open(self.config_file, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.prefix = []  # a command the gateway runs under (setpriv, to run it as another user)
        if start:
            self.start()

    def start(self):
        self.proc = self.work.spawn([*self.prefix, self.work.gateway_bin, "--config", self.config_file],
                                    stdout=subprocess.PIPE, stderr=open(self.err_file, "wb"))
        try:
            line, self.stdout_rest = read_line(self.proc.stdout, 15, "vexan-gateway")
        except Fail as e:
            raise Fail(f"{e}; its log: {self.log()[-2000:]}")
        m = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)", line)
        check(m, f"vexan-gateway printed {line!r} as its first line")
        self.port = int(m.group(1))

    def log(self):
        with open(self.err_file, "r", errors="replace") as f:
            return f.read()

    def wait_log(self, text, count=1, timeout=10):
        """Waits until the log holds text on count lines; returns those lines."""
        deadline = time.monotonic() + timeout
        while True:
            lines = [x for x in self.log().splitlines() if text in x]
            if len(lines) >= count:
                return lines
            if time.monotonic() > deadline:
                raise Fail(f"{len(lines)} of {count} log lines with {text!r} within {timeout} s; "
                           f"the log: {self.log()[-2000:]}")
            time.sleep(0.05)

    def request(self, method, path, body=None, token=OWN_TOKEN, headers=None, timeout=REQUEST_S, what="an answer",
                source="127.0.0.1"):
        """One request on a new connection; token None sends none; source: the loopback address it comes from."""
        h = dict(headers or {})
        tok = self.token if token is OWN_TOKEN else token
        if tok is not None:
            h["Authorization"] = f"Bearer {tok}"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=(source, 0))
        shown = path.split("?token=")[0]  # never a token in a message
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        except socket.timeout:
            raise Fail(f"{method} {shown}: nothing after {timeout} s (waiting for {what})")
        except (ConnectionError, http.client.HTTPException) as e:
            raise Fail(f"{method} {shown}: {type(e).__name__}: {e} (waiting for {what})")
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def get_json(self, path, **kw):
        r = self.get(path, **kw)
        check(r.status == 200, f"GET {path}: {r}")
        return r.json()

    def play(self, target, audio_path, wait=False, group=False, timeout=None):
        with open(audio_path, "rb") as f:
            body = f.read()
        kind = "groups" if group else "devices"
        what = f"the job on {target} to end" if wait else "the job's 202"
        return self.request("POST", f"/api/{kind}/{target}/play" + ("?wait=true" if wait else ""), body=body,
                            timeout=timeout or (PLAY_WAIT_S if wait else REQUEST_S), what=what)

    def play_wait(self, target, audio_path, group=False):
        """Plays with ?wait=true; returns the finished job and the seconds the answer took; its status checked
        against the job's state."""
        t0 = time.monotonic()
        r = self.play(target, audio_path, wait=True, group=group)
        took = time.monotonic() - t0
        # A script tells the outcome by the status alone: done 200, failed anywhere 502, else stopped 409.
        check(r.status in (200, 409, 502), f"POST play?wait=true on {target}: expected 200, 409 or 502, got {r}")
        job = r.json()
        want = {"done": 200, "stopped": 409, "failed": 502}.get(job.get("state"))
        check(r.status == want, f"POST play?wait=true on {target}: {r.status} for a job that is {job.get('state')!r}")
        return job, took

    def play_ok(self, target, audio_path, group=False):
        """Starts a play and returns the job id."""
        r = self.play(target, audio_path, group=group)
        check(r.status == 202, f"POST play on {target}: expected 202, got {r}")
        return r.json()["job"]

    def devices(self):
        return {d["name"]: d for d in self.get_json("/api/devices")["devices"]}

    def wait_job(self, job, timeout=JOB_WAIT_S, states=("done", "failed", "stopped")):
        end = time.monotonic() + timeout
        while True:
            j = self.get_json(f"/api/jobs/{job}")
            if j["state"] in states:
                return j
            on = ", ".join(r["device"] for r in j.get("results", []))
            check(time.monotonic() < end, f"job {job} on {on or 'no device'} still {j['state']!r} after {timeout} s "
                  f"(waiting for {'/'.join(states)}): {j}")
            time.sleep(0.05)

    def wait_device_state(self, name, states, timeout=10):
        end = time.monotonic() + timeout
        while True:
            d = self.devices()[name]
            if d["state"] in states:
                return d
            check(time.monotonic() < end,
                  f"device {name} still {d['state']!r} after {timeout} s (waiting for {'/'.join(states)}): {d}")
            time.sleep(0.02)

    def ws_url(self, path, token=OWN_TOKEN):
        tok = self.token if token is OWN_TOKEN else token
        return f"ws://127.0.0.1:{self.port}{path}" + (f"?token={tok}" if tok is not None else "")

    def stop(self, timeout=5):
        """SIGTERM; returns (exit status, seconds it took)."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Fail(f"vexan-gateway did not exit within {timeout} s of SIGTERM")
        return rc, time.monotonic() - t0

    def metric(self, name, **labels):
        """A sample's value from /metrics, its labels matched as a set; None when absent."""
        text = self.get("/metrics").body.decode()
        want = {k: str(v) for k, v in labels.items()}
        for line in text.splitlines():
            m = re.fullmatch(r"(\w+)(?:\{([^}]*)\})?\s+(\S+)(?:\s+\d+)?", line.strip())
            if not m or m.group(1) != name:
                continue
            got = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
            if got == want:
                return float(m.group(3))
        return None


async def ws_connect(url, **kw):
    try:
        return await asyncio.wait_for(websockets.connect(url, open_timeout=5, close_timeout=5, max_size=2**20, **kw),
                                      10)
    except asyncio.TimeoutError:
        raise Fail(f"WebSocket {url.split('?')[0]} not open after 10 s (waiting for the gateway's 101)")


async def ws_next_json(ws, timeout=10, skip_acks=False, what="a message from the gateway"):
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        check(left > 0, f"nothing on the WebSocket after {timeout} s (waiting for {what})")
        try:
            msg = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            raise Fail(f"nothing on the WebSocket after {timeout} s (waiting for {what})")
        except websockets.exceptions.ConnectionClosed as e:
            raise Fail(f"the WebSocket closed ({e.code} {e.reason!r}) while waiting for {what}")
        check(isinstance(msg, str), f"binary message {msg[:40]!r} from the gateway")
        obj = json.loads(msg)
        if skip_acks and obj.get("type") == "ack":
            continue
        return obj


# ---- the frame-timing relay -------------------------------------------------
#
# Sits between the gateway and a device, passes every byte on unchanged, and
# writes the CLOCK_MONOTONIC time at which each voice frame was complete on its
# side of the gateway's socket: "CONN FRAME NS" per line. The login message
# (4-byte header with its length, body, end mark) comes first and is passed on
# unmeasured. Run as: gwfixture.py relay DEVICE_PORT OUT_FILE; it prints its
# port first and runs until SIGTERM or 600 s.

def take_whole_frames(buf, login_seen):
    """Takes from buf (the gateway's bytes so far) the login message, if not yet seen, and every voice frame
    that is whole; returns whether the login has been seen and how many frames it took."""
    whole = 0
    while len(buf) >= 4:
        size = 4 + struct.unpack_from(">H", buf, 2)[0] + 1 if not login_seen else 4 + 2 * buf[2]
        if len(buf) < size:
            break
        del buf[:size]
        whole += 1 if login_seen else 0
        login_seen = True
    return login_seen, whole


def relay_main(device_port, out_path):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(32)
    print(f"127.0.0.1:{lsock.getsockname()[1]}", flush=True)
    out = open(out_path, "w")
    conns = {}  # gateway-side socket -> [device socket, id, buffer, login seen, frames]
    peer = {}
    next_id = 0
    end = time.monotonic() + 600
    while not stop and time.monotonic() < end:
        socks = [lsock] + list(conns) + list(peer)
        r, _, _ = select.select(socks, [], [], 0.1)
        now = time.monotonic_ns()
        for s in r:
            if s is lsock:
                g, _ = lsock.accept()
                d = socket.create_connection(("127.0.0.1", device_port), timeout=5)
                for x in (g, d):
                    x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    x.settimeout(10)
                conns[g] = [d, next_id, bytearray(), False, 0]
                peer[d] = g
                next_id += 1
                continue
            if s not in conns and s not in peer:
                continue  # closed with its pair earlier in this round
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if s in peer:  # device -> gateway
                g = peer[s]
                if data:
                    g.sendall(data)
                    continue
                close_pair(conns, peer, g)
                continue
            c = conns[s]
            if not data:
                close_pair(conns, peer, s)
                continue
            c[0].sendall(data)
            c[2] += data
            c[3], whole = take_whole_frames(c[2], c[3])
            for _ in range(whole):
                c[4] += 1
                out.write(f"{c[1]} {c[4]} {now}\n")
        out.flush()
    out.close()


def close_pair(conns, peer, g, sel=None):
    d = conns.pop(g)[0]
    peer.pop(d, None)
    for x in (g, d):
        if sel is not None:
            sel.unregister(x)
        try:
            x.close()
        except OSError:
            pass


class Relay:
    """A frame-timing relay in its own process, in front of a device."""

    def __init__(self, work, device):
        self.out = work.path(f"{device.name}.times")
        self.proc = work.spawn([sys.executable, os.path.abspath(__file__), "relay", str(device.port), self.out],
                               stdout=subprocess.PIPE)
        line, _ = read_line(self.proc.stdout, 10, "relay")
        self.port = int(line.rsplit(":", 1)[1])

    def times(self):
        """{connection: [ns of frame 1, frame 2, ...]} after stopping the relay."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise Fail(f"the relay for {self.out} did not stop within 5 s of SIGTERM")
        res = {}
        with open(self.out) as f:
            for line in f:
                c, _, ns = map(int, line.split())
                res.setdefault(c, []).append(ns)
        return res


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "relay":
    relay_main(int(sys.argv[2]), sys.argv[3])


# ---- many devices behind one timing relay, and the gateway's workers -------
#
# The relay above is one process per device; a group of dozens would be as
# many Python processes. This one serves many devices from one process:
# "DEVICE CONN FRAME NS" per line. NS is the time the kernel received the
# last segment of the read that completed the frame (SO_TIMESTAMPNS), in
# CLOCK_REALTIME: neither the relay's own loop nor the other sockets served in
# the same round are in it, and the stamps of several relay processes compare.
# Where the socket option is missing (not Linux), NS is CLOCK_MONOTONIC when
# the relay read the bytes. Either way only differences mean anything. The
# last line, "# clock CLOCK kernel=K read=R", names the clock and counts the
# frames with the kernel's stamp (K) and with the relay's own (R: the kernel
# stamped none, or a segment came in unstamped, read then in CLOCK_REALTIME
# too). Run as: gwfixture.py multirelay OUT_FILE PORT...; it prints its ports,
# space-separated, and runs until SIGTERM or 600 s.

# Python's socket module does not name them: <asm-generic/socket.h> on Linux,
# where the control message carries a struct timespec (two longs).
SO_TIMESTAMPNS = 35
SCM_TIMESTAMPNS = SO_TIMESTAMPNS
TIMESPEC = struct.Struct("qq")


def kernel_stamps_on(sock):
    if not sys.platform.startswith("linux"):
        return False  # 35 is another option elsewhere
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        return True
    except OSError:
        return False


def recv_stamped(sock, stamped):
    """(bytes, ns, from the kernel) for one read of a gateway-side socket."""
    if not stamped:
        data = sock.recv(65536)
        return data, time.monotonic_ns(), False
    data, anc, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(TIMESPEC.size))
    for level, kind, raw in anc:
        if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS and len(raw) >= TIMESPEC.size:
            sec, nsec = TIMESPEC.unpack_from(raw)
            return data, sec * 1_000_000_000 + nsec, True
    return data, time.time_ns(), False


def multi_relay_main(out_path, device_ports):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    listeners = {}
    for i, port in enumerate(device_ports):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(32)
        listeners[s] = (i, port)
    print(" ".join(str(s.getsockname()[1]) for s in listeners), flush=True)
    out = open(out_path, "w")
    conns, peer = {}, {}  # gateway side -> [device socket, device, id, buffer, login seen, frames]
    next_id = {}
    stamped = all(kernel_stamps_on(s) for s in listeners)  # one clock for the whole file
    counts = [0, 0]  # frames with the kernel's stamp, with the relay's own
    # epoll (selectors' default here): a round costs the ready sockets, not all of them.
    sel = selectors.DefaultSelector()
    for s in listeners:
        sel.register(s, selectors.EVENT_READ)
    end = time.monotonic() + 600
    while not stop and time.monotonic() < end:
        for key, _ in sel.select(0.1):
            s = key.fileobj
            if s in listeners:
                dev, port = listeners[s]
                g, _ = s.accept()
                if stamped:
                    kernel_stamps_on(g)  # inherited from the listener; set again in case it is not
                d = socket.create_connection(("127.0.0.1", port), timeout=5)
                for x in (g, d):
                    x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    x.settimeout(10)
                    sel.register(x, selectors.EVENT_READ)
                cid = next_id.get(dev, 0)
                next_id[dev] = cid + 1
                conns[g] = [d, dev, cid, bytearray(), False, 0]
                peer[d] = g
                continue
            if s not in conns and s not in peer:
                continue
            try:
                data, now, by_kernel = recv_stamped(s, stamped) if s in conns else (s.recv(65536), 0, False)
            except OSError:
                data = b""
            if s in peer:
                if data:
                    peer[s].sendall(data)
                else:
                    close_pair(conns, peer, peer[s], sel)
                continue
            c = conns[s]
            if not data:
                close_pair(conns, peer, s, sel)
                continue
            c[0].sendall(data)
            c[3] += data
            c[4], whole = take_whole_frames(c[3], c[4])
            for _ in range(whole):
                c[5] += 1
                counts[0 if by_kernel else 1] += 1
                out.write(f"{c[1]} {c[2]} {c[5]} {now}\n")
        out.flush()
    out.write(f"# clock {'CLOCK_REALTIME' if stamped else 'CLOCK_MONOTONIC'} kernel={counts[0]} read={counts[1]}\n")
    out.close()


class MultiRelay:
    """One timing relay process in front of many devices; ports[i] stands for devices[i]. After times(), clock
    names the stamps' clock and stamps counts the frames stamped by the kernel and by the relay itself."""

    def __init__(self, work, devices, name="multirelay"):
        self.out = work.path(f"{name}.times")
        self.proc = work.spawn([sys.executable, os.path.abspath(__file__), "multirelay", self.out,
                                *[str(d.port) for d in devices]], stdout=subprocess.PIPE)
        line, _ = read_line(self.proc.stdout, 10, "multirelay")
        self.ports = [int(p) for p in line.split()]
        check(len(self.ports) == len(devices), f"multirelay printed {line!r}")
        self.clock, self.stamps = None, {}

    def times(self):
        """{device index: {connection: [ns of frame 1, ...]}} after stopping the relay; only differences count."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        res = {}
        with open(self.out) as f:
            for line in f:
                if line.startswith("# clock "):
                    fields = line.split()
                    self.clock = fields[2]
                    self.stamps = {k: int(v) for k, v in (x.split("=") for x in fields[3:])}
                    continue
                dev, c, _, ns = map(int, line.split())
                res.setdefault(dev, {}).setdefault(c, []).append(ns)
        return res


def proc_start_time(pid):
    """The process's start time (clock ticks since boot), None when there is no such process or it is a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else int(fields[19])


def children_of(pid):
    """Live child processes of pid: {child pid: start time}."""
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] not in ("Z", "X"):
            kids[int(entry)] = int(fields[19])
    return kids


def worker_pids(gateway):
    """{worker number: pid} of the workers the gateway's log says it started, the latest start of each."""
    return {int(n): int(p) for n, p in re.findall(r"worker (\d+) started \(pid (\d+),", gateway.log())}


if __name__ == "__main__" and len(sys.argv) >= 4 and sys.argv[1] == "multirelay":
    multi_relay_main(sys.argv[2], [int(p) for p in sys.argv[3:]])


# ---- a device that answers late, or never ------------------------------------
#
# Accepts connections and passes bytes on to UPSTREAM_PORT both ways, but holds
# what comes back (the device's greeting first) until HOLD_MS after the
# connection came in: a device that is slow to answer, as a booting camera is.
# UPSTREAM_PORT 0: nothing behind it, so it never sends a byte (a device that
# accepts and then stays silent). Run as: gwfixture.py hold UPSTREAM_PORT
# HOLD_MS; it prints its port first and runs until SIGTERM or 600 s.

def hold_main(upstream_port, hold_ms):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(32)
    print(f"127.0.0.1:{lsock.getsockname()[1]}", flush=True)
    pairs = {}  # socket -> [its peer or None, bytes from it not yet passed on, when they may go]
    end = time.monotonic() + 600
    while not stop and time.monotonic() < end and len(pairs) < 200:
        r, _, _ = select.select([lsock] + list(pairs), [], [], 0.01)
        now = time.monotonic()
        for s in r:
            if s is lsock:
                g, _ = lsock.accept()
                pairs[g] = [None, bytearray(), 0]
                if upstream_port:
                    d = socket.create_connection(("127.0.0.1", upstream_port), timeout=5)
                    pairs[g][0] = d
                    pairs[d] = [g, bytearray(), now + hold_ms / 1000]  # held on its way to g
                continue
            if s not in pairs:
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            peer = pairs[s][0]
            if not data:
                for x in (s, peer):
                    if x is not None and x in pairs:
                        pairs.pop(x)
                        x.close()
                continue
            if peer is not None:  # with nothing behind, what comes is swallowed
                pairs[s][1] += data
        # In order, and not before its time.
        for s, (peer, held, due) in list(pairs.items()):
            if held and due <= now and peer in pairs:
                peer.sendall(held)
                held.clear()
    for s in pairs:
        s.close()


class Hold:
    """A hold process (see hold_main); in front of a device, or with no device (upstream_port 0)."""

    def __init__(self, work, name, upstream_port, hold_ms):
        self.name = name
        self.proc = work.spawn([sys.executable, os.path.abspath(__file__), "hold", str(upstream_port),
                                str(hold_ms)], stdout=subprocess.PIPE)
        line, _ = read_line(self.proc.stdout, 10, f"hold {name}")
        self.port = int(line.rsplit(":", 1)[1])

    def config(self, groups=(), port=None):
        """A device entry for a silent one: nothing behind it checks the user or a password."""
        return {"name": self.name, "host": "127.0.0.1", "port": port or self.port, "user": DEVICE_USER,
                "groups": list(groups)}


SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests
CASE = "?"  # the case being run, for note()


class Skip(Exception):
    """A case that cannot run here says why and ends as skipped."""


def note(msg):
    print(f"[{CASE}] {msg}", flush=True)


def run_cases(cases, argv):
    """The end-to-end scripts' main: TOOL_DIR GATEWAY_BIN WORK_DIR CASE; 0 passed, 1 failed, 2 usage, 77 skipped."""
    import shutil
    import traceback
    global CASE
    if len(argv) != 5 or argv[4] not in cases:
        print(f"usage: {argv[0]} TOOL_DIR GATEWAY_BIN WORK_DIR CASE; cases: {' '.join(cases)}", file=sys.stderr)
        return 2
    tools, gateway, work_dir, CASE = argv[1:]
    shutil.rmtree(work_dir, ignore_errors=True)
    w = Work(tools, gateway, work_dir)
    try:
        cases[CASE](w)
    except Skip as e:
        note(f"skipped: {e}")
        return SKIPPED
    except Exception as e:  # noqa: BLE001 - every failure ends the case with the logs
        detail = str(e) if isinstance(e, Fail) else traceback.format_exc()
        print(f"FAIL [{CASE}]: {detail}", file=sys.stderr)
        for name in sorted(os.listdir(work_dir)):
            if name.endswith(".err"):
                with open(os.path.join(work_dir, name), errors="replace") as f:
                    print(f"--- {name} (last lines)\n{f.read()[-3000:]}", file=sys.stderr)
        return 1
    finally:
        w.cleanup()
    note("passed")
    return 0


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "hold":
    hold_main(int(sys.argv[2]), int(sys.argv[3]))
