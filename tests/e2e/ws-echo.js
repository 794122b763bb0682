// A WebSocket echo server for the agent's end-to-end tests: listens on ws://127.0.0.1:<random port>,
// prints "listening <port>", sends every text message back as "echo <path> <text>" and prints
// "closed <code>" when a connection ends.
//
//   node ws-echo.js
// Exits after 120 s at the latest.
'use strict';
const WebSocket = require('ws');

const server = new WebSocket.Server({ host: '127.0.0.1', port: 0 });
server.on('listening', () => process.stdout.write(`listening ${server.address().port}\n`));
server.on('connection', (ws, request) => {
  ws.on('message', (data) => ws.send(`echo ${request.url} ${data.toString()}`));
  ws.on('close', (code) => process.stdout.write(`closed ${code}\n`));
});
setTimeout(() => process.exit(0), 120000).unref();
