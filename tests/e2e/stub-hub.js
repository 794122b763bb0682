// A stand-in for the hub in the node agent's end-to-end tests, where the hub's own side of a
// feature is not what is tested: answers POST /reg with a fixed node ID, takes the link on
// /link/<that ID>, offering binary relaying or not, sends the node the requests written to its
// standard input and prints what the node sends. Its packing is examples/minimal-node.js's.
//
//   node stub-hub.js <certificate.pem> <key.pem> [options as JSON]
//
// Options: regBinary: true   "X-Hub-Binary: 7bit" on the answer to /reg
//          linkBinary: true  the same on the link's 101
// Prints one line per event:
//   listening <port> | reg <body> | linked | closed <code>
//   response <contextID> <payload>    a packed "body" ("utf8": false) is shown as {length, md5} of
//                                     its bytes
//   error <contextID> <payload>
//   client-ws <client> <"binary" member, or -> <length> <md5>    of the message's bytes, unpacked
//                                     when "binary" is true
//   event <name> <data>
// Standard input takes one JSON command per line, each sent as a request with the next odd ID:
//   {"http": {method, uri, headers, file, packed}}   "body" is the file's bytes, packed (with
//                                     "utf8": false) when packed is true, else as UTF-8 text
//   {"connect": {ref, uri}} | {"disconnect": "<uid>"}
//   {"ws": {client, file | text | msg, binary}}       a file's bytes go packed; msg goes as it is
// Exits after 120 s at the latest.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const path = require('path');
const readline = require('readline');
const WebSocket = require('ws');
const { binToUTF8, utf8ToBin } = require(path.join(__dirname, '../../examples/minimal-node.js'));

const [certFile, keyFile, optionsText] = process.argv.slice(2);
const options = optionsText ? JSON.parse(optionsText) : {};
const nodeID = '0123456789abcdef0123456789abcdef';
let link = null;
let contextID = 1;

function print(line) {
  process.stdout.write(line + '\n');
}

function digest(bytes) {
  return { length: bytes.length, md5: crypto.createHash('md5').update(bytes).digest('hex') };
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
  (request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      if (request.method !== 'POST' || request.url !== '/reg') {
        response.writeHead(404);
        return response.end();
      }
      print(`reg ${body.trim()}`);
      response.writeHead(200, options.regBinary ? { 'X-Hub-Binary': '7bit' } : {});
      response.end(nodeID);
    });
  });
const links = new WebSocket.Server({ noServer: true, maxPayload: 256 * 1024 * 1024 });
links.on('headers', (headers) => {
  if (options.linkBinary) headers.push('X-Hub-Binary: 7bit');
});
server.on('upgrade', (request, socket, head) => {
  if (request.url !== `/link/${nodeID}`) return socket.destroy();
  links.handleUpgrade(request, socket, head, (ws) => {
    link = ws;
    print('linked');
    ws.on('message', (text) => shown(JSON.parse(text.toString())));
    ws.on('close', (code) => {
      link = null;
      print(`closed ${code}`);
    });
  });
});

function shown(message) {
  const { type, payload } = message;
  if (type === 'response' && payload && payload.utf8 === false && typeof payload.body === 'string') {
    const body = digest(utf8ToBin(payload.body));
    print(`response ${message.contextID} ${JSON.stringify({ ...payload, body })}`);
  } else if (type === 'response' || type === 'error') {
    print(`${type} ${message.contextID} ${JSON.stringify(payload)}`);
  } else if (type === 'event' && payload.name === 'client-ws') {
    const { client, msg } = payload.data;
    const bytes = payload.data.binary === true ? utf8ToBin(msg) : Buffer.from(msg, 'utf8');
    const { length, md5 } = digest(bytes);
    print(`client-ws ${client} ${'binary' in payload.data ? payload.data.binary : '-'} ${length} ${md5}`);
  } else if (type === 'event') {
    print(`event ${payload.name} ${JSON.stringify(payload.data)}`);
  }
}

function request(name, data) {
  link.send(JSON.stringify({ type: 'request', contextID, sentTS: Date.now(), payload: { request: name, data } }));
  contextID += 2;
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  if (!link) return print('error no link');
  if (command.http) {
    const { file, packed, ...data } = command.http;
    const bytes = file ? fs.readFileSync(file) : Buffer.alloc(0);
    request('http', { ...data, body: packed ? binToUTF8(bytes) : bytes.toString('utf8'), utf8: !packed });
  } else if (command.connect) {
    request('connect', command.connect);
  } else if (command.disconnect) {
    request('disconnect', command.disconnect);
  } else if (command.ws) {
    const { file, text, ...data } = command.ws;
    if (file) data.msg = binToUTF8(fs.readFileSync(file));
    if (text !== undefined) data.msg = text;
    request('ws', data);
  }
});

server.listen(0, '127.0.0.1', () => print(`listening ${server.address().port}`));
setTimeout(() => process.exit(0), 120000).unref();
