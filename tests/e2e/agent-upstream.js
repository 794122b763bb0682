// The node agent's local servers in its end-to-end tests: HTTP and WebSocket on one port of
// 127.0.0.1.
//
//   node agent-upstream.js
// HTTP: GET /bytes/<n> answers n bytes (every byte value in turn), /zeros/<n> n zero bytes, as
// application/octet-stream; any other request is answered 200 with the JSON
// {method, url, length, md5} of its body.
// WebSocket: a connection to a path with "/slow" in it opens after half a second. Every message goes
// back as it came, with its opcode, but the text "send-binary <hex>", which is answered with those
// bytes in a binary message.
// Prints "listening <port>", then "ws <text|binary> <length> <md5>" for each WebSocket message.
// Exits after 120 s at the latest.
'use strict';
const crypto = require('crypto');
const http = require('http');
const WebSocket = require('ws');

const md5 = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const bytes = request.url.match(/^\/(bytes|zeros)\/(\d+)$/);
    if (bytes) {
      const body = Buffer.alloc(Number(bytes[2]));
      if (bytes[1] === 'bytes') for (let i = 0; i < body.length; i++) body[i] = i & 0xff;
      response.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      return response.end(body);
    }
    const body = Buffer.concat(chunks);
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({ method: request.method, url: request.url, length: body.length, md5: md5(body) }));
  });
});
const sockets = new WebSocket.Server({
  server,
  maxPayload: 256 * 1024 * 1024,
  verifyClient: (info, done) => setTimeout(() => done(true), info.req.url.includes('/slow') ? 500 : 0),
});
sockets.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    process.stdout.write(`ws ${isBinary ? 'binary' : 'text'} ${data.length} ${md5(data)}\n`);
    const text = isBinary ? '' : data.toString();
    if (text.startsWith('send-binary ')) ws.send(Buffer.from(text.slice(12), 'hex'), { binary: true });
    else ws.send(data, { binary: isBinary });
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
setTimeout(() => process.exit(0), 120000).unref();
