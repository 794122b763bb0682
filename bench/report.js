// Turns the JSON lines bench/run collected into bench/RESULTS.md and the data file of the plot.
//
//   node report.js <results.jsonl> <RESULTS.md> <plot.dat> [<earlier results.jsonl>]
//
// With an earlier run's results, the report compares the hub's figures with that run's.
'use strict';
const fs = require('fs');

const [resultsFile, markdownFile, plotFile, baselineFile] = process.argv.slice(2);
const readLines = (file) => fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
const lines = readLines(resultsFile);
const baseline = baselineFile ? readLines(baselineFile) : [];
const one = (kind) => lines.find((l) => l.kind === kind);
const all = (kind) => lines.filter((l) => l.kind === kind);

const machine = one('machine');
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const n = sorted.length;
  if (n === 0) return NaN;
  return n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
};
const fixed = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : 'n/a');
const withUnit = (v, digits, unit) => (Number.isFinite(v) ? `${v.toFixed(digits)} ${unit}` : 'n/a');
const thousands = (v) => (Number.isFinite(v) ? Math.round(v).toLocaleString('en-US') : 'n/a');
const ratio = (a, b) => {
  if (!Number.isFinite(a) || !Number.isFinite(b) || b <= 0) return 'n/a';
  return a / b >= 0.1 ? (a / b).toFixed(2) : (a / b).toPrecision(2);
};

// Forwarded HTTPS: medians per server and mode.
const http = {};
for (const mode of ['keepalive', 'close']) {
  http[mode] = {};
  for (const server of ['hub', 'nginx', 'hub-default', 'hub-list']) {
    const runs = all('http').filter((l) => l.mode === mode && l.server === server).map((l) => l.result);
    const errors = runs.map((r) => r.connectErrors + r.readErrors + r.writeErrors + r.timeouts);
    http[mode][server] = {
      runs,
      rps: median(runs.map((r) => r.rps)),
      p50: median(runs.map((r) => r.p50)),
      p99: median(runs.map((r) => r.p99)),
      errors: median(errors),
      readErrors: median(runs.map((r) => r.readErrors)),
      requests: median(runs.map((r) => r.requests)),
      non2xx: runs.reduce((sum, r) => sum + r.non2xx, 0),
    };
  }
}
const modeName = { keepalive: 'keep-alive', close: '`Connection: close`' };

const ws = {};
for (const server of ['hub', 'nginx']) {
  const runs = all('ws').filter((l) => l.server === server).map((l) => l.result);
  ws[server] = { runs, perSecond: median(runs.map((r) => r.perSecond)), errors: runs.reduce((s, r) => s + r.errors, 0) };
}

// Memory: least-squares slope of RSS over the client count, from the steps with clients.
const idle = all('idle');
const steps = idle.filter((s) => s.clients > 0 && s.round === 1);
let slopeKB = NaN;
if (steps.length >= 2) {
  const mx = steps.reduce((s, p) => s + p.clients, 0) / steps.length;
  const my = steps.reduce((s, p) => s + p.rssKB, 0) / steps.length;
  const sxy = steps.reduce((s, p) => s + (p.clients - mx) * (p.rssKB - my), 0);
  const sxx = steps.reduce((s, p) => s + (p.clients - mx) ** 2, 0);
  slopeKB = sxy / sxx;
}
const idleNote = (one('idleNote') || {}).note || '';
const afterLoad = one('afterLoad');

const startup = (one('startup') || {}).result;

// Uploads: medians per size (MiB) and server; CPU in ms of the proxy's processes per MiB uploaded.
const uploadLines = all('upload');
const uploadSizes = [...new Set(uploadLines.map((l) => l.mib))].sort((a, b) => a - b);
const finiteMedian = (values) => median(values.filter(Number.isFinite));
const upload = {};
for (const mib of uploadSizes) {
  upload[mib] = {};
  for (const server of ['hub', 'nginx']) {
    const runLines = uploadLines.filter((l) => l.mib === mib && l.server === server);
    const runs = runLines.map((l) => l.result);
    const statuses = {};
    for (const r of runs) for (const [status, n] of Object.entries(r.statuses)) statuses[status] = (statuses[status] || 0) + n;
    upload[mib][server] = {
      runLines,
      runs,
      mbps: median(runs.map((r) => r.mbps)),
      p50: median(runs.map((r) => r.p50)),
      p99: median(runs.map((r) => r.p99)),
      cpuPerMiB: finiteMedian(runLines.map((l) => (l.result.ok > 0 ? (1000 * l.cpuSeconds) / (l.result.ok * mib) : NaN))),
      statuses,
      errors: runs.reduce((sum, r) => sum + r.connectErrors + r.readErrors + r.writeErrors + r.timeouts, 0),
      sample: (runs.find((r) => r.sample) || {}).sample || '',
      check: all('uploadCheck').find((l) => l.mib === mib && l.server === server),
    };
  }
}
const statusMix = (statuses) =>
  Object.entries(statuses).map(([status, n]) => `${status}: ${thousands(n)}`).join(', ') || 'none';
const bodyName = { random: 'random bytes', ascii: 'random printable ASCII (0x20-0x7e)' };

// Packing: bytes per second by benchmark and size.
const packingLine = one('packing');
const packing = {};
const sizes = [];
// Micro-benchmarks without a size (such as the forwarding bookkeeping): their time per iteration.
const otherBenchmarks = [];
if (packingLine && fs.existsSync(packingLine.file)) {
  for (const b of JSON.parse(fs.readFileSync(packingLine.file, 'utf8')).benchmarks) {
    const [name, size] = b.name.split('/');
    if (!/^[0-9]+$/.test(size || '')) {
      otherBenchmarks.push(b);
      continue;
    }
    if (!packing[name]) packing[name] = {};
    packing[name][size] = b.bytes_per_second;
    if (!sizes.includes(size)) sizes.push(size);
  }
}
const sizeName = (s) => (s >= 1 << 20 ? `${s / (1 << 20)} MiB` : `${s / 1024} KiB`);
const packingMeaning = {
  BM_BinToUTF8: 'pack (bytes to 7-bit text)',
  BM_UTF8ToBin: 'unpack (7-bit text to bytes)',
  BM_Memcpy: 'memcpy into a new string (the floor)',
  BM_Base64Encode: 'base64 encode (OpenSSL `EVP_EncodeBlock`)',
  BM_Base64Decode: 'base64 decode (OpenSSL `EVP_DecodeBlock`)',
};

const out = [];
const p = (s = '') => out.push(s);
p('# Benchmarks');
p();
p(`Made by \`bench/run\` on this project's development machine, ${machine.date}.` +
  (machine.quick ? ' **A quick smoke run (`--quick`): short and single runs, not figures to quote.**' : '') +
  (machine.only ? ` **Only some scenarios (\`--only ${machine.only}\`).**` : ''));
p('See the README\'s "Benchmarks" section for how to run it; the plot is [throughput.png](throughput.png).');
p();
p('## Machine');
p();
p('| | |');
p('|---|---|');
p(`| CPU | ${machine.cpu}, ${machine.cores} cores (virtual machine) |`);
p(`| Memory | ${machine.memory} |`);
p(`| Kernel | Linux ${machine.kernel} |`);
p(`| Software | g++ ${machine.gxx} (release build), nginx ${machine.nginx}, wrk ${machine.wrk}, Node.js ${machine.node} |`);
p(`| Load average (1 min) | ${machine.loadStart} at the start, ${one('end').loadEnd} at the end |`);
p();
p('## Method');
p();
const has = (kind) => all(kind).length > 0;
const uploadConnections = machine.uploadConnections || 4;
p(`Everything runs on this machine over loopback. The hub forwards to a node agent (\`serverhub-agent\`) in front ` +
  `of a local nginx serving a 13-byte static file (one worker, plain HTTP) and of a Node.js WebSocket echo ` +
  `server; nginx ${machine.nginx} (TLS with the hub's certificate and DH file, one worker per core, kept-alive ` +
  `upstream connections) proxies to the same two servers. The hub is set up alike: one I/O thread per core ` +
  '(`threads`) and one TLS context for all connections (`tls.single-context`); a second hub with the generated ' +
  'defaults runs beside it for the HTTPS figures. ' +
  (has('http')
    ? `HTTPS load: \`wrk -t2 -c50 -d${machine.seconds}s --latency\`, once with keep-alive and once with ` +
      "`-H 'Connection: close'`; "
    : '') +
  (has('ws') ? 'WebSocket: 50 clients (Node.js `ws`) each sending a short message and awaiting its echo in a loop. ' : '') +
  (has('upload')
    ? `Uploads: \`wrk -t${Math.min(2, uploadConnections)} -c${uploadConnections} -d${machine.seconds}s\` ` +
      'POSTing one body again and again (`bench/upload.lua`) ' +
      'through the hub and a second agent linked to it, and through nginx (which, like the hub, reads a body whole ' +
      'before it passes it on; here in memory), to a Node.js server (`bench/upload-sink.js`) that answers with the ' +
      "body's length only, so that the figure is the upload alone; uploads still under way when a run ends are " +
      'not counted. '
    : '') +
  `The servers' runs alternate, ${machine.runs} of each; a figure is the median of its runs. ` +
  `Load generator and servers share the ${machine.cores} cores (the load average at each run is listed below; ` +
  'other work on the machine raises it): a single run of one server varies by up to 40%, so read the ratios, ' +
  'not the third digit.');
p();
p('## Figures');
p();
if (all('http').length > 0) {
  p(`### Forwarded HTTPS, 50 connections (median of ${machine.runs})`);
  p();
  p('| Connections | hub req/s | nginx req/s | hub/nginx | hub p50 | nginx p50 | hub p99 | nginx p99 |');
  p('|---|---:|---:|---:|---:|---:|---:|---:|');
  for (const mode of ['keepalive', 'close']) {
    const h = http[mode].hub;
    const n = http[mode].nginx;
    p(`| ${modeName[mode]} | ${thousands(h.rps)} | ${thousands(n.rps)} | **${ratio(h.rps, n.rps)}** | ` +
      `${fixed(h.p50, 2)} ms | ${fixed(n.p50, 2)} ms | ${fixed(h.p99, 2)} ms | ${fixed(n.p99, 2)} ms |`);
  }
  p();
  p('With the generated defaults (one I/O thread, a new TLS context for every connection), same runs:');
  p();
  p('| Connections | hub (defaults) req/s | hub (defaults)/nginx | p50 | p99 |');
  p('|---|---:|---:|---:|---:|');
  for (const mode of ['keepalive', 'close']) {
    const d = http[mode]['hub-default'];
    p(`| ${modeName[mode]} | ${thousands(d.rps)} | ${ratio(d.rps, http[mode].nginx.rps)} | ${fixed(d.p50, 2)} ms | ` +
      `${fixed(d.p99, 2)} ms |`);
  }
  p();
  const connects = (server) => (all('reuse').find((l) => l.server === server) || {}).connects || [];
  const reuse = (server) => connects(server).join(' + ');
  if (connects('hub')[1] === 0) {
    p('Both servers keep connections alive (two requests in a row from one curl opened ' +
      `${reuse('hub')} connections to the hub, ${reuse('nginx')} to nginx). With \`Connection: close\` every ` +
      'request pays a TLS handshake (resumed) through both servers; wrk itself is then a large part of the limit.');
  } else {
    p('The hub answers one request per TLS connection and then closes it (two requests in a row from one curl ' +
      `opened ${reuse('hub')} connections to the hub, ${reuse('nginx')} to nginx), so wrk's keep-alive run against ` +
      'the hub is in effect a `Connection: close` run with a new TLS handshake for every request. With ' +
      '`Connection: close` every request pays a TLS handshake through both servers; wrk itself is then a large part ' +
      'of the limit.');
  }
  p();
  const list = http.keepalive['hub-list'];
  if (list.runs.length > 0) {
    p("The hub's own route `/list` (no node involved: the cost of the transport and TLS alone), same runs:");
    p();
    p('| Connections | hub /list req/s | p50 | p99 |');
    p('|---|---:|---:|---:|');
    for (const mode of ['keepalive', 'close']) {
      const l = http[mode]['hub-list'];
      p(`| ${modeName[mode]} | ${thousands(l.rps)} | ${fixed(l.p50, 2)} ms | ${fixed(l.p99, 2)} ms |`);
    }
    p();
  }
  if (baseline.length > 0) {
    const before = (server, mode) =>
      median(baseline.filter((l) => l.kind === 'http' && l.server === server && l.mode === mode).map((l) => l.result.rps));
    const beforeWS = median(baseline.filter((l) => l.kind === 'ws' && l.server === 'hub').map((l) => l.result.perSecond));
    const beforeMachine = baseline.find((l) => l.kind === 'machine') || {};
    const otherCPU = beforeMachine.cpu && beforeMachine.cpu !== machine.cpu;
    p(`Before and after: the same figures from an earlier run on this machine (${beforeMachine.date || 'date unknown'}, ` +
      `load average ${beforeMachine.loadStart} at its start), medians of its runs` +
      (otherCPU
        ? `. That run had another CPU (${beforeMachine.cpu}): nginx's rows show how much of a change is the ` +
          "machine's own:"
        : ':'));
    p();
    p('| Figure | earlier req/s | now req/s | now/earlier |');
    p('|---|---:|---:|---:|');
    const names = { hub: 'forwarded', 'hub-list': '`/list`', 'hub-default': 'forwarded, generated defaults', nginx: 'nginx (reference)' };
    for (const server of ['hub-list', 'hub', 'hub-default', 'nginx']) {
      for (const mode of ['keepalive', 'close']) {
        const b = before(server, mode);
        const a = http[mode][server].rps;
        p(`| ${names[server]}, ${modeName[mode]} | ${thousands(b)} | ${thousands(a)} | ${ratio(a, b)} |`);
      }
    }
    p(`| WebSocket round trips/s | ${thousands(beforeWS)} | ${thousands(ws.hub.perSecond)} | ${ratio(ws.hub.perSecond, beforeWS)} |`);
    p();
  }
  p('Every run:');
  p();
  p('| Server | Connections | req/s per run | p99 per run (ms) | socket errors per run | non-2xx | load average per run |');
  p('|---|---|---|---|---|---:|---|');
  for (const mode of ['keepalive', 'close']) {
    for (const server of ['hub', 'nginx', 'hub-default', 'hub-list']) {
      const r = http[mode][server];
      if (r.runs.length === 0) continue;
      const loads = all('http').filter((l) => l.mode === mode && l.server === server).map((l) => l.load);
      const label = { 'hub-default': 'hub (defaults)', 'hub-list': 'hub /list' }[server] || server;
      p(`| ${label} | ${modeName[mode]} | ${r.runs.map((x) => thousands(x.rps)).join(', ')} | ` +
        `${r.runs.map((x) => fixed(x.p99, 2)).join(', ')} | ` +
        `${r.runs.map((x) => thousands(x.connectErrors + x.readErrors + x.writeErrors + x.timeouts)).join(', ')} | ` +
        `${r.non2xx} | ${loads.join(', ')} |`);
    }
  }
  p();
}
if (all('ws').length > 0) {
  p(`### WebSocket relay, 50 clients (median of ${machine.runs})`);
  p();
  p('| Path | round trips/s | per run | errors |');
  p('|---|---:|---|---:|');
  p(`| hub: client → hub → agent → echo → agent → hub → client | ${thousands(ws.hub.perSecond)} | ` +
    `${ws.hub.runs.map((r) => thousands(r.perSecond)).join(', ')} | ${ws.hub.errors} |`);
  p(`| nginx: client → nginx → echo → nginx → client | ${thousands(ws.nginx.perSecond)} | ` +
    `${ws.nginx.runs.map((r) => thousands(r.perSecond)).join(', ')} | ${ws.nginx.errors} |`);
  p(`| **hub/nginx** | **${ratio(ws.hub.perSecond, ws.nginx.perSecond)}** | | |`);
  p();
}
if (uploadSizes.length > 0) {
  const body = uploadLines[0].body;
  p(`### Upload, HTTPS POST of ${bodyName[body] || body}, ${uploadConnections} connection${uploadConnections > 1 ? 's' : ''} ` +
    `(median of ${machine.runs})`);
  p();
  p('MB/s of the bodies that got a 2xx answer (1 MB = 10⁶ bytes); CPU: user and system time of the hub and ' +
    'the upload\'s agent, or of nginx\'s processes, during the runs, per MiB uploaded (the sink\'s and wrk\'s are ' +
    'not counted).');
  p();
  p('| Body | hub + agent MB/s | nginx MB/s | hub/nginx | hub p50 | nginx p50 | hub + agent CPU per MiB | ' +
    'nginx CPU per MiB | hub answers | nginx answers |');
  p('|---|---:|---:|---:|---:|---:|---:|---:|---|---|');
  for (const mib of uploadSizes) {
    const h = upload[mib].hub;
    const n = upload[mib].nginx;
    const hubRatio = h.runs.some((r) => r.ok > 0) ? ratio(h.mbps, n.mbps) : 'n/a';
    p(`| ${mib} MiB | ${fixed(h.mbps, 1)} | ${fixed(n.mbps, 1)} | **${hubRatio}** | ` +
      `${withUnit(h.p50, 1, 'ms')} | ${withUnit(n.p50, 1, 'ms')} | ${withUnit(h.cpuPerMiB, 1, 'ms')} | ` +
      `${withUnit(n.cpuPerMiB, 1, 'ms')} | ${statusMix(h.statuses)} | ${statusMix(n.statuses)} |`);
  }
  p();
  const uploadRatio = (mib) => {
    const runs = upload[mib].hub.runs;
    const ok = runs.reduce((sum, r) => sum + r.ok, 0);
    const answered = runs.reduce((sum, r) => sum + r.requests, 0);
    if (ok === 0) return `none of the hub's ${mib} MiB uploads got a 2xx answer`;
    return `${ratio(upload[mib].hub.mbps, upload[mib].nginx.mbps)} at ${mib} MiB` +
      (ok < answered ? ` (${thousands(ok)} of ${thousands(answered)} answered 2xx)` : '');
  };
  p(`**hub + agent / nginx: ${uploadSizes.map(uploadRatio).join(', ')}** (upload MB/s).`);
  p();
  // The one-off upload with the sink's SHA-256 before the runs of each size.
  const checks = [];
  for (const mib of uploadSizes) {
    for (const server of ['hub', 'nginx']) {
      const c = upload[mib][server].check;
      if (!c) continue;
      const what = c.status === '200' && c.intact
        ? '200, the sink got it byte for byte'
        : `**${c.status}**${c.status === '200' ? ', not as sent' : ''} ` +
          `(${c.answer ? `\`${c.answer.slice(0, 120)}\`` : 'an empty answer'})`;
      checks.push(`${server === 'hub' ? 'hub + agent' : 'nginx'} ${mib} MiB: ${what}`);
    }
  }
  if (checks.length > 0) p(`One upload of each before its runs, the sink asked for its SHA-256: ${checks.join('; ')}.`);
  const refused = uploadSizes.flatMap((mib) => ['hub', 'nginx'].map((server) => [mib, server, upload[mib][server]]))
    .filter(([, , u]) => u.sample);
  for (const [mib, server, u] of refused) {
    p(`Not every ${mib} MiB upload through ${server === 'hub' ? 'the hub' : 'nginx'} got a 2xx answer; the first ` +
      `other: \`${u.sample.slice(0, 160)}\`.`);
  }
  const link = one('uploadLink');
  if (link) {
    p(link.binary
      ? "The upload's agent asked for binary data and its link carries bodies that are not UTF-8 packed."
      : "The upload's agent did not ask for binary data (or the hub does not offer it): through the hub, bodies " +
        'that are not UTF-8 are refused (415).');
  }
  const after = one('afterUpload');
  if (after) {
    p(`After the uploads the hub held ${fixed(after.rssKB / 1024, 1)} MiB of RSS, the upload's agent ` +
      `${fixed(after.agentRssKB / 1024, 1)} MiB.`);
  }
  p();
  if (baseline.length > 0) {
    const beforeMachine = baseline.find((l) => l.kind === 'machine') || {};
    const earlier = baseline.filter((l) => l.kind === 'upload');
    if (earlier.length === 0) {
      p(`The earlier run (${beforeMachine.date || 'date unknown'}) measured no uploads.`);
    } else {
      p(`Before and after (the earlier run: ${beforeMachine.date || 'date unknown'}, ` +
        `${bodyName[earlier[0].body] || earlier[0].body}):`);
      p();
      p('| Figure | earlier MB/s | now MB/s | now/earlier |');
      p('|---|---:|---:|---:|');
      for (const mib of uploadSizes) {
        for (const server of ['hub', 'nginx']) {
          const b = median(earlier.filter((l) => l.mib === mib && l.server === server).map((l) => l.result.mbps));
          const a = upload[mib][server].mbps;
          p(`| ${server === 'hub' ? 'hub + agent' : 'nginx (reference)'}, ${mib} MiB | ${fixed(b, 1)} | ${fixed(a, 1)} | ` +
            `${ratio(a, b)} |`);
        }
      }
    }
    p();
  }
  p('Every run:');
  p();
  p('| Server | Body | MB/s per run | uploads per run | p99 per run (ms) | CPU s per run | socket errors | answers | ' +
    'load average per run |');
  p('|---|---|---|---|---|---|---:|---|---|');
  for (const mib of uploadSizes) {
    for (const server of ['hub', 'nginx']) {
      const u = upload[mib][server];
      p(`| ${server === 'hub' ? 'hub + agent' : 'nginx'} | ${mib} MiB | ${u.runs.map((r) => fixed(r.mbps, 1)).join(', ')} | ` +
        `${u.runs.map((r) => thousands(r.requests)).join(', ')} | ` +
        `${u.runs.map((r) => fixed(r.p99, 1)).join(', ')} | ${u.runLines.map((l) => fixed(l.cpuSeconds, 2)).join(', ')} | ` +
        `${u.errors} | ${statusMix(u.statuses)} | ${u.runLines.map((l) => l.load).join(', ')} |`);
    }
  }
  p();
}
if (idle.length > 0) {
  p('### Memory per idle secure WebSocket client');
  p();
  p('Idle `wss://` clients of a subnode of a plain test node (`tests/e2e/test-node.js`, which holds no ' +
    'upstream connection per client), so the hub keeps a TLS connection and a client entry for each. Clients ' +
    'come from several processes (at most 2,500 each) and source addresses 127.0.0.10 and up.');
  p();
  p('A fresh hub (the one of the throughput runs was stopped) with the test node linked; clients are added ' +
    'step by step, all leave, then the largest number comes back once more.');
  p();
  p('| Round | Clients | hub RSS | open fds | threads |');
  p('|---:|---:|---:|---:|---:|');
  const state = (s) => `${fixed(s.rssKB / 1024, 1)} MiB | ${s.fds} | ${s.threads} |`;
  for (const s of lines.filter((l) => l.kind === 'idle' || l.kind === 'idleAfter')) {
    const clients = s.kind === 'idleAfter'
      ? '0, all left'
      : `${thousands(s.clients)}${s.target && s.target !== s.clients ? ` (of ${thousands(s.target)})` : ''}`;
    p(`| ${s.round} | ${clients} | ${state(s)}`);
  }
  p();
  p(`**${fixed(slopeKB, 1)} kB per idle client** (least-squares slope of RSS over the steps with clients` +
    (steps.length >= 2
      ? `; between steps: ${steps.slice(1).map((s, i) => `${thousands(steps[i].clients)}→${thousands(s.clients)} ` +
          `${fixed((s.rssKB - steps[i].rssKB) / (s.clients - steps[i].clients), 1)} kB`).join(', ')}).`
      : ').'));
  if (idleNote) p(`Stopped early: ${idleNote}.`);
  const empty = idle.find((s) => s.round === 1 && s.clients === 0);
  const left = one('idleAfter');
  p();
  if (empty && left) {
    p(`15 s after all ${thousands(steps.length ? steps[steps.length - 1].clients : 0)} clients of the first round ` +
      `left, the hub's RSS was ${fixed(left.rssKB / 1024, 1)} MiB: ${fixed((100 * left.rssKB) / empty.rssKB, 0)}% ` +
      `of its ${fixed(empty.rssKB / 1024, 1)} MiB before they came.`);
  }
  if (empty && Number.isFinite(slopeKB)) {
    const mib100k = (empty.rssKB + slopeKB * 100000) / 1024;
    p(`100,000 idle clients, from the slope: about ${thousands(Math.round(mib100k))} MiB of RSS. They need ` +
      '"max-connections" of at least 100,000 (the default is 10,000) and a descriptor limit above that ' +
      '(`LimitNOFILE=` in the unit, 65536 as shipped; say 110000: one descriptor per connection and a few ' +
      'dozen of the hub\'s own).');
    p();
  }
  if (baseline.length > 0) {
    const beforeMachine = baseline.find((l) => l.kind === 'machine') || {};
    const earlierSteps = baseline.filter((l) => l.kind === 'idle' && l.clients > 0 && l.round === 1);
    const earlierEmpty = baseline.find((l) => l.kind === 'idle' && l.round === 1 && l.clients === 0);
    const earlierLeft = baseline.find((l) => l.kind === 'idleAfter');
    if (earlierSteps.length >= 2) {
      const mx = earlierSteps.reduce((s, q) => s + q.clients, 0) / earlierSteps.length;
      const my = earlierSteps.reduce((s, q) => s + q.rssKB, 0) / earlierSteps.length;
      const earlierSlope = earlierSteps.reduce((s, q) => s + (q.clients - mx) * (q.rssKB - my), 0) /
        earlierSteps.reduce((s, q) => s + (q.clients - mx) ** 2, 0);
      const top = (list) => list[list.length - 1];
      p(`Before and after (the earlier run: ${beforeMachine.date || 'date unknown'}):`);
      p();
      p('| Figure | earlier | now | now/earlier |');
      p('|---|---:|---:|---:|');
      p(`| kB per idle client | ${fixed(earlierSlope, 1)} | ${fixed(slopeKB, 1)} | ${fixed(slopeKB / earlierSlope, 2)} |`);
      if (steps.length > 0) {
        p(`| hub RSS with the most clients | ${fixed(top(earlierSteps).rssKB / 1024, 1)} MiB ` +
          `(${thousands(top(earlierSteps).clients)}) | ${fixed(top(steps).rssKB / 1024, 1)} MiB ` +
          `(${thousands(top(steps).clients)}) | ${fixed(top(steps).rssKB / top(earlierSteps).rssKB, 2)} |`);
      }
      if (earlierLeft && earlierEmpty && left && empty) {
        const kept = (l, e, n) => (l.rssKB - e.rssKB) / n;
        const n = steps.length ? top(steps).clients : 1;
        p(`| kB kept per departed client (RSS after all left minus before, per client) | ` +
          `${fixed(kept(earlierLeft, earlierEmpty, top(earlierSteps).clients), 1)} | ${fixed(kept(left, empty, n), 1)} | |`);
      }
      p();
    }
  }
  const rounds = [1, 2].map((r) => idle.filter((s) => s.round === r && s.clients > 0).pop());
  if (rounds[0] && rounds[1]) {
    const percent = (100 * rounds[1].rssKB) / rounds[0].rssKB;
    p(`With ${thousands(rounds[1].clients)} clients back in the second round, the hub's RSS was ` +
      `${fixed(percent, 0)}% of the first round's with as many: ` +
      (percent <= 110
        ? 'what the first round freed stays with the process (the allocator keeps it) and serves the second.'
        : 'more than the first round freed, so memory is kept per client that has gone (to be looked into).'));
  }
  if (afterLoad) {
    p(`The hub of the throughput runs held ${fixed(afterLoad.rssKB / 1024, 1)} MiB of RSS with ${afterLoad.fds} ` +
      'open descriptors once those runs were over.');
  }
  p();
}
if (startup) {
  p('### Start-up');
  p();
  p(`From the start of the process to its ONLINE line, DH file present: **${fixed(startup.medianMs, 0)} ms** ` +
    `median of ${startup.samplesMs.length} starts (${startup.samplesMs.map((s) => fixed(s, 0)).join(', ')} ms).`);
  p();
}
if (sizes.length > 0) {
  p('### 7-bit body packing beside memcpy and base64 (Google Benchmark, MB/s of raw bytes)');
  p();
  p(`| Benchmark | ${sizes.map(sizeName).join(' | ')} |`);
  p(`|---|${sizes.map(() => '---:').join('|')}|`);
  for (const [name, bySize] of Object.entries(packing)) {
    p(`| ${packingMeaning[name] || name} | ${sizes.map((s) => thousands(bySize[s] / 1e6)).join(' | ')} |`);
  }
  p();
}
if (otherBenchmarks.length > 0) {
  p('### Other micro-benchmarks (Google Benchmark, time per iteration)');
  p();
  p('| Benchmark | time |');
  p('|---|---:|');
  for (const b of otherBenchmarks) p(`| \`${b.name}\` | ${fixed(b.real_time, 1)} ${b.time_unit} |`);
  p();
}
fs.writeFileSync(markdownFile, out.join('\n'));

// The plot's data: one row per load, then throughput and p99 (ms) of hub, nginx and the hub with
// its defaults (0 where not measured).
const row = (label, m) => [label, m.hub.rps, m.nginx.rps, m['hub-default'].rps, m.hub.p99, m.nginx.p99, m['hub-default'].p99];
const rows = [
  row('"HTTPS keep-alive"', http.keepalive),
  row('"HTTPS close"', http.close),
  ['"WebSocket round trips"', ws.hub.perSecond, ws.nginx.perSecond, 0, 0, 0, 0],
];
const plotValue = (v) => (typeof v === 'number' ? (Number.isFinite(v) ? v.toFixed(2) : 0) : v);
fs.writeFileSync(plotFile, '# load hub nginx hub_default hub_p99_ms nginx_p99_ms hub_default_p99_ms\n' +
  rows.map((r) => r.map(plotValue).join(' ')).join('\n') + '\n');
