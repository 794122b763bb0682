// Opens a secure WebSocket to a server on 127.0.0.1 and stays idle until the server closes it.
// Prints "open server=<Server header of the handshake>", then "closed <code> <reason>".
// Exits 1 on an error and 2 when nothing closed it within the given seconds (default 30).
'use strict';
const WebSocket = require('ws');

const [port, path, seconds] = process.argv.slice(2);
const ws = new WebSocket(`wss://127.0.0.1:${port}${path}`, { rejectUnauthorized: false });
const timer = setTimeout(() => {
  console.error('not closed in time');
  process.exit(2);
}, 1000 * Number(seconds || 30));

ws.on('upgrade', (response) => console.log(`open server=${response.headers.server}`));
ws.on('close', (code, reason) => {
  clearTimeout(timer);
  console.log(`closed ${code} ${reason.toString()}`);
  process.exit(0);
});
ws.on('error', (error) => {
  console.error(error.message);
  process.exit(1);
});
