// WebSocket clients that stress the hub for its fault tests, bounded in count and time.
//
//   node fault-clients.js <options as JSON>
//     port          the hub's port
//     wsPath        the clients' path, /nodes/<ID>/<key>...
//     mode          "churn": rounds of `clients` clients at once, each opens, sends one frame,
//                   waits for its echo and closes with 1000; a new round starts when the last
//                   one has closed, until durationMs has passed
//                   "rapid": one client sends a frame every millisecond for durationMs, then
//                   waits for the echoes (at most 10 s more) and closes with 1000
//     clients       churn: clients per round (default 500)
//     window        churn: at most this many of a round's clients between their start and their
//                   echo (default: all), so that none waits behind more than window - 1 others for
//                   its node's "connect" answer, whatever the machine's speed
//     durationMs    default 5000
//
// Prints one JSON line: {"rounds": n, "opened": n, "echoed": n, "sent": n, "errors": n,
// "errorSamples": [...], "closes": {"1000 ": n, ...}, "timedOut": bool}.
'use strict';
const WebSocket = require('ws');

const options = JSON.parse(process.argv[2]);
const durationMs = options.durationMs || 5000;
const url = `wss://127.0.0.1:${options.port}${options.wsPath}`;
const result = { rounds: 0, opened: 0, echoed: 0, sent: 0, errors: 0, errorSamples: [], closes: {}, timedOut: false };
const started = Date.now();

// A round never outlasts the run by more than this.
const deadline = setTimeout(() => {
  result.timedOut = true;
  finish();
}, durationMs + 60000);

function finish() {
  clearTimeout(deadline);
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(0));
}

function error(e) {
  result.errors += 1;
  if (result.errorSamples.length < 3) result.errorSamples.push(e.message);
}

function closed(code, reason) {
  const key = `${code} ${reason.toString()}`;
  result.closes[key] = (result.closes[key] || 0) + 1;
}

function churnRound() {
  if (Date.now() - started >= durationMs) return finish();
  result.rounds += 1;
  const n = options.clients || 500;
  let left = n;
  let begun = 0;
  const open = () => {
    if (begun === n) return;
    const i = begun++;
    const ws = new WebSocket(url, { rejectUnauthorized: false });
    let waiting = true;
    const leaveWindow = () => {
      if (!waiting) return;
      waiting = false;
      open();
    };
    ws.on('open', () => {
      result.opened += 1;
      ws.send(`churn ${i}`);
    });
    ws.once('message', () => {
      result.echoed += 1;
      leaveWindow();
      ws.close(1000);
    });
    ws.on('error', error);
    ws.on('close', (code, reason) => {
      closed(code, reason);
      leaveWindow();
      if (--left === 0) churnRound();
    });
  };
  for (let i = 0; i < Math.min(options.window || n, n); ++i) open();
}

function rapid() {
  const ws = new WebSocket(url, { rejectUnauthorized: false });
  let sending = null;
  const done = () => {
    if (ws.readyState === WebSocket.OPEN) ws.close(1000);
  };
  ws.on('open', () => {
    result.opened += 1;
    sending = setInterval(() => {
      if (Date.now() - started >= durationMs) {
        clearInterval(sending);
        setTimeout(done, 10000);
        if (result.echoed === result.sent) done();
        return;
      }
      ws.send(`rapid ${result.sent}`);
      result.sent += 1;
    }, 1);
  });
  ws.on('message', () => {
    result.echoed += 1;
    if (result.echoed === result.sent && Date.now() - started >= durationMs) done();
  });
  ws.on('error', error);
  ws.on('close', (code, reason) => {
    clearInterval(sending);
    closed(code, reason);
    finish();
  });
}

if (options.mode === 'rapid') rapid();
else churnRound();
