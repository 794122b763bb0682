// Start-up time of the hub: starts it `runs` times in the given folder and measures, from the
// spawn, how long until its ONLINE line appears on standard output; stops each start with SIGTERM
// and waits for its exit before the next.
//
//   node startup.js <hub executable> <working folder> <runs>
// The environment (CONFIGURATION, LOG_FILENAME, ...) is passed on to the hub. Prints one JSON line:
// {"samplesMs": [...], "medianMs"}. Exits 1 when a start did not reach ONLINE within 20 s.
'use strict';
const { spawn } = require('child_process');

const [hub, folder, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const samples = [];

function once() {
  return new Promise((resolve, reject) => {
    const began = process.hrtime.bigint();
    const child = spawn(hub, [], { cwd: folder, stdio: ['ignore', 'pipe', 'pipe'] });
    let online = false;
    let text = '';
    const deadline = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no ONLINE line within 20 s; the hub printed:\n${text.slice(-2000)}`));
    }, 20000);
    const look = (chunk) => {
      if (online) return;
      text += chunk.toString();
      if (/IS ONLINE/.test(text)) {
        online = true;
        samples.push(Number(process.hrtime.bigint() - began) / 1e6);
        child.kill('SIGTERM');
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', () => {
      clearTimeout(deadline);
      if (online) resolve();
    });
  });
}

(async () => {
  try {
    for (let i = 0; i < runs; i++) await once();
  } catch (error) {
    console.error(`startup: ${error.message}`);
    process.exit(1);
  }
  const sorted = [...samples].sort((a, b) => a - b);
  const medianMs = sorted[Math.floor(sorted.length / 2)];
  console.log(JSON.stringify({ samplesMs: samples.map((s) => Math.round(s * 10) / 10), medianMs }));
})();
