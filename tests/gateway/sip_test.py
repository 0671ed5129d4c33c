#!/usr/bin/env python3
"""The SIP face against real peers, one case per call:

    sip_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

Each case runs in a private network namespace of its own (tests/support/netns.py):
kamailio is the registrar and proxy, baresip the desk phone that pages (its
aufile source plays a WAV), and a few raw UDP datagrams stand in for a
hostile or broken PBX. The gateway's devices are vexan-device stand-ins; what
they heard is compared with the WAV that baresip sent, after G.711.
"""

import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import netns  # noqa: E402
from gwfixture import (Device, Fail, Gateway, Skip, check, frames_for_samples, note, run_cases, toml_value,  # noqa: E402
                       wav_samples)

KAMAILIO_MODULES = "/usr/lib/x86_64-linux-gnu/kamailio/modules"
BARESIP_MODULES = "/usr/lib/baresip/modules"
ACCOUNT_USER, ACCOUNT_PASSWORD = "paging", "paging-secret-4711"
CALLER_USER, CALLER_PASSWORD = "desk", "desk-secret-0815"
PEER_START_S = 10  # kamailio or baresip listening, on a loaded machine in a second or two
REGISTER_S = 10  # a REGISTER with its challenge, on loopback well under a second
CALL_S = 15  # an INVITE through kamailio answered, and its audio at the devices
SNR_MIN_DB = 12


def free_port(kind=socket.SOCK_DGRAM, host="127.0.0.1"):
    """A port free for UDP and TCP alike on host (SIP takes both)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind((host, 0))
            port = s.getsockname()[1]
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            try:
                t.bind((host, port))
                return port
            except OSError:
                continue
    raise Fail("no port free for UDP and TCP both")


def wait_for(what, predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Fail(f"{what}: not within {timeout} s")
        time.sleep(interval)


def need(program):
    path = shutil.which(program) or (os.path.join("/usr/sbin", program) if os.path.exists("/usr/sbin/" + program)
                                     else None)
    if not path:
        raise Skip(f"{program} is not installed")
    return path


class Kamailio:
    """A registrar with digest auth from a static table, routing to registered contacts."""

    def __init__(self, w, users):
        self.port = free_port()
        self.log_file = w.path("kamailio.err")
        run_dir = w.path("kamailio-run")
        os.makedirs(run_dir, exist_ok=True)
        cfg = w.path("kamailio.cfg")
        passwords = "\n".join(f'    if ($au == "{u}") {{ $var(pw) = "{p}"; }}' for u, p in users.items())
        with open(cfg, "w") as f:
            f.write(f"""#!KAMAILIO
debug=2
log_stderror=yes
children=1
tcp_children=1
listen=udp:127.0.0.1:{self.port}
listen=tcp:127.0.0.1:{self.port}
mpath="{KAMAILIO_MODULES}"
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "auth.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "max_expires", 3600)

request_route {{
    if (!mf_process_maxfwd_header("10")) {{ sl_send_reply("483", "Too Many Hops"); exit; }}
    if (is_method("REGISTER")) {{
        xlog("L_INFO", "REGISTER $tu expires $hdr(Expires) $ct\\n");
        $var(pw) = "";
{passwords}
        if ($var(pw) == "" || !pv_www_authenticate("$td", "$var(pw)", "0")) {{
            www_challenge("$td", "0");
            exit;
        }}
        xlog("L_INFO", "registered $tu from $si:$sp over $pr\\n");
        save("location");
        exit;
    }}
    if (has_totag()) {{
        if (loose_route() || is_method("ACK|BYE")) {{ t_relay(); exit; }}
        sl_send_reply("404", "Not here");
        exit;
    }}
    if (is_method("CANCEL")) {{ if (t_check_trans()) t_relay(); exit; }}
    if (!lookup("location")) {{ sl_send_reply("404", "Not Found"); exit; }}
    record_route();
    t_relay();
}}
""")
        self.proc = w.spawn([need("kamailio"), "-f", cfg, "-DD", "-E", "-m", "32", "-M", "4", "-Y", run_dir,
                             "-P", os.path.join(run_dir, "kamailio.pid"), "-w", run_dir],
                            group=True, stdout=subprocess.DEVNULL, stderr=open(self.log_file, "wb"))
        wait_for("kamailio listening", lambda: self._listening(), PEER_START_S)

    def _listening(self):
        check(self.proc.poll() is None, f"kamailio exited {self.proc.returncode}: {self.log()[-1500:]}")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def log(self):
        with open(self.log_file, errors="replace") as f:
            return f.read()

    def uri(self, user):
        return f"sip:{user}@127.0.0.1:{self.port}"


class Baresip:
    """A desk phone: aufile plays wav into each call; driven over ctrl_tcp."""

    def __init__(self, w, wav, account=None, name="baresip", host="127.0.0.1"):
        self.dir = w.path(name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port(host=host)
        self.ctrl_port = free_port()
        self.log_file = w.path(f"{name}.err")
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(f"""poll_method epoll
sip_listen {host}:{self.port}
audio_player aufile,{os.path.join(self.dir, 'heard.wav')}
audio_source aufile,{wav}
audio_alert aufile,{os.path.join(self.dir, 'alert.wav')}
ausrc_srate 8000
auplay_srate 8000
ausrc_channels 1
rtp_timeout 0
module_path {BARESIP_MODULES}
module aufile.so
module g711.so
module_app account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:{self.ctrl_port}
""")
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write((account or f"<sip:{CALLER_USER}@{host}>;regint=0") + "\n")
        self.proc = w.spawn([need("baresip"), "-f", self.dir, "-n", host], stdin=subprocess.DEVNULL,
                            stdout=open(self.log_file, "wb"), stderr=subprocess.STDOUT)
        self.sock = wait_for("baresip's ctrl_tcp", self._connect, PEER_START_S)
        self.sock.settimeout(5)
        self.buf = b""

    def _connect(self):
        check(self.proc.poll() is None, f"baresip exited {self.proc.returncode}: {self.log()[-1500:]}")
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if s.connect_ex(("127.0.0.1", self.ctrl_port)) == 0:
            return s
        s.close()
        return None

    def log(self):
        with open(self.log_file, errors="replace") as f:
            return f.read()

    def command(self, command, params=""):
        body = json.dumps({"command": command, "params": params, "token": command}).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body + b",")

    def wait_event(self, pattern, timeout):
        """Waits for an event (or response) whose JSON text matches pattern; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            while b":" in self.buf:
                head, rest = self.buf.split(b":", 1)
                n = int(head)
                if len(rest) < n + 1:
                    break
                message, self.buf = rest[:n].decode(errors="replace"), rest[n + 1:]
                if re.search(pattern, message):
                    return message
            left = deadline - time.monotonic()
            check(left > 0, f"baresip: no event like {pattern!r} within {timeout} s; its log: {self.log()[-1500:]}")
            self.sock.settimeout(min(left, 1))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            check(data, "baresip closed its control connection")
            self.buf += data

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def tone_wav(w, name, seconds=4.0):
    """A speech-band test signal, 8 kHz mono: two tones beating, so any offset shows."""
    path = w.path(name)
    subprocess.run(["sox", "-r", "8000", "-n", "-c", "1", "-b", "16", path, "synth", str(seconds), "sine", "440",
                    "sine", "1130", "remix", "1,2", "vol", "0.4"], check=True, timeout=30)
    return path


def aligned_snr_db(ref, got):
    """SNR of got against ref at the offset where a window from ref's middle best matches (pure Python:
    coarse at a quarter of the rate, then each sample around it)."""
    start, length = len(ref) // 3, 800
    window = ref[start:start + length]
    if len(got) < length:
        return -100.0

    def score(offset):
        seg = got[offset:offset + length]
        if len(seg) < length:
            return -1.0
        num = sum(a * b for a, b in zip(window, seg))
        den = math.sqrt(sum(b * b for b in seg) * sum(a * a for a in window)) or 1.0
        return num / den

    coarse = max(range(0, len(got) - length, 4), key=score)
    best = max(range(max(0, coarse - 4), coarse + 5), key=score)
    shift = best - start  # got[i + shift] ~ ref[i]
    lo = max(0, -shift, start - 4000)
    hi = min(len(ref), len(got) - shift, start + 8000)
    pairs = [(ref[i], got[i + shift]) for i in range(lo, hi)]
    check(len(pairs) > 4000, f"only {len(pairs)} samples of the clip overlap what the device heard")
    noise = sum((a - b) ** 2 for a, b in pairs)
    signal_ = sum(a * a for a, _ in pairs)
    return 10 * math.log10(signal_ / max(noise, 1))


def secret_file(w, name, text):
    path = w.path(name)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text + "\n")
    return path


def sip_gateway(w, devices, sip_lines, **settings):
    """The gateway with [sip] listening on a port of its own; returns it and that port."""
    gw = Gateway(w, devices, start=False, **settings)
    port = free_port()
    lines = ["", "[sip]", f'listen = "127.0.0.1:{port}"'] + sip_lines
    with open(gw.config_file, "a") as f:
        f.write("\n".join(lines) + "\n")
    gw.start()
    gw.wait_log("sip: listening on", timeout=10)
    return gw, port


def account_lines(kam, password_file, target="cam1", **extra):
    lines = ["", "[[sip.account]]", f'registrar = "sip:127.0.0.1:{kam.port}"', f'user = "{ACCOUNT_USER}"',
             f"password_file = {toml_value(password_file)}", f'target = "{target}"', "expires = 120"]
    return lines + [f"{k} = {toml_value(v)}" for k, v in extra.items()]


def account_state(gw):
    return gw.get_json("/api/sip")["accounts"][0]


def wait_registered(gw):
    return wait_for("the account registered", lambda: account_state(gw)["state"] == "registered" and account_state(gw),
                    REGISTER_S)


def played_snr(w, dev, clip):
    """What the device heard against the clip as the path leaves it: G.711 (baresip's PCMU, by sox) and the
    device's own codec (vexan-encode); and against the clip itself, for the note."""
    dev.stop()
    got = wav_samples(dev.wav_file)
    ulaw = w.path("page.ulaw.wav")
    subprocess.run(["sox", clip, "-e", "u-law", ulaw], check=True, timeout=30)
    linear = w.path("page.g711.wav")
    subprocess.run(["sox", ulaw, "-e", "signed-integer", "-b", "16", linear], check=True, timeout=30)
    _, ref = w.encode(linear)
    snr = aligned_snr_db(ref, got)
    plain = aligned_snr_db(wav_samples(clip), got)
    note(f"{dev.name} heard {len(got) / 8000:.2f} s; SNR against the clip after G.711 and the device's codec: "
         f"{snr:.1f} dB (against the clip itself {plain:.1f} dB)")
    check(snr > SNR_MIN_DB, f"SNR {snr:.1f} dB, not over {SNR_MIN_DB} dB")


def page_and_hang_up(gw, phone, uri, dev, seconds=1.5):
    """Dials uri, waits for the answer and for the device to play, lets it play, hangs up; the device goes idle."""
    phone.command("dial", uri)
    phone.wait_event(r"CALL_ESTABLISHED", CALL_S)
    gw.wait_device_state(dev.name, ("talking",), timeout=CALL_S)
    answered = time.monotonic()
    wait_for("a page's audio at the device", lambda: gw.metric("vexan_frames_sent_total", device=dev.name) > 25,
             CALL_S)
    # Enough of the clip to compare; the time is the audio's own, not a wait for an event.
    wait_for(f"{seconds} s of audio sent", lambda: time.monotonic() - answered > seconds, seconds + CALL_S)
    phone.command("hangup")
    gw.wait_log("ended: bye", timeout=CALL_S)
    gw.wait_device_state(dev.name, ("idle",), timeout=CALL_S)


def case_register(w):
    """The gateway registers its account with kamailio over TCP (digest auth) and /api/sip and /metrics say so."""
    kam = Kamailio(w, {ACCOUNT_USER: ACCOUNT_PASSWORD})
    dev = Device(w, "cam1")
    gw, _ = sip_gateway(w, [dev.config()], account_lines(kam, secret_file(w, "paging.pass", ACCOUNT_PASSWORD),
                                                         transport="tcp"))
    state = wait_registered(gw)
    check(state["transport"] == "tcp", f"/api/sip account {state}")
    check(state["user"] == ACCOUNT_USER and state["target"] == "cam1", f"/api/sip account {state}")
    check(gw.metric("vexan_sip_account_registered", user=ACCOUNT_USER, registrar=f"sip:127.0.0.1:{kam.port}") == 1,
          "vexan_sip_account_registered is not 1")
    check(re.search(rf"registered sip:{ACCOUNT_USER}@\S+ from 127\.0\.0\.1:\d+ over tcp", kam.log()),
          "kamailio logged no registration over TCP")
    check(ACCOUNT_PASSWORD not in gw.log() and ACCOUNT_PASSWORD not in json.dumps(gw.get_json("/api/sip")),
          "the password shows in the log or the status")


def case_wrong_password(w):
    """A password the registrar refuses: the account's state says failed, with the registrar's answer."""
    kam = Kamailio(w, {ACCOUNT_USER: ACCOUNT_PASSWORD})
    dev = Device(w, "cam1")
    gw, _ = sip_gateway(w, [dev.config()], account_lines(kam, secret_file(w, "paging.pass", "not-the-password")))
    state = wait_for("the account failed", lambda: account_state(gw)["state"] == "failed" and account_state(gw),
                     REGISTER_S)
    check("401" in state["reason"] or "403" in state["reason"], f"reason {state['reason']!r}")
    check("password" in state["reason"], f"reason {state['reason']!r} does not name the password")
    check("not-the-password" not in gw.log(), "the password is in the log")


def case_page_through_registrar(w):
    """baresip registers with kamailio and dials the account's user: the gateway answers, cam1 plays the WAV
    until baresip hangs up, and is idle after."""
    kam = Kamailio(w, {ACCOUNT_USER: ACCOUNT_PASSWORD, CALLER_USER: CALLER_PASSWORD})
    dev = Device(w, "cam1")
    gw, _ = sip_gateway(w, [dev.config()], account_lines(kam, secret_file(w, "paging.pass", ACCOUNT_PASSWORD)))
    wait_registered(gw)
    clip = tone_wav(w, "page.wav")
    phone = Baresip(w, clip, account=f"<sip:{CALLER_USER}@127.0.0.1:{kam.port}>;auth_pass={CALLER_PASSWORD};"
                                     f"outbound=\"sip:127.0.0.1:{kam.port}\";regint=60")
    # Its REGISTER may be done before the control connection is: kamailio's log tells it either way.
    wait_for("baresip registered", lambda: f"registered sip:{CALLER_USER}@" in kam.log(), REGISTER_S)
    page_and_hang_up(gw, phone, kam.uri(ACCOUNT_USER), dev)
    phone.stop()
    played_snr(w, dev, clip)
    check(gw.get_json("/api/sip")["pages"] == [], "a page is still listed after its BYE")


def case_direct(w):
    """A direct call from an allowed address plays on the extension's target."""
    dev = Device(w, "cam1")
    gw, port = sip_gateway(w, [dev.config()], ['allow = ["127.0.0.1"]', "", "[[sip.extension]]", 'user = "yard"',
                                               'target = "cam1"'])
    clip = tone_wav(w, "page.wav")
    phone = Baresip(w, clip)
    page_and_hang_up(gw, phone, f"sip:yard@127.0.0.1:{port}", dev)
    phone.stop()
    played_snr(w, dev, clip)


def invite(user, port, branch, sdp=True, src=("127.0.0.1", 5999), extra=""):
    """An INVITE from src (address, port) as a PBX would send it, to user at the gateway's port."""
    host, src_port = src
    body = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + extra) if sdp else ""
    return (f"INVITE sip:{user}@127.0.0.1:{port} SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP {host}:{src_port};rport;branch=z9hG4bK{branch}\r\n"
            f"Max-Forwards: 70\r\nFrom: <sip:pbx@{host}>;tag=t{branch}\r\nTo: <sip:{user}@127.0.0.1>\r\n"
            f"Call-ID: {branch}@{host}\r\nCSeq: 1 INVITE\r\nContact: <sip:pbx@{host}:{src_port}>\r\n"
            f"Content-Type: application/sdp\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()


def exchange(make, port, src="127.0.0.1", timeout=2.0):
    """Sends make(src_address) (bytes, or a function of (address, port) giving them) from src to the gateway;
    returns the first final answer's status line, or None within timeout (a dropped message has none)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((src, 0))
        s.sendto(make(s.getsockname()) if callable(make) else make, ("127.0.0.1", port))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            s.settimeout(left)
            try:
                data, _ = s.recvfrom(65536)
            except socket.timeout:
                return None
            line = data.split(b"\r\n", 1)[0].decode(errors="replace")
            if not re.match(r"SIP/2\.0 1\d\d", line):
                return line


def case_refused(w):
    """Direct calls: from outside allow 403 (logged), to an unknown user 404, without an offer 488."""
    dev = Device(w, "cam1")
    gw, port = sip_gateway(w, [dev.config()], ['allow = ["127.0.0.1/32"]', "", "[[sip.extension]]", 'user = "yard"',
                                               'target = "cam1"'])
    answer = exchange(lambda src: invite("yard", port, "a1", src=src), port, src="127.0.0.2")
    check(answer is not None and answer.startswith("SIP/2.0 403"), f"a call from 127.0.0.2: {answer}")
    gw.wait_log("from 127.0.0.2 for yard: 403")
    answer = exchange(lambda src: invite("nobody", port, "a2", src=src), port)
    check(answer is not None and answer.startswith("SIP/2.0 404"), f"a call to an unknown user: {answer}")
    answer = exchange(lambda src: invite("yard", port, "a3", sdp=False, src=src), port)
    check(answer is not None and answer.startswith("SIP/2.0 488"), f"a call without an offer: {answer}")
    status = gw.get_json("/api/sip")
    check(status["refused"] == 3 and status["pages"] == [], f"/api/sip after three refusals: {status}")


MALFORMED = [
    # (what, datagram, the answers allowed: a status prefix, or None for dropped)
    ("not SIP at all", b"\x00\x01\x02 hello", (None,)),
    ("a request line alone", b"INVITE sip:yard@127.0.0.1 SIP/2.0\r\n\r\n", (None, "SIP/2.0 400")),
    ("no Via", b"INVITE sip:yard@127.0.0.1 SIP/2.0\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:yard@c>\r\n"
               b"Call-ID: x\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n", (None, "SIP/2.0 400")),
    ("a Content-Length past the body", None, ("SIP/2.0 400",)),
    ("too many headers", None, ("SIP/2.0 400",)),
    ("a body past max_body_bytes", None, ("SIP/2.0 400",)),
    ("an SDP offer of nonsense", None, ("SIP/2.0 488", "SIP/2.0 400")),
]


def case_malformed(w):
    """Malformed SIP is answered 400 or dropped, and the face serves on: a good INVITE after it gets its 404."""
    dev = Device(w, "cam1")
    gw, port = sip_gateway(w, [dev.config()], ['allow = ["127.0.0.1"]', "max_headers = 16", "max_body_bytes = 512",
                                               "", "[[sip.extension]]", 'user = "yard"', 'target = "cam1"'])
    built = {
        "a Content-Length past the body": lambda src: invite("yard", port, "m0", src=src).replace(
            b"Content-Length: ", b"Content-Length: 9"),
        "too many headers": lambda src: invite("yard", port, "m1", src=src).replace(
            b"Max-Forwards: 70\r\n", b"".join(b"X-Pad%d: 1\r\n" % i for i in range(20)) + b"Max-Forwards: 70\r\n"),
        "a body past max_body_bytes": lambda src: invite("yard", port, "m2", src=src, extra="a=x:" + "y" * 600 + "\r\n"),
        "an SDP offer of nonsense": lambda src: invite("yard", port, "m3", src=src).replace(
            b"m=audio 40000 RTP/AVP 0", b"m=audio 4000x RTP/AVP 0"),
    }
    for what, datagram, allowed in MALFORMED:
        answer = exchange(datagram if datagram is not None else built[what], port, timeout=1.0)
        prefix = answer[:11] if answer else None
        check(prefix in allowed, f"{what}: answered {answer!r}, not one of {allowed}")
        note(f"{what}: {answer or 'dropped'}")
    answer = exchange(lambda src: invite("nobody", port, "m9", src=src), port)
    check(answer is not None and answer.startswith("SIP/2.0 404"), f"after the malformed ones: {answer}")
    check(gw.proc.poll() is None, "the gateway exited")
    check(gw.get_json("/api/sip")["malformed"] >= 3, "fewer than three requests counted malformed")


def case_alarm(w):
    """An alarm page interrupts a playing job, which resumes after the page and finishes."""
    dev = Device(w, "cam1")
    gw, port = sip_gateway(w, [dev.config()], ['allow = ["127.0.0.1"]', "", "[[sip.extension]]", 'user = "fire"',
                                               'target = "cam1"', 'priority = "alarm"'])
    long_clip = tone_wav(w, "long.wav", seconds=4)
    job = gw.play_ok("cam1", long_clip)
    gw.wait_device_state("cam1", ("playing",))
    phone = Baresip(w, tone_wav(w, "page.wav"))
    try:
        phone.command("dial", f"sip:fire@127.0.0.1:{port}")
        phone.wait_event(r"CALL_ESTABLISHED", CALL_S)
        gw.wait_device_state("cam1", ("talking",), timeout=CALL_S)
        phone.command("hangup")
        gw.wait_log("ended: bye", timeout=CALL_S)
    finally:
        phone.stop()
    done = gw.wait_job(job, timeout=30)
    check(done["state"] == "done", f"the interrupted job ended {done['state']}")


def case_busy(w):
    """While a normal page plays: another normal page gets 486 (busy = "refuse"); an alarm page ends the first
    (baresip hears its BYE) and plays, until page_idle_s without audio ends it too."""
    dev = Device(w, "cam1")
    gw, port = sip_gateway(w, [dev.config()], ['allow = ["127.0.0.1"]', "page_idle_s = 1", "",
                                               "[[sip.extension]]", 'user = "yard"', 'target = "cam1"', "",
                                               "[[sip.extension]]", 'user = "fire"', 'target = "cam1"',
                                               'priority = "alarm"'])
    phone = Baresip(w, tone_wav(w, "page.wav", seconds=30))
    try:
        phone.command("dial", f"sip:yard@127.0.0.1:{port}")
        phone.wait_event(r"CALL_ESTABLISHED", CALL_S)
        gw.wait_device_state("cam1", ("talking",), timeout=CALL_S)
        answer = exchange(lambda src: invite("yard", port, "b1", src=src), port)
        check(answer is not None and answer.startswith("SIP/2.0 486"), f"a second normal page: {answer}")
        answer = exchange(lambda src: invite("fire", port, "b2", src=src), port, timeout=CALL_S)
        check(answer is not None and answer.startswith("SIP/2.0 200"), f"an alarm page: {answer}")
        phone.wait_event(r"CALL_CLOSED", CALL_S)
        gw.wait_log("via extension yard ended: stopped", timeout=CALL_S)
        gw.wait_log("via extension fire ended: idle", timeout=CALL_S)
    finally:
        phone.stop()
    gw.wait_device_state("cam1", ("idle",), timeout=CALL_S)


def case_queue(w):
    """busy = "queue": a normal page to a talking target rings (180) and is answered once the first page ends."""
    dev = Device(w, "cam1")
    gw, port = sip_gateway(w, [dev.config()], ['allow = ["127.0.0.1"]', 'busy = "queue"', "queue_wait_s = 20",
                                               "page_idle_s = 1", "", "[[sip.extension]]", 'user = "yard"',
                                               'target = "cam1"'])
    phone = Baresip(w, tone_wav(w, "page.wav", seconds=30))
    try:
        phone.command("dial", f"sip:yard@127.0.0.1:{port}")
        phone.wait_event(r"CALL_ESTABLISHED", CALL_S)
        gw.wait_device_state("cam1", ("talking",), timeout=CALL_S)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.settimeout(CALL_S)
            s.sendto(invite("yard", port, "q1", src=s.getsockname()), ("127.0.0.1", port))
            lines = []
            while not lines or not lines[-1].startswith("SIP/2.0 180"):
                lines.append(s.recv(65536).split(b"\r\n", 1)[0].decode())
                check(len(lines) < 5 and not re.match(r"SIP/2\.0 [2-6]", lines[-1]), f"answers {lines}")
            phone.command("hangup")
            final = s.recv(65536).split(b"\r\n", 1)[0].decode()
            check(final.startswith("SIP/2.0 200"), f"the queued page after the first ended: {final}")
        gw.wait_log("via extension yard ended: bye", timeout=CALL_S)
        gw.wait_log("via extension yard ended: idle", timeout=CALL_S)  # the second sends no audio
    finally:
        phone.stop()


def case_stop_during_page(w):
    """SIGTERM while a page plays: the caller gets a BYE and the gateway exits 0, its account's REGISTER with
    Expires: 0 sent on the way out."""
    kam = Kamailio(w, {ACCOUNT_USER: ACCOUNT_PASSWORD})
    dev = Device(w, "cam1")
    gw, port = sip_gateway(w, [dev.config()], ['allow = ["127.0.0.1"]', "", "[[sip.extension]]", 'user = "yard"',
                                               'target = "cam1"']
                           + account_lines(kam, secret_file(w, "paging.pass", ACCOUNT_PASSWORD)))
    wait_registered(gw)
    phone = Baresip(w, tone_wav(w, "page.wav", seconds=30))
    try:
        phone.command("dial", f"sip:yard@127.0.0.1:{port}")
        phone.wait_event(r"CALL_ESTABLISHED", CALL_S)
        gw.wait_device_state("cam1", ("talking",), timeout=CALL_S)
        rc, took = gw.stop(timeout=10)
        check(rc == 0, f"the gateway exited {rc} on SIGTERM during a page: {gw.log()[-1500:]}")
        note(f"stopped in {took:.2f} s during a page")
        phone.wait_event(r"CALL_CLOSED", CALL_S)
    finally:
        phone.stop()
    check(re.search(rf"REGISTER sip:{ACCOUNT_USER}@\S+ expires \S+ <[^>]*>;expires=0", kam.log()),
          "no REGISTER with expires=0 reached kamailio")


def case_beside_paging(w):
    """[sip] beside a multicast paging zone: the two share libre's one loop; a direct page plays and /api/paging
    shows the zone, and the gateway stops cleanly."""
    dev = Device(w, "cam1")
    gw, port = sip_gateway(w, [dev.config()], ['allow = ["127.0.0.1"]', "", "[[sip.extension]]", 'user = "yard"',
                                               'target = "cam1"', "", "[[paging.zone]]", 'name = "hall"',
                                               'address = "239.1.1.1:5004"', 'interface = "127.0.0.1"',
                                               'target = "cam1"'])
    check([z["name"] for z in gw.get_json("/api/paging")["zones"]] == ["hall"], "the zone is not in /api/paging")
    phone = Baresip(w, tone_wav(w, "page.wav"))
    try:
        page_and_hang_up(gw, phone, f"sip:yard@127.0.0.1:{port}", dev)
    finally:
        phone.stop()
    rc, _ = gw.stop(timeout=10)
    check(rc == 0, f"the gateway exited {rc}")


def case_chime(w):
    """A page of an extension with chime = true: the chime plays as a job of its own, then the page as a talk."""
    dev = Device(w, "cam1")
    chime = tone_wav(w, "chime.wav", seconds=0.5)
    gw, port = sip_gateway(w, [dev.config()], ['allow = ["127.0.0.1"]', "", "[[sip.extension]]", 'user = "yard"',
                                               'target = "cam1"', "chime = true"], chime_file=chime)
    phone = Baresip(w, tone_wav(w, "page.wav"))
    try:
        page_and_hang_up(gw, phone, f"sip:yard@127.0.0.1:{port}", dev)
    finally:
        phone.stop()
    dev.wait_connections(2, timeout=CALL_S)
    counts = dev.connection_frame_counts()
    chime_frames = frames_for_samples(len(wav_samples(chime))) + 1  # the chime to whole frames, then 2 ms of silence
    check(counts[0] == chime_frames and counts[1] > 25, f"frames per connection {counts}: the chime's "
          f"{chime_frames} first, then the page's")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    netns.enter()
    sys.exit(run_cases(CASES, sys.argv))
