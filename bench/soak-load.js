// The soak's steady mixed load through the hub: forwarded HTTPS requests, `inFlight` at a time
// (a new connection each, as the hub answers one request per connection), and WebSocket clients
// that each send a message, await its echo, pause, and reconnect after `perConnection` messages.
//
//   node soak-load.js <options as JSON>
//     httpURL, wsURL            where to send them
//     inFlight                  requests at once (default 8; 0: none)
//     clients                   WebSocket clients (default 50; 0: none)
//     pauseMs                   pause between a client's messages (default 100)
//     perConnection             messages before a client reconnects (default 100)
//     seconds                   how long (the process ends then)
//     reportSeconds             a line every so often (default 60)
// Prints one JSON line per report with the counts since the previous one.
'use strict';
const https = require('https');
const WebSocket = require('ws');

const o = JSON.parse(process.argv[2]);
const inFlight = o.inFlight ?? 8;
const clients = o.clients ?? 50;
const pauseMs = o.pauseMs ?? 100;
const perConnection = o.perConnection ?? 100;
const agent = new https.Agent({ keepAlive: false, maxSockets: Math.max(inFlight, 1), rejectUnauthorized: false });
let counts = fresh();
let stopping = false;

function fresh() {
  return { httpOK: 0, httpOther: 0, httpErrors: 0, roundTrips: 0, wsOpened: 0, wsErrors: 0, wsUnexpectedCloses: 0 };
}

function request() {
  if (stopping) return;
  const req = https.get(o.httpURL, { agent, timeout: 10000 }, (res) => {
    res.resume();
    res.on('end', () => {
      if (res.statusCode === 200) counts.httpOK++;
      else counts.httpOther++;
      setImmediate(request);
    });
  });
  req.on('timeout', () => req.destroy(new Error('timeout')));
  req.on('error', () => {
    counts.httpErrors++;
    setTimeout(request, 100);
  });
}

function client() {
  if (stopping) return;
  const ws = new WebSocket(o.wsURL, { rejectUnauthorized: false, perMessageDeflate: false });
  let sent = 0;
  let closing = false;
  let timer = null;
  const send = () => {
    timer = null;
    if (stopping) return ws.terminate();
    ws.send(`soak ${sent++}`);
  };
  ws.on('open', () => {
    counts.wsOpened++;
    send();
  });
  ws.on('message', () => {
    counts.roundTrips++;
    if (sent >= perConnection) {
      closing = true;
      ws.close(1000);
    } else timer = setTimeout(send, pauseMs);
  });
  ws.on('error', () => counts.wsErrors++);
  ws.on('close', () => {
    if (timer) clearTimeout(timer);
    if (!closing && !stopping) counts.wsUnexpectedCloses++;
    setTimeout(client, closing ? 0 : 500);
  });
}

const reportMs = (o.reportSeconds || 60) * 1000;
setInterval(() => {
  process.stdout.write(JSON.stringify(counts) + '\n');
  counts = fresh();
}, reportMs);
setTimeout(() => {
  stopping = true;
  process.stdout.write(JSON.stringify(counts) + '\n', () => process.exit(0));
}, o.seconds * 1000);
for (let i = 0; i < inFlight; i++) request();
for (let i = 0; i < clients; i++) client();
