#!/usr/bin/env python3
"""The gateway's documented examples as a reader runs them, one case per call:

    readme_test.py TOOL_DIR GATEWAY_BIN WORK_DIR CASE

scripts/serve starts the stand-ins and the gateway from this build folder (the
one holding TOOL_DIR); each case pastes the two lines it prints (cd, GW=) and
runs, in the folder it names, every `sh` block of gateway/README.md's "First
play, say and talk" and then of docs/api.md's "Endpoints" (case examples), or
docs/api.md's Python talk example with a 5 s clip (case talk_example).
Everything is on 127.0.0.1; every wait is bounded.
"""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import Fail, Skip, check, read_line, run_cases  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = os.path.join(ROOT, "gateway", "README.md")
API = os.path.join(ROOT, "docs", "api.md")
FIRST_STEPS = (README, "First play, say and talk")
ENDPOINTS = (API, "Endpoints")
SERVE_START_S = 30
BLOCK_S = 60
SERVE_LIFE_S = 200  # scripts/serve stops by itself after this, should the case die


def note(msg):
    print(msg, flush=True)


def section_blocks(where, language):
    """The fenced blocks of that language in a document's "## TITLE" section, its subsections included."""
    path, title = where
    name = os.path.relpath(path, ROOT)
    with open(path) as f:
        text = f.read()
    start = re.compile(r"^## " + re.escape(title) + r"\n", re.M).search(text)
    check(start, f"{name} has no section '## {title}'")
    end = re.compile(r"^## ", re.M).search(text, start.end())
    section = text[start.end():end.start() if end else len(text)]
    return [m.group(1) for m in re.finditer(r"^```" + language + r"\n(.*?)^```$", section, re.M | re.S)]


class Serve:
    """scripts/serve on a free port, its folder in the case's folder; the two lines it says to paste."""

    def __init__(self, w):
        self.w = w
        self.log = open(w.path("serve.err"), "w")
        build = os.path.dirname(w.tools)
        self.proc = subprocess.Popen(
            [os.path.join(ROOT, "scripts", "serve"), "--build", build, "--port", "0", "--folder", w.path("serve"),
             "--seconds", str(SERVE_LIFE_S)],
            stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)
        self.folder = self.gw = None
        rest = b""
        deadline = time.monotonic() + SERVE_START_S
        while self.gw is None:
            left = deadline - time.monotonic()
            check(left > 0, "scripts/serve printed no GW= line in time")
            if b"\n" in rest:
                line, _, rest = rest.partition(b"\n")
                line = line.decode()
            else:
                line, rest = read_line(self.proc.stdout, left, "scripts/serve")
            self.log.write(line + "\n")
            cd = re.fullmatch(r"\s*cd (.+)", line)
            if cd:
                self.folder = shlex.split(cd.group(1))[0]
            gw = re.fullmatch(r"\s*GW=(http://127\.0\.0\.1:\d+)", line)
            if gw:
                self.gw = gw.group(1)
        check(self.folder and os.path.isdir(self.folder), f"scripts/serve named no folder to cd to ({self.folder})")
        self.log.flush()

    def env(self):
        return dict(os.environ, GW=self.gw)

    def devices(self):
        with open(os.path.join(self.folder, "token.txt")) as f:
            token = f.readline().strip()
        request = urllib.request.Request(f"{self.gw}/api/devices", headers={"Authorization": f"Bearer {token}"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return {d["name"]: d for d in json.load(answer)["devices"]}

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)  # as Ctrl-C: it stops its children in order
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)
        self.log.close()


def with_serve(body):
    def case(w):
        if not shutil.which("curl"):
            raise Skip("curl is not installed")
        serve = Serve(w)
        try:
            body(w, serve)
        finally:
            serve.stop()
    return case


def run_block(serve, argv, what, timeout=BLOCK_S):
    started = time.monotonic()
    try:
        p = subprocess.run(argv, cwd=serve.folder, env=serve.env(), capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Fail(f"{what} still running after {timeout} s")
    took = time.monotonic() - started
    out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    check(p.returncode == 0, f"{what} exited {p.returncode}:\nstdout: {out[-1500:]}\nstderr: {err[-1500:]}")
    return out, took


def examples(w, serve):
    """Every sh block of the README's first steps and then of the API's Endpoints, in order, each succeeding
    (curl --fail-with-body)."""
    first, endpoints = section_blocks(FIRST_STEPS, "sh"), section_blocks(ENDPOINTS, "sh")
    check(len(first) >= 4, f"only {len(first)} sh blocks found under the README's first play, say and talk")
    check(len(endpoints) >= 8, f"only {len(endpoints)} sh blocks found under the API's Endpoints")
    for i, block in enumerate(first + endpoints, 1):
        first = block.strip().splitlines()[0]
        _, took = run_block(serve, ["bash", "-e", "-o", "pipefail", "-c", block], f"block {i} ({first})")
        note(f"block {i} passed in {took:.1f} s: {first}")


def talk_example(w, serve):
    """The Python talk example with a 5 s clip: it reads its acks, ends with 1000, and cam1 got all 5 s."""
    talks = [b for b in section_blocks(ENDPOINTS, "python") if "/talk" in b]
    check(len(talks) == 1, f"{len(talks)} Python talk examples under the API's Endpoints, expected 1")
    raw = subprocess.run([os.path.join(w.tools, "vexan-synth"), "--raw", "--ms", "5000", "--seed", "5", "-"],
                         capture_output=True, timeout=30, check=True).stdout
    with open(os.path.join(serve.folder, "speech.raw"), "wb") as f:
        f.write(raw)
    before = serve.devices()["cam1"]["seconds_sent"]
    out, took = run_block(serve, [sys.executable, "-c", talks[0]], "the Python talk example", timeout=30)
    lines = out.strip().splitlines()
    note(f"the example took {took:.1f} s and printed: {lines}")
    check(lines and json.loads(lines[0]).get("type") == "talking", f"its first line is not the talking message")
    check(lines[-1] == "closed with 1000", f"its last line is {lines[-1]!r}, expected 'closed with 1000'")
    check(not any('"error"' in line for line in lines), "a device failed during the talk")
    check(took >= 5.0, f"a 5 s talk at the pace of speech ended after {took:.1f} s")
    sent = serve.devices()["cam1"]["seconds_sent"] - before
    check(abs(sent - 5.0) < 0.2, f"cam1 was sent {sent:.2f} s of the 5 s talk")


CASES = {"examples": with_serve(examples), "talk_example": with_serve(talk_example)}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
