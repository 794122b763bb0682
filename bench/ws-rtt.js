// WebSocket round trips for the benchmarks: `clients` secure (or plain) WebSocket clients each send
// a short text message and wait for its echo, in a loop, for the given seconds after all are open.
//
//   node ws-rtt.js <url> <clients> <seconds>
// Prints one JSON line: {"clients", "seconds", "roundTrips", "perSecond", "errors", "opened"}.
// Exits 1 when not every client opened within 20 s; never runs longer than seconds + 30.
'use strict';
const WebSocket = require('ws');

const [url, clientsText, secondsText] = process.argv.slice(2);
const clients = Number(clientsText);
const seconds = Number(secondsText);
const sockets = [];
let opened = 0;
let errors = 0;
let roundTrips = 0;
let running = false;

setTimeout(() => {
  console.error('ws-rtt: still running after the deadline');
  process.exit(2);
}, (seconds + 30) * 1000).unref();
const openTimer = setTimeout(() => {
  console.error(`ws-rtt: ${opened} of ${clients} clients opened within 20 s`);
  process.exit(1);
}, 20000);

function start() {
  clearTimeout(openTimer);
  running = true;
  const began = process.hrtime.bigint();
  for (const ws of sockets) ws.send('ping');
  setTimeout(() => {
    running = false;
    const elapsed = Number(process.hrtime.bigint() - began) / 1e9;
    const result = { clients, seconds: elapsed, roundTrips, perSecond: roundTrips / elapsed, errors, opened };
    process.stdout.write(JSON.stringify(result) + '\n', () => {
      for (const ws of sockets) ws.terminate();
      process.exit(0);
    });
  }, seconds * 1000);
}

for (let i = 0; i < clients; i++) {
  const ws = new WebSocket(url, { rejectUnauthorized: false, perMessageDeflate: false });
  sockets.push(ws);
  ws.on('open', () => {
    if (++opened === clients) start();
  });
  ws.on('message', () => {
    if (!running) return;
    roundTrips++;
    ws.send('ping');
  });
  ws.on('error', () => errors++);
}
