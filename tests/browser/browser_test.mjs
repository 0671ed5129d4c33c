// The gateway's page in headless Chromium, against vexan-device stand-ins and
// vexan-gateway on 127.0.0.1. One case per run:
//   node browser_test.mjs --case NAME --gateway BIN --tools DIR --work DIR [--shots DIR]
// Exit 0 passed, 1 failed, 77 skipped (Chromium, the npm packages or sox missing).
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const SKIP = 77;
const CASE_LIMIT_MS = 120000;   // the whole case, browser and processes included
const START_LIMIT_MS = 15000;   // a program printing its address
const PROCESS_LIMIT_S = 180;    // `timeout` around every program, should this driver die
const TONE_HZ = 440;
const TALK_MS = 3000;
// A talk's start (microphone, ticket, socket, the device's login): under a second
// here; 20 s for a loaded two-core machine with every process traced.
const TALK_START_MS = 20000;

const { values: opt } = parseArgs({
  options: {
    case: { type: 'string' },
    gateway: { type: 'string' },
    tools: { type: 'string' },
    work: { type: 'string' },
    shots: { type: 'string' },
  },
});

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

class Failure extends Error {}

function fail(message) {
  throw new Failure(message);
}

function check(condition, message) {
  if (!condition) fail(message);
}

function note(text) {
  console.log(`[${opt.case}] ${text}`);
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (_) {
      // not here
    }
  }
  return null;
}

function findChromium() {
  const set = process.env.VSA_CHROMIUM;
  if (set) return fs.existsSync(set) ? set : skip(`VSA_CHROMIUM names ${set}, which does not exist`);
  return onPath('chromium') || onPath('chromium-browser') || skip('chromium is not installed (or set VSA_CHROMIUM)');
}

// ---- programs --------------------------------------------------------------

const W = opt.work;
const processes = [];

// Runs a program under `timeout`, its output in WORK/LABEL.out and .err; resolves
// with the first line of its standard output once that matches `ready`.
async function startProgram(label, argv, ready) {
  const out = fs.openSync(path.join(W, `${label}.out`), 'w');
  const err = fs.openSync(path.join(W, `${label}.err`), 'w');
  const child = spawn('timeout', ['-k', '5', String(PROCESS_LIMIT_S), ...argv], { stdio: ['ignore', 'pipe', err] });
  const proc = { label, child, exited: false, code: null, lines: [] };
  processes.push(proc);
  let buffered = '';
  child.stdout.on('data', (chunk) => {
    fs.writeSync(out, chunk);
    buffered += chunk.toString();
    const parts = buffered.split('\n');
    buffered = parts.pop();
    proc.lines.push(...parts);
  });
  child.on('exit', (code, signal) => {
    proc.exited = true;
    proc.code = code ?? signal;
  });
  const deadline = Date.now() + START_LIMIT_MS;
  while (Date.now() < deadline) {
    if (proc.lines.length) {
      const match = ready.exec(proc.lines[0]);
      check(match, `${label} printed "${proc.lines[0]}" first, expected ${ready}`);
      return { proc, match };
    }
    check(!proc.exited, `${label} exited (${proc.code}) before it was ready: ${tail(path.join(W, `${label}.err`))}`);
    await sleep(20);
  }
  fail(`${label} did not print its address within ${START_LIMIT_MS} ms`);
}

async function stopProgram(proc) {
  if (proc.exited) return;
  proc.child.kill('SIGTERM');
  const deadline = Date.now() + 8000;
  while (!proc.exited && Date.now() < deadline) await sleep(20);
  if (!proc.exited) proc.child.kill('SIGKILL');
}

function tail(file, lines = 15) {
  try {
    return fs.readFileSync(file, 'utf8').trimEnd().split('\n').slice(-lines).join('\n');
  } catch (_) {
    return '(nothing)';
  }
}

function run(argv, what) {
  const result = spawnSync('timeout', ['60', ...argv], { encoding: 'buffer', maxBuffer: 256 << 20 });
  check(result.status === 0, `${what} failed (${result.status}): ${result.stderr.toString().trim()}`);
  return result.stdout;
}

// A free loopback port with nothing listening on it: a device that is down.
async function closedPort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

const PASSWORD = 'browser-test-device-secret';
const TOKEN = 'browser-test-token-0123456789abcdef';

async function startDevice(name) {
  const wav = path.join(W, `${name}.wav`);
  const frames = path.join(W, `${name}.frames`);
  const { proc, match } = await startProgram(name, [
    path.join(opt.tools, 'vexan-device'), '--user', 'admin', '--password-file', path.join(W, 'device.pass'),
    '--port', '0', '--output', wav, '--frames-out', frames,
  ], /^127\.0\.0\.1:(\d+)$/);
  return { name, port: Number(match[1]), wav, frames, proc };
}

// The stand-ins cam1, cam2 (group "yard"), cam3 (groups "porch"), and "gone",
// whose port has nothing behind it. With probe, idle devices are probed every second.
async function startSetup({ tls = false, probe = false, extra = [] } = {}) {
  fs.writeFileSync(path.join(W, 'device.pass'), `${PASSWORD}\n`, { mode: 0o600 });
  fs.writeFileSync(path.join(W, 'token.txt'), `${TOKEN}\n`, { mode: 0o600 });
  const devices = {};
  for (const name of ['cam1', 'cam2', 'cam3']) devices[name] = await startDevice(name);
  const groups = { cam1: ['yard', 'all'], cam2: ['yard', 'all'], cam3: ['all'] };
  const lines = ['[gateway]', 'listen = "127.0.0.1:0"', 'token_file = "token.txt"', 'timeout_ms = 3000', 'lead_ms = 200',
    `probe_interval_s = ${probe ? 1 : 0}`];
  if (tls) {
    run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(W, 'key.pem'), '-out', path.join(W, 'cert.pem')],
    'openssl req -x509');
    lines.push('tls_cert = "cert.pem"', 'tls_key = "key.pem"');
  }
  const entry = (name, port, groupList) => ['', '[[device]]', `name = "${name}"`, 'host = "127.0.0.1"', `port = ${port}`,
    'user = "admin"', 'password_file = "device.pass"', `groups = [${groupList.map((g) => `"${g}"`).join(', ')}]`];
  for (const [name, device] of Object.entries(devices)) lines.push(...entry(name, device.port, groups[name]));
  lines.push(...entry('gone', await closedPort(), []));
  lines.push(...extra);
  fs.writeFileSync(path.join(W, 'gateway.toml'), `${lines.join('\n')}\n`);
  const { proc, match } = await startProgram('gateway', [opt.gateway, '--config', path.join(W, 'gateway.toml')],
    /^listening on (https?):\/\/(127\.0\.0\.1:\d+)$/);
  const scheme = match[1];
  check(scheme === (tls ? 'https' : 'http'), `the gateway listens on ${scheme}, expected ${tls ? 'https' : 'http'}`);
  return { devices, gateway: proc, base: `${scheme}://${match[2]}` };
}

// ---- audio ---------------------------------------------------------------

function readPcm(wav) {
  if (!fs.existsSync(wav)) return new Int16Array(0);
  const raw = run(['sox', '-V1', wav, '-t', 'raw', '-e', 'signed-integer', '-b', '16', '-c', '1', '-r', '8000',
    '-L', '-'], `sox reading ${wav}`);
  return new Int16Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 2));
}

// The strongest frequency between 50 and 3000 Hz: a Hann-windowed DFT scan in
// 1 Hz steps over up to 2 s from the middle of the audio, refined to 0.1 Hz.
function dominantHz(pcm, rate = 8000) {
  const length = Math.min(pcm.length, 2 * rate);
  const start = Math.floor((pcm.length - length) / 2);
  const x = new Float64Array(length);
  for (let i = 0; i < length; i++) x[i] = pcm[start + i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (length - 1)));
  const power = (hz) => {
    const w = (2 * Math.PI * hz) / rate;
    const c = 2 * Math.cos(w);
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < length; i++) {
      const s0 = x[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  };
  let best = 50;
  let bestPower = -1;
  for (let hz = 50; hz <= 3000; hz += 1) {
    const p = power(hz);
    if (p > bestPower) [best, bestPower] = [hz, p];
  }
  for (let hz = best - 1; hz <= best + 1; hz += 0.1) {
    const p = power(hz);
    if (p > bestPower) [best, bestPower] = [hz, p];
  }
  return best;
}

function rms(pcm) {
  let sum = 0;
  for (const v of pcm) sum += v * v;
  return pcm.length ? Math.sqrt(sum / pcm.length) : 0;
}

// What a device heard in a talk: the audio the page sent (sentSeconds, from
// its socket's frames), at the tone's frequency. How much the page sends of a
// hold depends on how soon the microphone starts, which a loaded machine
// delays by a second or more; what it sends must all arrive.
function checkTalkAudio(device, heldMs, sentSeconds, silenceSeconds = 0) {
  const pcm = readPcm(device.wav);
  const seconds = pcm.length / 8000;
  const hz = pcm.length ? dominantHz(pcm) : 0;
  const level = rms(pcm);
  note(`${device.name} received ${seconds.toFixed(3)} s (held ${(heldMs / 1000).toFixed(3)} s, the page sent ` +
    `${sentSeconds.toFixed(3)} s), dominant ${hz.toFixed(1)} Hz, rms ${level.toFixed(0)}`);
  check(sentSeconds >= 1 && sentSeconds <= heldMs / 1000 + 0.5,
    `the page sent ${sentSeconds.toFixed(3)} s of audio for a hold of ${(heldMs / 1000).toFixed(3)} s`);
  // A frame (40 ms) either way, and the resampler's delay, of what was sent; plus the silence frames the
  // gateway sends while a starved page sends nothing, which keep the device's connection fed.
  check(seconds >= sentSeconds - 0.1 && seconds <= sentSeconds + silenceSeconds + 0.1,
    `${device.name} received ${seconds.toFixed(3)} s of audio of the ${sentSeconds.toFixed(3)} s the page sent ` +
    `(and ${silenceSeconds.toFixed(3)} s of silence frames)`);
  check(level > 300, `${device.name} received near silence (rms ${level.toFixed(0)})`);
  // 4 %: a browser starved of CPU drops a few pieces of its microphone's audio, which moves the peak of the
  // spectrum by up to 3 % (seen on two loaded cores); a wrong rate anywhere moves it by 8 % or more.
  check(Math.abs(hz - TONE_HZ) <= 0.04 * TONE_HZ, `${device.name} heard ${hz.toFixed(1)} Hz, expected ${TONE_HZ} Hz within 4 %`);
}

// The talk sockets a page opens, and the seconds of audio it sends on them
// (16-bit mono pieces at 8000 Hz, or at the rate a {"rate": N} message names),
// counted in the page as each piece is handed to its socket. (DevTools' frame
// events miss pieces sent in a burst, as those held while a socket opens are.)
async function watchTalkSockets(page) {
  const cdp = await page.target().createCDPSession();
  await cdp.send('Network.enable');
  const urls = [];
  cdp.on('Network.webSocketCreated', (event) => urls.push(event.url));
  await page.evaluate(() => {
    window.talkSeconds = 0;
    const rates = new WeakMap();
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function countedSend(data) {
      if (typeof data === 'string') {
        const rate = (/"rate":\s*(\d+)/.exec(data) || [])[1];
        if (rate) rates.set(this, Number(rate));
      } else {
        window.talkSeconds += data.byteLength / 2 / (rates.get(this) || 8000);
      }
      return send.call(this, data);
    };
  });
  return { urls, sentSeconds: () => page.evaluate(() => window.talkSeconds) };
}

// ---- a private network namespace ---------------------------------------------

// A paging zone joins a multicast group, which is kept off the machine's
// interfaces: the case runs again inside `unshare --net` (as
// tests/support/netns.py does for the Python cases), with lo up, multicast on
// and 239.0.0.0/8 routed through it. Returns only inside.
function enterNetns() {
  if (process.env.VSA_NETNS === '1') {
    for (const argv of [['link', 'set', 'lo', 'up'], ['link', 'set', 'lo', 'multicast', 'on'],
      ['route', 'add', '239.0.0.0/8', 'dev', 'lo']]) {
      const done = spawnSync('ip', argv, { encoding: 'utf8', timeout: 10000 });
      if (done.status !== 0) {
        console.error(`FAIL [${opt.case}]: ip ${argv.join(' ')} failed: ${(done.stderr || '').trim()}`);
        process.exit(1);
      }
    }
    return;
  }
  if (!onPath('unshare') || !onPath('ip')) skip('unshare or ip (util-linux, iproute2) not found');
  const unshare = ['--net', ...(process.getuid() === 0 ? [] : ['--map-root-user'])];
  const probe = spawnSync('unshare', [...unshare, 'true'], { encoding: 'utf8', timeout: 10000 });
  if (probe.status !== 0) skip(`cannot make a network namespace: ${(probe.stderr || '').trim()}`);
  const inside = spawnSync('unshare', [...unshare, '--', process.execPath, ...process.argv.slice(1)],
    { stdio: 'inherit', env: { ...process.env, VSA_NETNS: '1' }, timeout: (CASE_LIMIT_MS + 30000) });
  process.exit(inside.status ?? 1);
}

// ---- the browser -------------------------------------------------------------

let browser = null;
const pageProblems = [];

// Chromium's background services, off, so that it fetches nothing but the
// gateway's page. (Its resolver still connects a UDP socket to a public IPv6
// address before each lookup to see whether IPv6 is routed; no switch stops
// that, and nothing is sent on it.)
const QUIET_ARGS = ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-pings',
  '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--disable-default-apps',
  '--disable-component-extensions-with-background-pages', '--disable-breakpad', '--metrics-recording-only',
  '--disable-features=AutofillServerCommunication,OptimizationHints,OptimizationHintsFetching,'
    + 'OptimizationGuideModelDownloading,OptimizationTargetPrediction,MediaRouter,DialMediaRouteProvider,Translate'];

// hostRules: names the case maps itself; every other name fails to resolve,
// without a DNS query.
async function launch(puppeteer, { args: extraArgs = [], hostRules = [] } = {}) {
  const tone = path.join(W, 'tone.wav');
  run(['sox', '-D', '-n', '-r', '48000', '-c', '1', '-b', '16', tone, 'synth', '10', 'sine', String(TONE_HZ), 'gain', '-6'],
    'sox making the test tone');
  const resolve = [...hostRules, 'MAP * ~NOTFOUND', 'EXCLUDE 127.0.0.1'].join(', ');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', ...QUIET_ARGS,
    `--host-resolver-rules=${resolve}`, `--user-data-dir=${path.join(W, 'profile')}`,
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${tone}`,
    // Phones draw scrollbars over the page; without this a 390-wide viewport lays out at 375.
    '--hide-scrollbars', '--autoplay-policy=no-user-gesture-required', ...extraArgs];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({
    executablePath: findChromium(), ignoreDefaultArgs: true, args, pipe: true, protocolTimeout: 30000,
    defaultViewport: { width: 1280, height: 860 },
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  page.on('pageerror', (error) => pageProblems.push(`uncaught: ${error.message}`));
  page.on('console', (message) => {
    const text = message.text();
    if (/Content Security Policy|Uncaught/i.test(text)) pageProblems.push(`console: ${text}`);
  });
  return page;
}

const byName = (name) => `::-p-aria(${name})`;

// A file input by its accessible name, as Chromium computes it (the aria
// selector does not reach file inputs, whose button lives in a shadow tree).
async function fileInputNamed(page, name) {
  for (const input of await page.$$('input[type="file"]')) {
    const node = await page.accessibility.snapshot({ root: input, interestingOnly: false });
    if (node && node.name === name) return input;
  }
  return null;
}

async function control(page, name) {
  return (await page.$(byName(name))) || fileInputNamed(page, name);
}

async function rowTexts(page) {
  return page.$$eval('#rows .row', (rows) => rows.map((row) => ({
    kind: row.dataset.kind,
    name: row.querySelector('.title').textContent,
    state: row.querySelector('.state').textContent,
    members: row.querySelector('.members').textContent,
    stats: row.querySelector('.stats').textContent,
    error: row.querySelector('.error').hidden ? '' : row.querySelector('.error').textContent,
    message: row.querySelector('.message').textContent,
  })));
}

async function rowState(page, kind, name) {
  return page.$eval(`#rows .row[data-kind="${kind}"][data-name="${name}"] .state`, (e) => e.textContent);
}

async function waitRowState(page, kind, name, state, ms = TALK_START_MS) {
  await page.waitForFunction((k, n, s) => {
    const e = document.querySelector(`#rows .row[data-kind="${k}"][data-name="${n}"] .state`);
    return e && e.textContent === s;
  }, { timeout: ms, polling: 100 }, kind, name, state).catch(async () => {
    fail(`the ${kind} row ${name} did not show "${state}" within ${ms} ms: ${JSON.stringify(await rowTexts(page))}`);
  });
}

async function openPage(page, base, token = TOKEN) {
  await page.goto(`${base}/#token=${encodeURIComponent(token)}`, { waitUntil: 'load' });
}

async function waitRows(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#rows .row').length === n, { polling: 100 }, count)
    .catch(async () => fail(`the page did not list ${count} rows: ${JSON.stringify(await rowTexts(page))}`));
}

// A mouse, as Blink's settings name it: pointer fine (4), hover (2).
const MOUSE = '--blink-settings=primaryPointerType=4,availablePointerTypes=4,primaryHoverType=2,availableHoverTypes=2';

const ROWS = 6;  // cam1, cam2, cam3, gone; yard, all
// A phone's size; not its touch emulation, which would reload the page mid-talk.
const PHONE = { width: 390, height: 844 };

// The stand-ins, the gateway and a browser on the page with its rows listed.
async function listed(puppeteer, { tls = false, probe = false, args = [], hostRules = [], host = null } = {}) {
  const setup = await startSetup({ tls, probe });
  const page = await launch(puppeteer, { args, hostRules });
  await openPage(page, host ? setup.base.replace('127.0.0.1', host) : setup.base);
  await waitRows(page, ROWS);
  return { setup, page };
}

async function apiCall(base, method, route, body) {
  const response = await fetch(`${base}${route}`, { method, body, headers: { Authorization: `Bearer ${TOKEN}` } });
  const text = await response.text();
  check(response.ok, `${method} ${route} answered ${response.status}: ${text}`);
  return JSON.parse(text);
}

// Holds "Talk to NAME" with the pointer for TALK_MS, watching the row; returns the time held.
// A loaded machine can take seconds to start the microphone: the hold then goes on
// until the row has shown "talking" and the level moved, for at most TALK_START_MS.
async function holdTalk(page, kind, name) {
  const button = await page.$(byName(`Talk to ${name}`));
  check(button, `no button named "Talk to ${name}"`);
  await button.scrollIntoView();
  const box = await button.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const started = Date.now();
  await page.mouse.down();
  let sawTalking = false;
  let lostTalking = '';
  let sawLevel = false;
  const holding = () => {
    const ms = Date.now() - started;
    return ms < TALK_MS || ((!sawTalking || !sawLevel) && ms < TALK_START_MS);
  };
  while (holding()) {
    const state = await rowState(page, kind, name);
    if (state === 'talking') sawTalking = true;
    else if (sawTalking && !lostTalking) lostTalking = `${state} after ${Date.now() - started} ms`;
    const level = await page.$eval(`#rows .row[data-kind="${kind}"][data-name="${name}"] .level`,
      (m) => (m.hidden ? -1 : m.value));
    if (level > 0) sawLevel = true;
    const left = TALK_MS - (Date.now() - started);
    await sleep(left > 0 ? Math.min(100, left) : 100);
  }
  await page.mouse.up();
  const held = Date.now() - started;
  check(sawTalking, `the ${kind} row ${name} never showed "talking" during the talk: ${JSON.stringify(await rowTexts(page))}`);
  check(!lostTalking, `the ${kind} row ${name} showed "talking", then ${lostTalking}, before the release`);
  check(sawLevel, `the microphone level meter of ${name} never moved during the talk`);
  const pressed = await button.evaluate((b) => b.getAttribute('aria-pressed'));
  check(pressed === 'false', `"Talk to ${name}" is still pressed after the release`);
  return held;
}

async function latencyShown(page) {
  const ms = await page.$eval('#latency', (o) => o.dataset.lastMs);
  check(ms !== undefined, `no talk latency shown: "${await page.$eval('#latency', (o) => o.textContent)}"`);
  note(`latency shown: ${await page.$eval('#latency', (o) => o.textContent)}`);
  return Number(ms);
}

// A device's row once it shows the gateway's own figure of seconds sent (the
// page polls once a second; 10 s is for a loaded machine).
async function rowCaughtUp(page, base, name) {
  const { devices } = await apiCall(base, 'GET', '/api/devices');
  const want = `${Number(devices.find((d) => d.name === name).seconds_sent || 0).toFixed(1)} s sent`;
  await page.waitForFunction((n, w) => {
    const e = document.querySelector(`#rows .row[data-kind="device"][data-name="${n}"] .stats`);
    return e && e.textContent.includes(w);
  }, { timeout: 10000, polling: 100 }, name, want).catch(async () => {
    fail(`the row ${name} did not show "${want}" within 10 s: ${JSON.stringify(await rowTexts(page))}`);
  });
  return (await rowTexts(page)).find((r) => r.kind === 'device' && r.name === name);
}

// The seconds of silence frames the gateway sent a device (to keep a quiet talk's connection fed).
// Asked from the page, so that it works over the TLS case's self-signed certificate too.
async function silenceSent(page, name) {
  const frames = await page.evaluate(async (n, token) => {
    const response = await fetch('/api/devices', { headers: { Authorization: `Bearer ${token}` } });
    const { devices } = await response.json();
    return devices.find((d) => d.name === n).silence_frames_sent || 0;
  }, name, TOKEN);
  return Number(frames) * 321 / 8000;
}

async function stopDevices(devices) {
  for (const device of devices) await stopProgram(device.proc);
}

const rowSelector = (kind, name) => `#rows .row[data-kind="${kind}"][data-name="${name}"]`;

async function stopEnabled(page, name) {
  const button = await page.$(byName(`Stop ${name}`));
  check(button, `no button named "Stop ${name}"`);
  return button.evaluate((b) => !b.disabled);
}

async function waitStopEnabled(page, name, enabled) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    if (await stopEnabled(page, name) === enabled) return;
    await sleep(100);
  }
  fail(`"Stop ${name}" stays ${enabled ? 'disabled' : 'enabled'}: ${JSON.stringify(await rowTexts(page))}`);
}

// Holds the page's polls of /api/devices from hold() until release(), so that
// what it learns from them it learns after: a job that runs whole in between
// falls between two polls, however slow the machine.
async function holdDevicePolls(page) {
  let held = null;
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (held && new URL(request.url()).pathname === '/api/devices') held.push(request);
    else request.continue();
  });
  return {
    // Returns once a poll is held: the page polls one at a time, so none is on its way.
    // The page polls a second after the last answer; 10 s is a wide margin over that.
    async hold() {
      held = [];
      const deadline = Date.now() + 10000;
      while (!held.length) {
        check(Date.now() < deadline, 'the page did not poll /api/devices within 10 s');
        await sleep(50);
      }
    },
    async release() {
      const requests = held;
      held = null;
      for (const request of requests) await request.continue();
    },
  };
}

// Waits for a group row's stats to match pattern. 10 s: a poll a second, the
// job's own fetch and a 1 s clip after a login (timeout_ms 3 s) need at most
// about 5 s; the rest is margin for a loaded machine.
async function waitGroupStats(page, group, pattern, what) {
  await page.waitForFunction((sel, source) => new RegExp(source).test(document.querySelector(sel).textContent),
    { polling: 100, timeout: 10000 }, `${rowSelector('group', group)} .stats`, pattern.source)
    .catch(async () => fail(`group ${group}'s row does not show ${what} within 10 s: ${JSON.stringify(await rowTexts(page))}`));
}

const shown = (page, selector) => page.$eval(selector, (e) => !e.hidden && getComputedStyle(e).display !== 'none'
  && e.getClientRects().length > 0);

async function shotTo(page, name, options = {}) {
  if (!opt.shots) return;
  fs.mkdirSync(opt.shots, { recursive: true });
  const file = path.join(opt.shots, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true, ...options });
  note(`wrote ${file}`);
}

// ---- the cases ---------------------------------------------------------------

const cases = {
  // Token from the URL, every device and group listed with its state, live
  // updates (a play, an unreachable device's error), and the token kept for a reload.
  async load(puppeteer) {
    const { setup, page } = await listed(puppeteer);
    const rows = await rowTexts(page);
    const expected = [['device', 'cam1'], ['device', 'cam2'], ['device', 'cam3'], ['device', 'gone'],
      ['group', 'yard'], ['group', 'all']];
    for (const [kind, name] of expected) {
      const row = rows.find((r) => r.kind === kind && r.name === name);
      check(row, `no ${kind} row for ${name}: ${JSON.stringify(rows)}`);
      check(row.state === 'idle', `the ${kind} row ${name} shows "${row.state}", expected idle`);
      for (const label of [`Talk to ${name}`, `Play a file on ${name}`, `Stop ${name}`]) {
        check(await control(page, label), `no control named "${label}"`);
      }
    }
    const yard = rows.find((r) => r.kind === 'group' && r.name === 'yard');
    check(/cam1, cam2/.test(yard.members), `the group row yard lists "${yard.members}", expected cam1, cam2`);
    check(await page.evaluate(() => location.hash === ''), 'the token stays in the address bar');
    check(await page.evaluate(() => sessionStorage.getItem('vexan.token')) === TOKEN, 'the token is not kept in sessionStorage');
    check(await page.$eval('#token', (i) => i.value) === TOKEN, 'the Token field does not hold the token');
    // The rows come from a poll that asked /api/sip and /api/paging too: without either there is no section.
    check(await page.$eval('#phone', (e) => e.hidden), 'the "Phone paging" section shows on a gateway without SIP or paging');

    // Live: a play through the API shows on cam2's row, and the down device's error in words.
    const clip = path.join(W, 'clip.wav');
    run(['sox', '-D', '-n', '-r', '8000', '-c', '1', '-b', '16', clip, 'synth', '2', 'sine', '600'], 'sox making a clip');
    await apiCall(setup.base, 'POST', '/api/devices/cam2/play', fs.readFileSync(clip));
    await waitRowState(page, 'device', 'cam2', 'playing');
    await apiCall(setup.base, 'POST', '/api/devices/gone/play', fs.readFileSync(clip));
    await waitRowState(page, 'device', 'gone', 'error');
    const gone = (await rowTexts(page)).find((r) => r.name === 'gone');
    // Its port is closed: the reason in words beside the library's code.
    check(/^refused the connection \(SA_ERR_CONNECT_FAILED, -206\) at /.test(gone.error),
      `the down device's row says "${gone.error}", expected "refused the connection (SA_ERR_CONNECT_FAILED, -206) at ..."`);
    const all = (await rowTexts(page)).find((r) => r.kind === 'group' && r.name === 'all');
    note(`group all while cam2 plays: ${all.state}${all.members}`);
    await waitRowState(page, 'device', 'cam2', 'idle');
    const cam2 = (await rowTexts(page)).find((r) => r.name === 'cam2');
    const sent = Number((/([\d.]+) s sent/.exec(cam2.stats) || [])[1]);
    check(sent >= 1.5, `cam2's row says "${cam2.stats}" after a 2 s play`);

    // A reload without the hash keeps the token of this tab.
    await page.goto(`${setup.base}/`, { waitUntil: 'load' });
    await waitRows(page, ROWS);
    note('listed 4 devices and 2 groups; live play and error shown; the token survived a reload');
  },

  // A wrong token: the refusal, nothing listed, then the right token typed in works.
  async wrong_token(puppeteer) {
    const setup = await startSetup();
    const page = await launch(puppeteer);
    await openPage(page, setup.base, 'not-the-token');
    await page.waitForFunction(() => {
      const e = document.querySelector('#token-error');
      return e && !e.hidden && e.textContent === 'The token was refused';
    }, { polling: 100 }).catch(() => fail('the page did not say "The token was refused"'));
    await sleep(1500);  // a poll or two later, still nothing
    check((await rowTexts(page)).length === 0, 'rows are listed with a refused token');
    const field = await page.$(byName('Token'));
    check(field, 'no field named "Token"');
    await field.click({ clickCount: 3 });
    await field.type(TOKEN);
    await page.keyboard.press('Enter');
    await waitRows(page, ROWS);
    check(await page.$eval('#token-error', (e) => e.hidden), 'the refusal stays after the right token');
    note('refused, locked, then unlocked by the right token');
  },

  // Hold "Talk to cam1" for 3 s with the browser's voice processing off: the tone arrives.
  async talk(puppeteer) {
    const { setup, page } = await listed(puppeteer);
    // The talk's socket carries a one-time ticket, never the token.
    const sockets = await watchTalkSockets(page);
    const socketUrls = sockets.urls;
    const processing = await page.$(byName('Browser voice processing'));
    check(processing, 'no switch for the browser voice processing');
    await processing.click();
    check(!(await processing.evaluate((s) => s.checked)), 'the voice processing switch did not turn off');
    const held = await holdTalk(page, 'device', 'cam1');
    await waitRowState(page, 'device', 'cam1', 'idle');
    check(socketUrls.length === 1 && /\/api\/devices\/cam1\/talk\?ticket=[0-9a-f]{32}$/.test(socketUrls[0]),
      `the talk's socket URLs: ${JSON.stringify(socketUrls.map((u) => u.replace(TOKEN, 'TOKEN')))}`);
    check(!socketUrls.some((u) => u.includes(TOKEN)), 'the token is in the talk socket\'s URL');
    await latencyShown(page);
    const cam1 = await rowCaughtUp(page, setup.base, 'cam1');
    note(`cam1's row after the talk: ${cam1.stats}`);
    await stopDevices(Object.values(setup.devices));
    checkTalkAudio(setup.devices.cam1, held, await sockets.sentSeconds(), await silenceSent(page, 'cam1'));
    check(readPcm(setup.devices.cam2.wav).length === 0, 'cam2 received audio from a talk to cam1');
    const sent = Number((/([\d.]+) s sent/.exec(cam1.stats) || [])[1]);
    check(Math.abs(sent - readPcm(setup.devices.cam1.wav).length / 8000) < 0.2,
      `cam1's row says "${cam1.stats}" after the talk; the device received ${(readPcm(setup.devices.cam1.wav).length / 8000).toFixed(2)} s`);
  },

  // Hold "Talk to yard": cam1 and cam2 hear it, cam3 does not; the space bar latches and stops.
  async talk_group(puppeteer) {
    const { setup, page } = await listed(puppeteer);
    const sockets = await watchTalkSockets(page);
    const held = await holdTalk(page, 'group', 'yard');
    await waitRowState(page, 'group', 'yard', 'idle');
    await latencyShown(page);
    await stopDevices(Object.values(setup.devices));
    checkTalkAudio(setup.devices.cam1, held, await sockets.sentSeconds(), await silenceSent(page, 'cam1'));
    checkTalkAudio(setup.devices.cam2, held, await sockets.sentSeconds(), await silenceSent(page, 'cam2'));
    check(readPcm(setup.devices.cam3.wav).length === 0, 'cam3, not in the group, received audio');
  },

  // The space bar: a short tap latches the talk on and a second tap ends it;
  // held down, it talks until it is let go.
  async talk_keyboard(puppeteer) {
    const { setup, page } = await listed(puppeteer);
    const sockets = await watchTalkSockets(page);
    const pressed = () => page.$eval(byName('Talk to cam3'), (b) => b.getAttribute('aria-pressed'));
    await page.focus(byName('Talk to cam3'));
    // The latched talk lasts as long as the second page takes to open and be refused: its length is
    // measured, not assumed.
    let talked = Date.now();
    await page.keyboard.press('Space');
    await waitRowState(page, 'device', 'cam3', 'talking');
    await sleep(1000);
    check(await pressed() === 'true', 'a tap of the space bar did not latch the talk on');
    // A second page cannot talk to the device meanwhile, and says why.
    const other = await browser.newPage();
    await openPage(other, setup.base);
    await waitRowState(other, 'device', 'cam3', 'talking');
    await other.click(byName('Talk to cam3'));
    await other.waitForFunction(() => /already talking/.test(document.querySelector('#rows .row[data-name="cam3"] .message').textContent),
      { polling: 100, timeout: 5000 }).catch(async () => fail(`the second page did not say cam3 is busy: ${JSON.stringify(await rowTexts(other))}`));
    check(await other.$eval(byName('Talk to cam3'), (b) => b.getAttribute('aria-pressed')) === 'false', 'the refused talk stays pressed');
    await other.close();
    await page.keyboard.press('Space');
    talked = Date.now() - talked;
    await waitRowState(page, 'device', 'cam3', 'idle');
    check(await pressed() === 'false', 'a second tap of the space bar did not end the talk');

    let held = Date.now();
    await page.keyboard.down('Space');
    await waitRowState(page, 'device', 'cam3', 'talking');
    await sleep(1000);
    await page.keyboard.up('Space');
    held = Date.now() - held;
    check(await pressed() === 'false', 'letting go of the space bar did not end the talk');
    await waitRowState(page, 'device', 'cam3', 'idle');
    await stopDevices(Object.values(setup.devices));
    const seconds = readPcm(setup.devices.cam3.wav).length / 8000;
    const both = (talked + held) / 1000;
    const sent = await sockets.sentSeconds();
    note(`cam3 received ${seconds.toFixed(3)} s of the ${sent.toFixed(3)} s the page sent in a latched talk of ` +
      `${talked} ms and a held one of ${held} ms`);
    check(sent > 0.5 && sent <= both + 1.0, `the page sent ${sent.toFixed(3)} s in two talks of ${both.toFixed(3)} s in all`);
    const silence = await silenceSent(page, 'cam3');
    check(seconds >= sent - 0.2 && seconds <= sent + silence + 0.2,
      `cam3 received ${seconds.toFixed(3)} s of the ${sent.toFixed(3)} s the page sent (and ${silence.toFixed(3)} s of silence frames)`);
  },

  // A 44.1 kHz stereo file chosen in "Play a file on cam2", and an 8000 Hz mono
  // one dropped on cam3's row, each arrive frame for frame as vexan-encode makes them.
  async play_file(puppeteer) {
    const { setup, page } = await listed(puppeteer);
    const clips = {
      cam2: ['chosen.wav', ['-r', '44100', '-c', '2'], 'sine 300-1500 sine 700-400'],  // the channels differ
      cam3: ['dropped.wav', ['-r', '8000', '-c', '1'], 'sine 900-200'],
    };
    const expected = {};
    for (const [name, [file, format, tone]] of Object.entries(clips)) {
      const clip = path.join(W, file);
      run(['sox', '-D', '-n', ...format, '-b', '16', clip, 'synth', '2.5', ...tone.split(' '), 'gain', '-3'], 'sox making a clip');
      const ref = path.join(W, `${name}.ref.frames`);
      run([path.join(opt.tools, 'vexan-encode'), clip, ref, path.join(W, `${name}.ref.wav`)], 'vexan-encode');
      expected[name] = fs.readFileSync(ref);
    }

    const input = await fileInputNamed(page, 'Play a file on cam2');
    check(input, 'no control named "Play a file on cam2"');
    await input.uploadFile(path.join(W, clips.cam2[0]));
    const bytes = fs.readFileSync(path.join(W, clips.cam3[0])).toString('base64');
    await page.$eval('#rows .row[data-kind="device"][data-name="cam3"]', (row, data) => {
      const file = new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], 'dropped.wav', { type: 'audio/wav' });
      const transfer = new DataTransfer();
      transfer.items.add(file);
      for (const type of ['dragenter', 'dragover', 'drop']) {
        row.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
      }
    }, bytes);
    for (const name of ['cam2', 'cam3']) {
      await page.waitForFunction((n) => /played$/.test(document.querySelector(`#rows .row[data-kind="device"][data-name="${n}"] .message`).textContent),
        { timeout: 20000, polling: 200 }, name).catch(async () => fail(`${name}'s row did not say the file played: ${JSON.stringify(await rowTexts(page))}`));
    }
    await stopDevices(Object.values(setup.devices));
    const wrong = [];
    for (const name of ['cam2', 'cam3']) {
      const got = fs.existsSync(setup.devices[name].frames) ? fs.readFileSync(setup.devices[name].frames) : Buffer.alloc(0);
      const want = expected[name];
      note(`${name} (${clips[name][0]}) received ${got.length} bytes of frames, vexan-encode made ${want.length}`);
      if (!got.equals(want)) {
        const frame = 168;  // a full 321-sample voice frame
        let differing = 0;
        for (let at = 0; at < Math.max(got.length, want.length); at += frame) {
          if (!got.subarray(at, at + frame).equals(want.subarray(at, at + frame))) differing++;
        }
        wrong.push(`${name}'s frames differ from vexan-encode's for ${clips[name][0]}: ${differing} of ` +
          `${Math.ceil(want.length / frame)} frames (${got.length} bytes against ${want.length})`);
      }
    }
    check(!wrong.length, wrong.join('; '));
    check(readPcm(setup.devices.cam1.wav).length === 0, 'cam1 played a file meant for cam2 and cam3');
  },

  // A file that is not audio: the row says so with the gateway's reason, and nothing plays.
  async play_refused(puppeteer) {
    const { setup, page } = await listed(puppeteer);
    const text = path.join(W, 'notes.wav');
    fs.writeFileSync(text, 'these are words, not audio\n'.repeat(40));
    const input = await fileInputNamed(page, 'Play a file on cam1');
    check(input, 'no control named "Play a file on cam1"');
    await input.uploadFile(text);
    await page.waitForFunction(() => /was not played: ./.test(document.querySelector('#rows .row[data-name="cam1"] .message').textContent),
      { polling: 100 }).catch(async () => fail(`cam1's row did not say the file was refused: ${JSON.stringify(await rowTexts(page))}`));
    const said = (await rowTexts(page)).find((r) => r.name === 'cam1').message;
    note(`cam1's row says: ${said}`);
    check(await page.$eval('#rows .row[data-name="cam1"] .message', (m) => m.dataset.kind) === 'error', 'the refusal is not shown as an error');
    await stopDevices(Object.values(setup.devices));
    check(readPcm(setup.devices.cam1.wav).length === 0, 'cam1 played something from a file that is not audio');
  },

  // The talk case over HTTPS and WSS with a self-signed certificate.
  async talk_tls(puppeteer) {
    const { setup, page } = await listed(puppeteer, { tls: true, args: ['--ignore-certificate-errors'] });
    check(await page.evaluate(() => location.protocol === 'https:' && window.isSecureContext), 'the page is not a secure https page');
    check(await page.$eval('#tls-note', (e) => e.hidden), 'the TLS note shows on an https page');
    const sockets = await watchTalkSockets(page);
    const held = await holdTalk(page, 'device', 'cam1');
    await waitRowState(page, 'device', 'cam1', 'idle');
    await latencyShown(page);
    await stopDevices(Object.values(setup.devices));
    checkTalkAudio(setup.devices.cam1, held, await sockets.sentSeconds(), await silenceSent(page, 'cam1'));
  },

  // Neither https nor localhost: the page says the microphone needs TLS and how, and talk is off.
  async tls_note(puppeteer) {
    const { page } = await listed(puppeteer, {
      hostRules: ['MAP vexan-gateway.test 127.0.0.1'], host: 'vexan-gateway.test',
    });
    check(!(await page.evaluate(() => window.isSecureContext)), 'the page counts as secure');
    const text = await page.$eval('#tls-note', (e) => (e.hidden ? '' : e.textContent));
    check(/microphone needs TLS/.test(text) && /tls_cert/.test(text) && /tls_key/.test(text), `the TLS note says "${text}"`);
    check(await page.$eval(byName('Talk to cam1'), (b) => b.disabled), 'talk stays on without a secure page');
    note('the note names tls_cert and tls_key; talk is off');
  },

  // Accepted, the token card is one line, "Token accepted · Change"; Change
  // opens it again. The scripts/serve hint shows only while no token is set,
  // and the drop hint only where a fine pointer can drop files.
  async token_card(puppeteer) {
    const setup = await startSetup();
    // Headless, the browser has no pointer at all (pointer: none): this one gets a mouse.
    const page = await launch(puppeteer, { args: [MOUSE] });
    await page.goto(`${setup.base}/`, { waitUntil: 'load' });
    await page.waitForFunction(() => !document.querySelector('#token-error').hidden, { polling: 100 })
      .catch(() => fail('without a token the page did not say that one is needed'));
    check(await shown(page, '#serve-hint'), 'the scripts/serve hint is not shown while no token is set');
    check(!(await shown(page, '#token-folded')), 'the token card is folded with no token');

    await openPage(page, setup.base);
    await waitRows(page, ROWS);
    await page.waitForFunction(() => !document.querySelector('#token-folded').hidden, { polling: 100 })
      .catch(() => fail('the token card did not fold once the token was accepted'));
    const line = await page.$eval('#token-folded', (e) => e.textContent.replace(/\s+/g, ' ').trim());
    check(line === 'Token accepted · Change', `the folded card says "${line}"`);
    check(!(await shown(page, '#token')), 'the token field shows on the folded card');
    check(await page.evaluate(() => location.hash === ''), 'the token stays in the address bar');
    const card = await page.$eval('#access', (e) => e.getBoundingClientRect().height);
    const lineHeight = await page.$eval('#token-change', (e) => e.getBoundingClientRect().height);
    check(card < lineHeight + 40, `the folded card is ${card} px high, its line ${lineHeight} px`);
    const media = await page.evaluate(() => ['(pointer: fine)', '(hover: hover)', '(any-pointer: fine)', '(pointer: none)', '(hover: none)']
      .filter((q) => matchMedia(q).matches).join(' '));
    check(await shown(page, '.drop-hint'), `the drop hint is not shown with a mouse (the browser matches ${media})`);
    await page.setViewport(PHONE);
    await shotTo(page, 'phone-token-folded');

    await page.click(byName('Change'));
    check(await shown(page, '#token'), 'Change did not open the token card');
    check(await page.evaluate(() => document.activeElement && document.activeElement.id === 'token'), 'Change did not focus the token field');
    check(!(await shown(page, '#serve-hint')), 'the scripts/serve hint shows with a token set');
    await sleep(1500);  // polls that succeed keep it open until a token is given
    check(await shown(page, '#token'), 'the token card folded again by itself');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('#token-folded').hidden, { polling: 100 })
      .catch(() => fail('the token card did not fold again when the token was given'));

    // A touch screen (the page reloads under the emulation): no pointer that drops files, no hint.
    await page.setViewport({ ...PHONE, isMobile: true, hasTouch: true });
    await page.reload({ waitUntil: 'load' });
    await waitRows(page, ROWS);
    check(!(await page.evaluate(() => matchMedia('(pointer: fine)').matches)), 'the touch emulation keeps a fine pointer');
    check(!(await shown(page, '.drop-hint')), 'the drop hint shows on a touch screen');
    note('folded once accepted; Change opens it; the hints follow the token and the pointer');
  },

  // Stop is enabled only while there is something to stop; a group row shows
  // its own job, not its members' totals or another group's job, even one
  // that started and ended between two of the page's polls.
  async stop_and_group_job(puppeteer) {
    const { setup, page } = await listed(puppeteer);
    const polls = await holdDevicePolls(page);
    const names = ['cam1', 'cam2', 'cam3', 'gone', 'yard', 'all'];
    for (const name of names) check(!(await stopEnabled(page, name)), `"Stop ${name}" is enabled with nothing playing`);
    const clip = path.join(W, 'long.wav');
    run(['sox', '-D', '-n', '-r', '8000', '-c', '1', '-b', '16', clip, 'synth', '20', 'sine', '500'], 'sox making a clip');
    const short = path.join(W, 'short.wav');
    run(['sox', '-D', '-n', '-r', '8000', '-c', '1', '-b', '16', short, 'synth', '1', 'sine', '700'], 'sox making a clip');

    // A job of "all" is on both of yard's members, and still not yard's. It plays
    // whole (?wait=true answers once it has ended) while the page's polls are
    // held, so no poll sees it on the members: the row has it from the group.
    await polls.hold();
    const allJob = await apiCall(setup.base, 'POST', '/api/groups/all/play?wait=true', fs.readFileSync(short));
    check(allJob.state === 'done', `group all's job ended ${allJob.state}`);
    await polls.release();
    await waitGroupStats(page, 'all', new RegExp(`^job ${allJob.job} · done ·`), `its job ${allJob.job} done`);
    const yardStats = await page.$eval(`${rowSelector('group', 'yard')} .stats`, (e) => e.textContent);
    check(yardStats === 'nothing played yet', `group yard's row shows "${yardStats}" after a job of group all`);
    const allStats = await page.$eval(`${rowSelector('group', 'all')} .stats`, (e) => e.textContent);
    check(/· 1\.0 of 1\.0 s played$/.test(allStats), `group all's row says "${allStats}" for a 1 s job on 3 devices`);

    await apiCall(setup.base, 'POST', '/api/devices/cam2/play', fs.readFileSync(clip));
    await waitRowState(page, 'device', 'cam2', 'playing');
    for (const name of ['cam2', 'yard', 'all']) await waitStopEnabled(page, name, true);
    for (const name of ['cam1', 'cam3', 'gone']) check(!(await stopEnabled(page, name)), `"Stop ${name}" is enabled while only cam2 plays`);
    // Yard's job while cam2 is busy: cam1 plays it at once, cam2 has it queued; the row shows it all the same.
    const yardJob = await apiCall(setup.base, 'POST', '/api/groups/yard/play', fs.readFileSync(short));
    await waitGroupStats(page, 'yard', new RegExp(`^job ${yardJob.job} ·`), `its job ${yardJob.job}`);
    await page.click(byName('Stop cam2'));  // the long clip, and yard's job queued behind it
    await waitGroupStats(page, 'yard', new RegExp(`^job ${yardJob.job} · stopped ·`), `its job ${yardJob.job} stopped`);
    for (const name of names) await waitStopEnabled(page, name, false);
    const after = await page.$eval(`${rowSelector('group', 'all')} .stats`, (e) => e.textContent);
    check(after.startsWith(`job ${allJob.job} ·`), `group all's row shows "${after}" after yard's job, expected its own job ${allJob.job}`);
    note(`all: "${after}"; yard: "${await page.$eval(`${rowSelector('group', 'yard')} .stats`, (e) => e.textContent)}"`);
  },

  // A device whose probe fails shows "unreachable" and why on its row and its groups'.
  async unreachable(puppeteer) {
    const { page } = await listed(puppeteer, { probe: true });
    await waitRowState(page, 'device', 'gone', 'unreachable');
    const gone = (await rowTexts(page)).find((r) => r.kind === 'device' && r.name === 'gone');
    check(/^Cannot be reached: refused the connection since /.test(gone.error), `the unreachable row says "${gone.error}"`);
    check(await shown(page, `${rowSelector('device', 'gone')} .error`), 'the reason is not shown on the row');
    check(!(await stopEnabled(page, 'gone')), '"Stop gone" is enabled on an unreachable device');
    const cam1 = (await rowTexts(page)).find((r) => r.kind === 'device' && r.name === 'cam1');
    check(cam1.state === 'idle' && !cam1.error, `cam1 shows "${cam1.state}" "${cam1.error}" beside an unreachable device`);
    note(`gone: ${gone.state}: ${gone.error}`);
  },

  // "Say on cam1" and "Say": the text goes to the gateway's say as JSON, the
  // device plays the speech, and the row tells the job's end.
  async say(puppeteer) {
    const { setup, page } = await listed(puppeteer);
    const field = await page.$(byName('Say on cam1'));
    check(field, 'no field named "Say on cam1"');
    const row = await page.$(rowSelector('device', 'cam1'));
    const button = await row.$(byName('Say'));
    check(button, 'no button named "Say" on cam1\'s row');
    const asked = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/api/devices/cam1/say')) asked.push([request.method(), request.headers()['content-type'], request.postData()]);
    });
    await field.type('The gate is open; "quotes" and $(nothing) stay words');
    await button.click();
    await page.waitForFunction((sel) => /: played$/.test(document.querySelector(sel).textContent),
      { polling: 100, timeout: 20000 }, `${rowSelector('device', 'cam1')} .message`)
      .catch(async () => fail(`cam1's row did not say the text was played: ${JSON.stringify(await rowTexts(page))}`));
    check(asked.length === 1, `the page asked ${asked.length} times`);
    const [method, type, body] = asked[0];
    check(method === 'POST' && /^application\/json/.test(type || ''), `the page sent ${method} with Content-Type ${type}`);
    check(JSON.stringify(JSON.parse(body)) === JSON.stringify({ text: 'The gate is open; "quotes" and $(nothing) stay words' }),
      `the page sent ${body}`);
    check(await field.evaluate((f) => f.value) === '', 'the field keeps the text once it is said');
    await stopDevices(Object.values(setup.devices));
    const seconds = readPcm(setup.devices.cam1.wav).length / 8000;
    note(`cam1 played ${seconds.toFixed(2)} s of speech`);
    check(seconds > 1.0, `cam1 played ${seconds.toFixed(2)} s for a sentence of nine words`);
    check(readPcm(setup.devices.cam2.wav).length === 0, 'cam2 played text said on cam1');
  },

  // "Volume of NAME" and "Mute NAME" on each row: the slider's keys set the
  // device's volume as it moves, the toggle mutes a group, and a value set
  // elsewhere reaches the slider with a poll.
  async volume(puppeteer) {
    const { setup, page } = await listed(puppeteer);
    const shown = async (kind, name) => {
      const data = await apiCall(setup.base, 'GET', '/api/devices');
      return (kind === 'group' ? data.groups : data.devices).find((x) => x.name === name);
    };
    // The page sends at most every 100 ms and once more where the hand stops: 5 s is ample.
    const waitShown = async (kind, name, pred, what) => {
      const end = Date.now() + 5000;
      let row = await shown(kind, name);
      while (!pred(row)) {
        check(Date.now() < end, `${what} not in /api/devices within 5 s: ${JSON.stringify(row)}`);
        await sleep(50);
        row = await shown(kind, name);
      }
    };
    const slider = await page.$(byName('Volume of cam1'));
    check(slider, 'no slider named "Volume of cam1"');
    await slider.focus();
    for (let i = 0; i < 30; i++) await page.keyboard.press('ArrowLeft');
    await waitShown('device', 'cam1', (d) => d.volume === 70, 'cam1 at 70');
    check(await slider.evaluate((e) => e.value) === '70', 'the slider moved off 70');

    const mute = await page.$(byName('Mute yard'));
    check(mute, 'no toggle named "Mute yard"');
    await mute.click();
    await waitShown('group', 'yard', (g) => g.muted === true, 'yard muted');
    await page.waitForFunction((sel) => document.querySelector(sel).getAttribute('aria-pressed') === 'true',
      { polling: 100, timeout: 5000 }, `${rowSelector('group', 'yard')} .mute`)
      .catch(() => fail('"Mute yard" is not shown pressed'));
    check((await shown('device', 'cam1')).muted === false, 'muting the group muted its member');

    await apiCall(setup.base, 'PUT', '/api/devices/cam2/volume', JSON.stringify({ volume: 20 }));
    await page.waitForFunction((sel) => document.querySelector(sel).value === '20',
      { polling: 100, timeout: 5000 }, `${rowSelector('device', 'cam2')} .volume`)
      .catch(() => fail('cam2\'s slider did not follow a volume set through the API'));
    note('the slider set cam1 to 70, the toggle muted yard, cam2\'s slider followed the API to 20');
  },

  // "Phone paging": a SIP account whose registrar's port is closed and a
  // multicast zone, each listed in words. (Without SIP or paging the section
  // stays away: see the load case.)
  async phone_paging(puppeteer) {
    const sipPort = await closedPort();
    const registrarPort = await closedPort();
    const extra = ['', '[sip]', `listen = "127.0.0.1:${sipPort}"`, '', '[[sip.extension]]', 'user = "page"',
      'target = "cam1"', '', '[[sip.account]]', `registrar = "sip:127.0.0.1:${registrarPort}"`, 'user = "7001"',
      'transport = "tcp"', 'target = "group:yard"', '', '[[paging.zone]]', 'name = "hall"',
      'address = "239.1.1.1:5004"', 'interface = "127.0.0.1"', 'target = "group:all"'];
    const setup = await startSetup({ extra });
    const page = await launch(puppeteer);
    await openPage(page, setup.base);
    await waitRows(page, ROWS);
    // By accessible name, as a screen reader finds them: the heading, and a list under each of its two headings.
    const named = async (name, tag) => {
      for (const element of await page.$$(byName(name))) if (await element.evaluate((e, t) => e.tagName === t, tag)) return element;
      return null;
    };
    const heading = await named('Phone paging', 'H2');
    check(heading && await heading.evaluate((e) => !e.closest('section').hidden), 'no visible heading "Phone paging"');
    const lines = (list) => page.$$eval(`#${list} li`, (items) => items.map((li) => li.textContent));
    // A TCP connect to a closed port fails at once; the retry's wait grows, so "failed" stays a while. 15 s is
    // a wide margin over the first REGISTER on a loaded machine.
    const account = `7001@127.0.0.1:${registrarPort} · plays on group yard · failed: no answer: Connection refused`;
    await page.waitForFunction((want) => [...document.querySelectorAll('#accounts li')].some((li) => li.textContent === want),
      { polling: 100, timeout: 15000 }, account)
      .catch(async () => fail(`the accounts list shows ${JSON.stringify(await lines('accounts'))}, expected "${account}"`));
    const zone = 'hall · 239.1.1.1:5004 · plays on group all · idle';
    const zones = await lines('zones');
    check(zones.length === 1 && zones[0] === zone, `the zones list shows ${JSON.stringify(zones)}, expected "${zone}"`);
    const listen = await page.$eval('#phone-listen', (e) => (e.hidden ? '' : e.textContent));
    check(listen === `SIP listens on 127.0.0.1:${sipPort}`, `the section says "${listen}" of the SIP listener`);
    for (const name of ['SIP accounts', 'Paging zones']) {
      const list = await named(name, 'UL');
      check(list && await list.evaluate((e) => e.children.length === 1), `no list named "${name}" with one item`);
    }
    await (await page.$('#phone')).scrollIntoView();
    await shotTo(page, 'desktop-phone-paging');
    note(`listed "${account}" and "${zone}"`);
  },

  // "Pair a phone": the gateway's QR code decodes to the page's address with
  // the token after '#' (and to another address given for the phone); the
  // token is in no log line.
  async pair(puppeteer) {
    const zbarimg = onPath('zbarimg');
    if (!zbarimg) skip('zbarimg is not installed (zbar-tools)');
    const { setup, page } = await listed(puppeteer);
    const decode = async (label) => {
      await page.waitForFunction(() => {
        const image = document.querySelector('#pair-code');
        return !image.hidden && image.complete && image.naturalWidth > 0;
      }, { polling: 100 }).catch(async () => fail(`no pairing code shown (${label}): ${await page.$eval('#pair-error', (e) => e.textContent)}`));
      const png = path.join(W, `pair-${label}.png`);
      await (await page.$('#pair-code')).screenshot({ path: png });
      return run([zbarimg, '--raw', '-q', png], `zbarimg reading the ${label} code`).toString().trim();
    };
    await page.click(byName('Pair a phone'));
    const own = await decode('own');
    check(own === `${setup.base}/#token=${TOKEN}`, `the code decodes to "${own}", expected ${setup.base}/#token=${TOKEN}`);
    const said = await page.$eval('#pair-note', (e) => e.textContent);
    check(/cannot open it/.test(said), `the page does not say a phone cannot open 127.0.0.1: "${said}"`);
    await shotTo(page, 'desktop-pair', { fullPage: true });

    const host = await page.$(byName('Address the phone opens'));
    check(host, 'no field named "Address the phone opens"');
    await host.click({ clickCount: 3 });
    await host.type('https://192.0.2.7:8443');  // the TLS listener, from this plain page
    await page.evaluate(() => { document.querySelector('#pair-code').hidden = true; });
    await page.click(byName('Make the code'));
    const other = await decode('given');
    check(other === `https://192.0.2.7:8443/#token=${TOKEN}`, `the code for the phone's address decodes to "${other}"`);
    await stopProgram(setup.gateway);
    const log = fs.readFileSync(path.join(W, 'gateway.err'), 'utf8');
    check(/GET \/api\/pair\.svg 200/.test(log), 'the gateway logged no pairing request');
    check(!log.includes(TOKEN), 'the token is in the gateway\'s log');
    note(`decoded ${own} and ${other}; the token is in no log line`);
  },

  // Desktop and phone, idle and talking, into the build folder for people to look at.
  async screenshots(puppeteer) {
    check(opt.shots, '--shots is needed');
    fs.mkdirSync(opt.shots, { recursive: true });
    const setup = await startSetup();
    const page = await launch(puppeteer);
    const shot = async (name) => {
      const file = path.join(opt.shots, `${name}.png`);
      await page.screenshot({ path: file, fullPage: true });
      note(`wrote ${file}`);
    };
    await openPage(page, setup.base);
    await waitRows(page, ROWS);
    const clip = path.join(W, 'long.wav');
    run(['sox', '-D', '-n', '-r', '8000', '-c', '1', '-b', '16', clip, 'synth', '30', 'sine', '500'], 'sox making a clip');
    await apiCall(setup.base, 'POST', '/api/devices/gone/play', fs.readFileSync(clip));
    await waitRowState(page, 'device', 'gone', 'error');
    await shot('desktop-idle');
    await page.setViewport(PHONE);
    await shot('phone-idle');
    await apiCall(setup.base, 'POST', '/api/devices/cam3/play', fs.readFileSync(clip));
    await page.setViewport({ width: 1280, height: 860 });
    await page.click(byName('Talk to yard'));  // a short press latches
    await waitRowState(page, 'group', 'yard', 'talking');
    await waitRowState(page, 'device', 'cam3', 'playing');
    await sleep(800);
    await shot('desktop-talking');
    await page.setViewport(PHONE);
    await sleep(300);
    await shot('phone-talking');
    await page.setViewport({ width: 1280, height: 860 });
    await page.click(byName('Talk to yard'));
    await waitRowState(page, 'group', 'yard', 'idle');
    await page.click(byName('Stop cam3'));
    await waitRowState(page, 'device', 'cam3', 'idle');
  },
};

// ---- main ------------------------------------------------------------------

async function main() {
  const body = cases[opt.case];
  if (!body) {
    console.error(`usage: browser_test.mjs --case (${Object.keys(cases).join('|')}) --gateway BIN --tools DIR --work DIR [--shots DIR]`);
    process.exit(2);
  }
  if (opt.case === 'phone_paging') enterNetns();
  let puppeteer;
  try {
    puppeteer = (await import('puppeteer-core')).default;
  } catch (_) {
    skip('puppeteer-core is not installed: run (cd tests/browser && npm ci)');
  }
  findChromium();
  if (!onPath('sox')) skip('sox is not installed');
  if (opt.case === 'talk_tls' && !onPath('openssl')) skip('openssl is not installed');
  for (const need of ['gateway', 'tools', 'work']) if (!opt[need]) fail(`--${need} is needed`);
  fs.rmSync(W, { recursive: true, force: true });
  fs.mkdirSync(W, { recursive: true });

  const watchdog = setTimeout(() => {
    console.error(`FAIL [${opt.case}]: the case took longer than ${CASE_LIMIT_MS / 1000} s`);
    shutdown().finally(() => process.exit(1));
  }, CASE_LIMIT_MS);
  let failed = null;
  try {
    await body(puppeteer);
    if (pageProblems.length) fail(`the page reported problems:\n  ${pageProblems.join('\n  ')}`);
  } catch (error) {
    failed = error;
  }
  clearTimeout(watchdog);
  await shutdown();
  if (failed) {
    console.error(`FAIL [${opt.case}]: ${failed instanceof Failure ? failed.message : failed.stack}`);
    for (const proc of processes) console.error(`--- ${proc.label} (standard error, last lines)\n${tail(path.join(W, `${proc.label}.err`))}`);
    process.exit(1);
  }
  console.log(`[${opt.case}] passed`);
}

async function shutdown() {
  if (browser) await browser.close().catch(() => {});
  browser = null;
  for (const proc of [...processes].reverse()) await stopProgram(proc);
}

main();
