// A minimal back-end node: registers its name with the hub, links, announces one subnode, answers
// "http" requests with a greeting and echoes WebSocket clients' messages back to them as the
// node's own messages ("client-ws" events), binary ones as binary when the hub relays them.
//
//   npm install ws
//   node minimal-node.js <hub host> <hub port> <name>
// Set NODE_EXTRA_CA_CERTS to the hub's CA file when its certificate is not signed by a public CA.
// Credentials, when the hub asks for them: SERVERHUB_NODE_TOKEN (a bearer token) and/or
// SERVERHUB_NODE_CERT and SERVERHUB_NODE_KEY (PEM files of a client certificate and its key).
'use strict';
const fs = require('fs');
const https = require('https');
const WebSocket = require('ws');

const [host, port, name] = process.argv.slice(2);
const token = process.env.SERVERHUB_NODE_TOKEN;
const { SERVERHUB_NODE_CERT: certFile, SERVERHUB_NODE_KEY: keyFile } = process.env;
// Sent on /reg and on the link alike.
const credentials = {
  headers: token ? { Authorization: `Bearer ${token}` } : {},
  ...(certFile ? { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) } : {}),
};
const subnode = 'main';
let eventContext = 0;

// The hub's 7-bit packing of binary data into JSON text: for n bytes, byte i < n is d[i] >> 1, then
// one byte per block of up to 7 bytes holds their low bits, the block's first byte highest.
function binToUTF8(d) {
  const n = d.length;
  const out = Buffer.alloc(n + Math.ceil(n / 7));
  for (let i = 0; i < n; i++) out[i] = d[i] >> 1;
  for (let k = 0; 7 * k < n; k++) {
    const m = Math.min(7, n - 7 * k);
    for (let j = 0; j < m; j++) out[n + k] |= (d[7 * k + j] & 1) << (m - 1 - j);
  }
  return out.toString('latin1');
}

// The inverse: N packed bytes give floor(7N / 8). A text no packing gives throws.
function utf8ToBin(text) {
  if (text.length % 8 === 1 || /[^\x00-\x7f]/.test(text)) throw new Error('not a packed text');
  const p = Buffer.from(text, 'latin1');
  const n = Math.floor((7 * p.length) / 8);
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i++) {
    const k = Math.floor(i / 7);
    const m = Math.min(7, n - 7 * k);
    out[i] = (p[i] << 1) | ((p[n + k] >> (m - 1 - (i % 7))) & 1);
  }
  return out;
}

function envelope(type, contextID, payload) {
  return JSON.stringify({ type, contextID, sentTS: Date.now(), payload });
}

function register(done) {
  // "binary": true asks for binary relaying; the link's 101 says whether this hub does it.
  const body = JSON.stringify({ name, version: { example: '1', binary: true } });
  const request = https.request({ host, port, path: '/reg', method: 'POST', ...credentials }, (response) => {
    let id = '';
    response.on('data', (chunk) => { id += chunk; });
    response.on('end', () => {
      if (response.statusCode !== 200) return done(new Error(`${response.statusCode} ${response.statusMessage}`));
      done(null, id);
    });
  });
  request.on('error', done);
  request.end(body);
}

function link(id) {
  const ws = new WebSocket(`wss://${host}:${port}/link/${id}`, credentials);
  const send = (type, contextID, payload) => ws.send(envelope(type, contextID, payload));
  const event = (eventName, data) => send('event', (eventContext += 2), { name: eventName, data });
  let binary = false;

  ws.on('upgrade', (response) => { binary = response.headers['x-hub-binary'] === '7bit'; });
  ws.on('open', () => {
    console.log(`linked as ${id}, binary relaying ${binary ? 'on' : 'off'}`);
    event('endpoint-added', { name: subnode, group: 'example', pingable: false });
  });
  ws.on('message', (text) => {
    const message = JSON.parse(text.toString());
    if (message.type !== 'request') return;
    const { request, data } = message.payload;
    if (request === 'http') {
      send('response', message.contextID,
        { statusCode: 200, statusMsg: 'OK', headers: { 'Content-Type': 'text/plain' },
          body: `hello from ${name}: ${data.method} ${data.uri}\n`, utf8: true });
    } else if (request === 'connect' || request === 'disconnect') {
      send('response', message.contextID, {});
    } else if (request === 'ws') {
      // An answer's payload would reach the client too: the echo goes as an event only.
      if (binary && data.binary) {
        let bytes;
        try {
          bytes = utf8ToBin(data.msg);
        } catch (error) {
          return console.log(`dropped a message of ${data.client}: ${error.message}`);
        }
        event('client-ws', { client: data.client, msg: binToUTF8(bytes), binary: true });
      } else {
        event('client-ws', { client: data.client, msg: data.msg });
      }
    }
  });
  ws.on('close', (code, reason) => {
    console.log(`link closed ${code} ${reason}; registering again in 2 s`);
    setTimeout(start, 2000);
  });
  ws.on('error', (error) => console.log(`link error: ${error.message}`));
}

function start() {
  register((error, id) => {
    if (error) {
      console.log(`registration failed: ${error.message}; again in 2 s`);
      return setTimeout(start, 2000);
    }
    link(id);
  });
}

// Run as a program; required, it lends its packing (as the tests' stand-in hub does).
if (require.main === module) start();
module.exports = { binToUTF8, utf8ToBin };
