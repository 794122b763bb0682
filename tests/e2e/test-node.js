// A back-end node for the hub's end-to-end tests: registers a name over HTTPS, links over secure
// WebSocket, announces its subnodes and answers the hub's requests as its options say.
//
//   node test-node.js <port> <name> [options as JSON]
//
// Options (all optional):
//   subnodes: [{name, group, pingable}]    announced with "endpoint-added" once linked
//   connect:  "accept" | "deny:<message>" | "silent"        answer to "connect" (default accept)
//   ws:       "echo" | "silent" | "hold"   "echo" answers {"client", "msg"} (default echo); "hold"
//             keeps the echoes until the command {"flush": true}
//   http:     "silent" | {statusCode, statusMsg, headers, body, utf8} | any JSON  the answer's
//             payload to "http" (default 200 "OK" with the request echoed as a JSON body, utf8 true)
//   httpError: "<message>"                 answer "http" with an error message instead
//   bodyFile: "<path>"                     the "http" answer's "body" is this file's text
//   routes:   {"<uri>": {http, httpError, bodyFile, delayMs}}  "http" options for requests with
//             that "uri", in place of the top-level ones
//   digestBody: true                       print an "http" request's body as {md5, length} (of
//             the bytes a packed body stands for)
//   echoBody: true                         answer "http" with the request's body, packed if it was
//   binary:   true                         ask for packed binary data; prints "binary <the link
//             101's X-Hub-Binary, or none>" before "linked"; "ws" echo answers are then exact
//             frames {"binary", "msg"}
//   delayMs:  answers are sent this long after the request (default 0)
//   autoPong: false                        leave pings unanswered
//   id:       link with this ID instead of registering
//   quiet:    true: no "request" lines (under load nobody reads them, and a full pipe would
//             block the node)
//   token:    bearer token sent on /reg and on the link; linkToken: another one for the link
//             ("" sends none)
//   cert, key: PEM files of a client certificate presented on /reg and on the link
//   localAddress: the source address (e.g. 127.0.0.7)
//
// Prints one line per event on standard output, for the test to read:
//   registered <id> | linked <id> | request <JSON payload> | closed <code> <reason> | error <text>
// Standard input takes one JSON command per line:
//   {"raw": "<text>"}                  sends the text as one frame, unchanged
//   {"event": "<name>", "data": ..., "repeat": n}   sends an event (n times, default once)
//   {"close": <code>, "reason": "..."} closes the link
//   {"terminate": true}                drops the TCP connection without a close handshake
//   {"flush": true}                    sends the answers held back by ws "hold", in order
// Exits 0 after the link has closed, 1 on an error, 2 when the link did not open within 20 s.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const WebSocket = require('ws');
const { unpack } = require('./packing');

const [port, name, optionsText] = process.argv.slice(2);
const options = optionsText ? JSON.parse(optionsText) : {};
let eventContext = 0;
const held = [];
let binaryLink = false;

function print(line) {
  process.stdout.write(line + '\n');
}

function envelope(type, contextID, payload) {
  const message = { type, contextID, sentTS: Date.now() };
  if (payload !== undefined) message.payload = payload;
  return JSON.stringify(message);
}

function tlsOptions(token) {
  const tls = { rejectUnauthorized: false, headers: {} };
  if (token) tls.headers.Authorization = `Bearer ${token}`;
  if (options.cert) tls.cert = fs.readFileSync(options.cert);
  if (options.key) tls.key = fs.readFileSync(options.key);
  if (options.localAddress) tls.localAddress = options.localAddress;
  return tls;
}

function register(done) {
  if (options.id) return done(options.id);
  const body = JSON.stringify({ name, version: options.binary ? { test: true, binary: true } : { test: true } });
  const tls = tlsOptions(options.token);
  tls.headers['Content-Length'] = Buffer.byteLength(body);
  const request = https.request(
    { host: '127.0.0.1', port, path: '/reg', method: 'POST', ...tls },
    (response) => {
      let id = '';
      response.on('data', (chunk) => { id += chunk; });
      response.on('end', () => {
        if (response.statusCode !== 200) {
          print(`error registration ${response.statusCode} ${response.statusMessage}`);
          process.exit(1);
        }
        print(`registered ${id}`);
        done(id);
      });
    });
  request.on('error', (error) => { print(`error ${error.message}`); process.exit(1); });
  request.end(body);
}

function answer(ws, request, contextID) {
  const { request: kind, data } = request;
  let reply;
  if (kind === 'connect') {
    const how = options.connect || 'accept';
    if (how === 'silent') return;
    reply = how.startsWith('deny:')
      ? envelope('error', contextID, { code: 1, type: 'denied', message: how.slice(5) })
      : envelope('response', contextID, { accepted: true });
  } else if (kind === 'ws') {
    if (options.ws === 'silent') return;
    reply = envelope('response', contextID, binaryLink ? { binary: data.binary, msg: data.msg }
      : { client: data.client, msg: data.msg });
    if (options.ws === 'hold') return held.push(reply);
  } else if (kind === 'http') {
    const route = (options.routes && options.routes[data.uri]) || options;
    if (route.http === 'silent') return;
    if (route.httpError !== undefined) {
      reply = envelope('error', contextID, { code: 1, type: 'failed', message: route.httpError });
    } else {
      let http = route.http !== undefined ? route.http
        : { statusCode: 200, statusMsg: 'OK', body: JSON.stringify(data), utf8: true };
      if (options.echoBody) http = { statusCode: 200, statusMsg: 'OK', body: data.body, utf8: data.utf8 !== false };
      if (route.bodyFile) http = { ...http, body: fs.readFileSync(route.bodyFile, 'latin1') };
      reply = envelope('response', contextID, http);
    }
    return setTimeout(() => ws.send(reply), route.delayMs || 0);
  } else {
    reply = envelope('response', contextID, {});
  }
  setTimeout(() => ws.send(reply), options.delayMs || 0);
}

register((id) => {
  const ws = new WebSocket(`wss://127.0.0.1:${port}/link/${id}`,
    { ...tlsOptions(options.linkToken !== undefined ? options.linkToken : options.token),
      autoPong: options.autoPong !== false, maxPayload: 256 * 1024 * 1024 });
  const timer = setTimeout(() => { print('error link not opened in 20 s'); process.exit(2); }, 20000);
  ws.on('upgrade', (response) => {
    if (!options.binary) return;
    const acknowledged = response.headers['x-hub-binary'];
    binaryLink = acknowledged === '7bit';
    print(`binary ${acknowledged || 'none'}`);
  });

  ws.on('open', () => {
    clearTimeout(timer);
    print(`linked ${id}`);
    for (const subnode of options.subnodes || []) {
      eventContext += 2;
      ws.send(envelope('event', eventContext, { name: 'endpoint-added', data: subnode }));
    }
    // Commands are read once the link is open.
    readline.createInterface({ input: process.stdin }).on('line', (line) => {
      if (!line.trim()) return;
      const command = JSON.parse(line);
      if (command.raw !== undefined) ws.send(command.raw);
      else if (command.event !== undefined) {
        for (let i = 0; i < (command.repeat || 1); i++) {
          eventContext += 2;
          ws.send(envelope('event', eventContext, { name: command.event, data: command.data }));
        }
      } else if (command.close !== undefined) ws.close(command.close, command.reason || '');
      else if (command.terminate) ws.terminate();
      else if (command.flush) held.splice(0).forEach((reply) => ws.send(reply));
    });
  });
  ws.on('message', (data) => {
    let message;
    try {
      message = JSON.parse(data.toString());
    } catch (error) {
      print(`error not JSON: ${data.toString().slice(0, 200)}`);
      return;
    }
    if (message.type !== 'request' || !message.payload) return;
    let shown = message.payload;
    if (options.digestBody && shown.request === 'http' && shown.data && typeof shown.data.body === 'string') {
      const body = shown.data.utf8 === false ? unpack(shown.data.body) : Buffer.from(shown.data.body, 'utf8');
      shown = { ...shown, data: { ...shown.data,
        body: { md5: crypto.createHash('md5').update(body).digest('hex'), length: body.length } } };
    }
    if (!options.quiet) print(`request ${JSON.stringify(shown)}`);
    answer(ws, message.payload, message.contextID);
  });
  ws.on('close', (code, reason) => {
    clearTimeout(timer);
    print(`closed ${code} ${reason.toString()}`);
    process.exit(0);
  });
  ws.on('error', (error) => {
    clearTimeout(timer);
    print(`error ${error.message}`);
    process.exit(1);
  });
});
