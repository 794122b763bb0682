// The WebSocket echo server behind both proxies in the benchmarks: listens on
// ws://127.0.0.1:<port> (0: any free port), prints "listening <port>" and sends every message back
// unchanged. Exits after the given seconds at the latest (default 3600).
//
//   node ws-echo-server.js [port] [seconds]
'use strict';
const WebSocket = require('ws');

const [portText, secondsText] = process.argv.slice(2);
const server = new WebSocket.Server({ host: '127.0.0.1', port: Number(portText || 0), perMessageDeflate: false });
server.on('listening', () => process.stdout.write(`listening ${server.address().port}\n`));
server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  ws.on('error', () => {});
});
setTimeout(() => process.exit(0), Number(secondsText || 3600) * 1000).unref();
