// The HTTP server that takes the uploads behind both proxies in the benchmarks: listens on
// http://127.0.0.1:<port> (0: any free port), prints "listening <port>", reads every request's body
// and answers 200 with {"bytes": <body length>} — a short answer, so that the download does not add
// to the measured upload. With the request header "X-Digest: sha256" the answer also holds the
// body's SHA-256 in hex (for a one-off byte-for-byte check; the load does not ask for it, so that
// hashing takes no CPU from the proxies). Exits after the given seconds at the latest (default 3600).
//
//   node upload-sink.js [port] [seconds]
'use strict';
const crypto = require('crypto');
const http = require('http');

const [portText, secondsText] = process.argv.slice(2);
const server = http.createServer((request, response) => {
  const hash = request.headers['x-digest'] === 'sha256' ? crypto.createHash('sha256') : null;
  let bytes = 0;
  request.on('data', (chunk) => {
    bytes += chunk.length;
    if (hash) hash.update(chunk);
  });
  request.on('end', () => {
    const answer = { bytes };
    if (hash) answer.sha256 = hash.digest('hex');
    const body = JSON.stringify(answer) + '\n';
    response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    response.end(body);
  });
  request.on('error', () => {});
});
// Kept-alive upstream connections stay open as long as the proxies keep them.
server.keepAliveTimeout = 120000;
server.headersTimeout = 125000;
server.requestTimeout = 0;
server.listen(Number(portText || 0), '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
setTimeout(() => process.exit(0), Number(secondsText || 3600) * 1000).unref();
