// Idle secure WebSocket clients for the memory benchmark: opens `count` clients to
// wss://127.0.0.1:<port><path> from the local address given (so that several processes can each
// use a source address's own ephemeral ports), at most `parallel` handshakes at a time, then keeps
// them open and silent.
//
//   node idle-clients.js <port> <path> <count> <localAddress> [seconds] [parallel]
// Prints "opened <n> failed <m> closed <k>" once every client has opened or failed, then again on
// each change; exits after `seconds` (default 600) or on SIGTERM, closing nothing politely.
'use strict';
const WebSocket = require('ws');

const [port, path, countText, localAddress, secondsText, parallelText] = process.argv.slice(2);
const count = Number(countText);
const parallel = Number(parallelText || 64);
const sockets = [];
let started = 0;
let opened = 0;
let failed = 0;
let closed = 0;
let settled = false;

setTimeout(() => process.exit(0), Number(secondsText || 600) * 1000).unref();
process.on('SIGTERM', () => process.exit(0));

function report() {
  if (settled) process.stdout.write(`opened ${opened} failed ${failed} closed ${closed}\n`);
}

function settle() {
  if (!settled && opened + failed === count) {
    settled = true;
    report();
  }
}

function next() {
  if (started >= count) return;
  started++;
  const ws = new WebSocket(`wss://127.0.0.1:${port}${path}`,
    { rejectUnauthorized: false, perMessageDeflate: false, localAddress });
  sockets.push(ws);
  let done = false;
  let wasOpen = false;
  const finishOne = (ok) => {
    if (done) return;
    done = true;
    wasOpen = ok;
    if (ok) opened++;
    else failed++;
    settle();
    next();
  };
  ws.on('open', () => finishOne(true));
  ws.on('error', (error) => {
    if (failed < 3) console.error(`idle-clients: ${error.message}`);
    finishOne(false);
  });
  ws.on('close', () => {
    if (!done) return finishOne(false);
    if (!wasOpen) return;
    closed++;
    report();
  });
}

for (let i = 0; i < Math.min(parallel, count); i++) next();
if (count === 0) settle();
