// Opens a secure WebSocket to a test server on 127.0.0.1, sends one text message, prints the
// answer and closes. Exits 1 on an error and 2 after 10 seconds without an answer.
'use strict';
const WebSocket = require('ws');

const [port, path, message] = process.argv.slice(2);
const ws = new WebSocket(`wss://127.0.0.1:${port}${path}`, { rejectUnauthorized: false });
const timer = setTimeout(() => {
  console.error('no answer within 10 s');
  process.exit(2);
}, 10000);

ws.on('open', () => ws.send(message));
ws.on('message', (data) => {
  console.log(data.toString());
  ws.close(1000, 'done');
});
ws.on('close', (code) => {
  clearTimeout(timer);
  console.log(`closed ${code}`);
  process.exit(0);
});
ws.on('error', (error) => {
  console.error(error.message);
  process.exit(1);
});
