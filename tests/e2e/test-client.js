// A WebSocket client for the hub's end-to-end tests: opens wss://127.0.0.1:<port><path> and
// reports what happens, one line each, on standard output:
//   open | message <text> | message <n> bytes | binary <n> <md5> | sent <n> <md5> |
//   closed <code> <reason> | error <text>
// In a message's text a backslash is written \\ and a line feed \n; texts over 256 bytes are
// given by length only. A binary message is given by its length and the MD5 of its bytes.
// Standard input: each line is sent as one text frame, except
//   {"binary": "<hex>"}   sent as one binary frame with those bytes
//   {"random": <n>}       sent as one binary frame of n random bytes, reported as "sent"
//   {"pause": <ms>}       stops reading from the socket for that long
//   {"close": <code>}     closes the WebSocket with that code
//
//   node test-client.js <port> <path>
// Exits 0 after the close, 1 on an error, 2 when it did not open within 20 s; it never runs
// longer than 120 s.
'use strict';
const crypto = require('crypto');
const readline = require('readline');
const WebSocket = require('ws');

const [port, path] = process.argv.slice(2);
const ws = new WebSocket(`wss://127.0.0.1:${port}${path}`,
  { rejectUnauthorized: false, maxPayload: 256 * 1024 * 1024 });
const openTimer = setTimeout(() => { print('error not opened in 20 s'); process.exit(2); }, 20000);
setTimeout(() => { print('error still running after 120 s'); process.exit(2); }, 120000).unref();

function print(line) {
  process.stdout.write(line + '\n');
}

ws.on('open', () => {
  clearTimeout(openTimer);
  print('open');
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    let command = null;
    if (/^\{"(binary|random|pause|close)":/.test(line)) command = JSON.parse(line);
    if (command && command.binary !== undefined) ws.send(Buffer.from(command.binary, 'hex'), { binary: true });
    else if (command && command.random !== undefined) {
      const bytes = crypto.randomBytes(command.random);
      ws.send(bytes, { binary: true });
      print(`sent ${bytes.length} ${md5(bytes)}`);
    }
    else if (command && command.pause !== undefined) {
      ws.pause();
      setTimeout(() => ws.resume(), command.pause);
    } else if (command && command.close !== undefined) ws.close(command.close);
    else ws.send(line);
  });
});
function md5(bytes) {
  return crypto.createHash('md5').update(bytes).digest('hex');
}

ws.on('message', (data, isBinary) => {
  if (isBinary) return print(`binary ${data.length} ${md5(data)}`);
  const text = data.toString();
  if (data.length > 256) print(`message ${data.length} bytes`);
  else print(`message ${text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n')}`);
});
ws.on('close', (code, reason) => {
  clearTimeout(openTimer);
  print(`closed ${code} ${reason.toString()}`);
  process.exit(0);
});
ws.on('error', (error) => {
  clearTimeout(openTimer);
  print(`error ${error.message}`);
  process.exit(1);
});
