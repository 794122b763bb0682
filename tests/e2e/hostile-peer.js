// Peers that misbehave on purpose, for the hub's hardening tests. Each talks raw TCP or TLS to
// 127.0.0.1:<port> and reports on standard output, one line each:
//   ready                         the TCP connection (tcp) or the TLS session (others) is up
//   upgraded                      (noread) the hub answered the WebSocket upgrade with 101
//   received <first line>         (drip) the first line the hub sent
//   closed <ms> <bytes>           the hub ended the connection <ms> after "ready"; <bytes> sent
//                                 (drip) or read (noread)
//   error <text>
//
//   node hostile-peer.js <port> <mode> [options as JSON]
// options.count peers at once (default 1; noread: always 1), each reporting its own lines.
// Modes:
//   tcp      opens TCP and sends nothing
//   tls      completes the TLS handshake and sends nothing
//   drip     sends options.text one byte every options.intervalMs (default 100) over TLS
//   noread   completes a WebSocket upgrade on options.path over TLS, then stops reading; the
//            command line "read" on standard input starts reading again (and counting bytes)
// Exits 0 after the last "closed", 1 on an error, 2 when still open after options.deadlineMs (default
// 60000).
'use strict';
const net = require('net');
const readline = require('readline');
const tls = require('tls');

const [port, mode, optionsText] = process.argv.slice(2);
const options = optionsText ? JSON.parse(optionsText) : {};

function print(line) {
  process.stdout.write(line + '\n');
}

setTimeout(() => { print('error still open'); process.exit(2); }, options.deadlineMs || 60000).unref();

let open = 0;
for (let i = 0; i < (mode === 'noread' ? 1 : options.count || 1); ++i) peer();

function peer() {
  let readyAt = 0;
  let bytes = 0;
  const socket = mode === 'tcp'
    ? net.connect({ host: '127.0.0.1', port: Number(port) })
    : tls.connect({ host: '127.0.0.1', port: Number(port), rejectUnauthorized: false });
  open += 1;
  socket.on(mode === 'tcp' ? 'connect' : 'secureConnect', () => {
    readyAt = Date.now();
    print('ready');
    if (mode === 'drip') drip(socket, Buffer.from(options.text || ''), (n) => { bytes = n; });
    if (mode === 'noread') upgrade(socket, (n) => { bytes += n; });
  });
  socket.on('close', () => {
    print(`closed ${readyAt ? Date.now() - readyAt : -1} ${bytes}`);
    if (--open === 0) process.exit(0);
  });
  socket.on('error', (error) => {
    // A reset ends the connection as well: "close" follows and reports it.
    if (error.code !== 'ECONNRESET' && error.code !== 'EPIPE') print(`error ${error.message}`);
  });
}

function drip(socket, text, sent) {
  let firstLine = '';
  let at = 0;
  socket.on('data', (data) => {
    if (firstLine) return;
    firstLine = data.toString('latin1').split('\r\n')[0];
    print(`received ${firstLine}`);
  });
  const timer = setInterval(() => {
    if (at >= text.length || socket.destroyed) return clearInterval(timer);
    socket.write(text.subarray(at, at + 1));
    sent(++at);
  }, options.intervalMs || 100);
}

function upgrade(socket, read) {
  socket.write(`GET ${options.path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
    'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
  let head = Buffer.alloc(0);
  const onHead = (data) => {
    head = Buffer.concat([head, data]);
    const end = head.indexOf('\r\n\r\n');
    if (end < 0) return;
    socket.off('data', onHead);
    if (!head.toString('latin1').startsWith('HTTP/1.1 101')) {
      print(`error ${head.toString('latin1').split('\r\n')[0]}`);
      process.exit(1);
    }
    print('upgraded');
    socket.pause();
    readline.createInterface({ input: process.stdin }).on('line', (line) => {
      if (line.trim() !== 'read') return;
      socket.on('data', (chunk) => read(chunk.length));
      socket.resume();
    });
  };
  socket.on('data', onHead);
}
