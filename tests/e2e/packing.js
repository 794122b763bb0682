// The hub's 7-bit packing of binary data into JSON text, for the test peers: each byte's top seven
// bits in place, then one byte per block of up to seven with their low bits (the block's first
// byte highest).
'use strict';

function pack(data) {
  const n = data.length;
  const out = Buffer.alloc(n + Math.ceil(n / 7));
  for (let i = 0; i < n; i++) out[i] = data[i] >> 1;
  for (let k = 0; k * 7 < n; k++) {
    const m = Math.min(7, n - k * 7);
    let low = 0;
    for (let j = 0; j < m; j++) low = (low << 1) | (data[k * 7 + j] & 1);
    out[n + k] = low;
  }
  return out.toString('latin1');
}

function unpack(text) {
  const packed = Buffer.from(text, 'latin1');
  const n = Math.floor((packed.length * 7) / 8);
  const out = Buffer.alloc(n);
  for (let k = 0; k * 7 < n; k++) {
    const m = Math.min(7, n - k * 7);
    const low = packed[n + k];
    for (let j = 0; j < m; j++) out[k * 7 + j] = ((packed[k * 7 + j] << 1) & 0xff) | ((low >> (m - 1 - j)) & 1);
  }
  return out;
}

module.exports = { pack, unpack };
