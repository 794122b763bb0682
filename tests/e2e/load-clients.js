// Load for the hub's tests: WebSocket clients to a node's subnode and forwarded HTTPS requests,
// both through the hub on 127.0.0.1. Bounded in count and in time.
//
//   node load-clients.js <options as JSON>
//     port          the hub's port
//     wsPath        the clients' path, /nodes/<ID>/<key>...   (clients: 0 to skip)
//     clients       how many clients are open at the end; each sends one frame and waits for its echo
//     window        at most this many clients between their start and their echo (default: all):
//                   each waits behind at most window - 1 others for its node's "connect" answer,
//                   whatever the machine's speed, and all are still open together at the end
//     httpPath      the forwarded requests' path                (requests: 0 to skip)
//     requests      how many requests in all, at most `inFlight` at once
//     inFlight      default 50
//     waitClose     true: after the echoes, wait until the hub closes every client (else the
//                   clients close themselves once all have their echo)
//     deadlineMs    the whole run's limit (default 120000)
//
// Prints one JSON line: {"echoed": n, "statuses": {"200": n, ...}, "errors": n, "errorSamples": [...],
// "closes": {"1001 Node went offline": n, ...}, "closeWithinMs": the slowest close after the
// first, "timedOut": bool}.
'use strict';
const https = require('https');
const WebSocket = require('ws');

const options = JSON.parse(process.argv[2]);
const inFlight = options.inFlight || 50;
const result = { echoed: 0, statuses: {}, errors: 0, errorSamples: [], closes: {}, closeWithinMs: 0, timedOut: false };
// No keep-alive: the hub answers one request per connection.
const agent = new https.Agent({ keepAlive: false, maxSockets: inFlight, rejectUnauthorized: false });

const deadline = setTimeout(() => {
  result.timedOut = true;
  finish();
}, options.deadlineMs || 120000);

let finished = false;
function finish() {
  if (finished) return;
  finished = true;
  clearTimeout(deadline);
  agent.destroy();
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(0));
}

function count(table, key) {
  table[key] = (table[key] || 0) + 1;
}

function runClients() {
  const n = options.clients || 0;
  if (n === 0) return Promise.resolve();
  return new Promise((resolve) => {
    let echoed = 0;
    let closed = 0;
    let firstClose = 0;
    let started = 0;
    const sockets = [];
    const closedAll = () => {
      if (closed === n) resolve();
    };
    const open = () => {
      if (started === n) return;
      const i = started++;
      const ws = new WebSocket(`wss://127.0.0.1:${options.port}${options.wsPath}`, { rejectUnauthorized: false });
      sockets.push(ws);
      let gotEcho = false;
      let waiting = true;
      // Its place in the window: freed by the echo, or by an end without one.
      const leaveWindow = () => {
        if (!waiting) return;
        waiting = false;
        open();
      };
      ws.on('open', () => ws.send(`hello ${i}`));
      ws.on('message', () => {
        if (gotEcho) return;
        gotEcho = true;
        result.echoed += 1;
        leaveWindow();
        if (++echoed === n && !options.waitClose) {
          for (const s of sockets) s.close(1000, 'done');
        }
      });
      ws.on('close', (code, reason) => {
        const now = Date.now();
        if (!firstClose) firstClose = now;
        result.closeWithinMs = Math.max(result.closeWithinMs, now - firstClose);
        count(result.closes, `${code} ${reason.toString()}`);
        ++closed;
        leaveWindow();
        closedAll();
      });
      ws.on('error', (error) => {
        result.errors += 1;
        if (result.errorSamples.length < 3) result.errorSamples.push(error.message);
      });
    };
    for (let i = 0; i < Math.min(options.window || n, n); ++i) open();
  });
}

function runRequests() {
  const total = options.requests || 0;
  if (total === 0) return Promise.resolve();
  return new Promise((resolve) => {
    let started = 0;
    let done = 0;
    const next = () => {
      if (started === total) return;
      const i = started++;
      const request = https.request(
        { host: '127.0.0.1', port: options.port, path: `${options.httpPath}?n=${i}`, method: 'POST', agent,
          headers: { 'Content-Type': 'text/plain' } },
        (response) => {
          response.resume();
          response.on('end', () => {
            count(result.statuses, String(response.statusCode));
            if (++done === total) resolve();
            else next();
          });
        });
      request.on('error', (error) => {
        result.errors += 1;
        if (result.errorSamples.length < 3) result.errorSamples.push(error.message);
        if (++done === total) resolve();
        else next();
      });
      request.end(`body ${i}`);
    };
    for (let i = 0; i < Math.min(inFlight, total); ++i) next();
  });
}

Promise.all([runClients(), runRequests()]).then(finish);
