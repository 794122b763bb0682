// Opens the hub's status page in headless Chromium (Debian's, driven by puppeteer-core) and reports
// what a user would see, as one JSON line on standard output:
//   {"status", "csp", "console": [errors], "dialogs": [...], "pwned": bool, "text": page text,
//    "rows": [[cells]], "errors": [items]}
// after the page has shown `expect` (a text) or 20 s have passed.
//
//   node status-page.js <port> <expect> [user password]
// Exits 0 when it could report, 1 otherwise; it never runs longer than 60 s.
'use strict';
const puppeteer = require('puppeteer-core');

const [port, expect, user, password] = process.argv.slice(2);
setTimeout(() => { process.stdout.write('{"error": "still running after 60 s"}\n'); process.exit(1); }, 60000).unref();

(async () => {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // As root in a container: no sandbox; the hub's certificate is self-signed.
    args: ['--no-sandbox', '--ignore-certificate-errors', '--disable-gpu', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    const consoleErrors = [];
    const dialogs = [];
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    page.on('pageerror', (e) => consoleErrors.push('pageerror: ' + e.message));
    page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
    if (user !== undefined) await page.authenticate({ username: user, password });
    const response = await page.goto(`https://127.0.0.1:${port}/status`, { waitUntil: 'load', timeout: 20000 });
    let shown = false;
    try {
      await page.waitForFunction((t) => document.body.innerText.includes(t), { timeout: 20000, polling: 100 }, expect);
      shown = true;
    } catch (e) {
      // Reported below as what the page shows.
    }
    // One more poll, so that anything a poll would run has run.
    await new Promise((r) => setTimeout(r, 2500));
    const seen = await page.evaluate(() => ({
      pwned: window.__pwned === true,
      text: document.body.innerText,
      rows: [...document.querySelectorAll('#nodes tr')].map((tr) => [...tr.children].map((td) => td.textContent)),
      errors: [...document.querySelectorAll('#errors li')].map((li) => li.textContent),
      images: document.images.length,
    }));
    process.stdout.write(JSON.stringify({
      status: response.status(), csp: response.headers()['content-security-policy'] || '', shown,
      console: consoleErrors, dialogs, ...seen,
    }) + '\n');
  } finally {
    await browser.close();
  }
})().catch((e) => { process.stdout.write(JSON.stringify({ error: String(e) }) + '\n'); process.exit(1); });
