// A UPnP control point made of npm's node-ssdp and upnp-mediarenderer-client,
// driven by upnp_test.py: one JSON command per line on stdin, one JSON
// answer or event per line on stdout. It runs inside the test's private
// network namespace only.
"use strict";

const http = require("http");
const readline = require("readline");

// upnp-device-client's event server reads each NOTIFY and never answers it; a
// renderer that sends events in order (GUPnP does) then waits on the first one
// forever. Every server made here answers 200 once the body is in.
const createServer = http.createServer;
http.createServer = function (...args) {
  const server = createServer.apply(this, args);
  server.on("request", (req, res) => req.on("end", () => res.end()));
  return server;
};
const { Client } = require("node-ssdp");
const MediaRendererClient = require("upnp-mediarenderer-client");

const renderers = new Map();  // description URL -> client
let watcher = null;

function say(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

function errorOf(err) {
  return err ? { message: err.message, code: err.code, errorCode: err.errorCode, statusCode: err.statusCode } : null;
}

function renderer(url) {
  if (!renderers.has(url)) {
    const client = new MediaRendererClient(url);
    client.on("status", (e) => say({ event: "status", url, status: e }));
    client.on("error", (err) => say({ event: "error", url, error: errorOf(err) }));
    renderers.set(url, client);
  }
  return renderers.get(url);
}

const ops = {
  // M-SEARCH for cmd.st from cmd.address; every answer, then done after cmd.ms.
  search(cmd) {
    const client = new Client({ explicitSocketBind: true, interfaces: [cmd.iface], reuseAddr: true });
    const answers = [];
    client.on("response", (headers, status, rinfo) => answers.push({ headers, status, from: rinfo.address }));
    client.search(cmd.st);
    setTimeout(() => {
      client.stop();
      say({ id: cmd.id, answers });
    }, cmd.ms);
  },
  // NOTIFY alive and byebye heard from now on, as events.
  watch(cmd) {
    // On the wildcard address and port 1900: multicast NOTIFY reaches no socket bound otherwise.
    watcher = new Client({ interfaces: [cmd.iface], reuseAddr: true, sourcePort: 1900 });
    watcher.on("advertise-alive", (headers) => say({ event: "alive", headers }));
    watcher.on("advertise-bye", (headers) => say({ event: "byebye", headers }));
    watcher.start((err) => say({ id: cmd.id, error: errorOf(err) }));
  },
  // SetAVTransportURI (metadata made by the client) and Play.
  load(cmd) {
    const options = { autoplay: cmd.autoplay !== false, contentType: cmd.type, metadata: { title: cmd.title, type: "audio" } };
    renderer(cmd.url).load(cmd.media, options, (err) => say({ id: cmd.id, error: errorOf(err) }));
  },
  call(cmd) {
    renderer(cmd.url).callAction(cmd.service, cmd.action, cmd.params || {}, (err, result) =>
      say({ id: cmd.id, error: errorOf(err), result }));
  },
  // Subscribes to AVTransport's events (a status listener does).
  subscribe(cmd) {
    renderer(cmd.url);
    say({ id: cmd.id, error: null });
  },
};

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
    ops[cmd.op](cmd);
  } catch (err) {
    say({ id: cmd && cmd.id, error: { message: String(err) } });
  }
});
process.stdin.on("end", () => process.exit(0));
