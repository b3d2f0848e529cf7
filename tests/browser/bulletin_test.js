// The wall's HTML bulletin in a real browser: brimlet-wall exports a wall
// holding box-drawing glyphs and hostile text (script tags, an image with an
// error handler, an escape sequence); the system's Chromium, driven headless
// through puppeteer-core, opens the page. Checked: the page shows exactly the
// text bulletin (brimlet.txt), glyphs included, in the door's colours, and
// runs no script, loads nothing and has no element but its own.
//
// node bulletin_test.js TOOL [PICTURE.png]
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { findBrowser } = require('./find_browser');

const [tool, picture] = process.argv.slice(2);

// Wall lines in code page 437, each ended by CR LF, 40 in all.
function wallFile(fields) {
  const lines = fields.slice();
  while (lines.length < 40) lines.push(Buffer.alloc(0));
  return Buffer.concat(lines.flatMap((l) => [Buffer.from(l, 'latin1'), Buffer.from('\r\n')]));
}

(async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brimlet-bulletin-'));
  let browser;
  try {
    const wall = path.join(root, 'wall');
    const out = path.join(root, 'bulletins');
    fs.mkdirSync(wall);
    fs.mkdirSync(out);
    fs.writeFileSync(path.join(wall, 'brimlet.his'), wallFile([
      'SYSOP', 'Welcome! \xdb\xdb\xb2\xb2\xb1\xb1\xb0\xb0 \xc9\xcd\xbb \x03\x04\x05\x06',
      '<script>window.ran=1</script>', '<img src=x onerror="window.ran=2">',
      'EVE', '\x1b[2J</pre><script src="http://127.0.0.1:9/x.js"></script>&amp;',
      'JOHN SMITH', 'Caf\x82 \xae au lait \xaf',
    ]));
    execFileSync(tool, ['-y', wall, 'export', out], { encoding: 'utf8' });
    const text = fs.readFileSync(path.join(out, 'brimlet.txt'), 'utf8');

    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--no-proxy-server'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({
      executablePath: findBrowser(), headless: true, args, userDataDir: path.join(root, 'profile'),
      defaultViewport: { width: 720, height: 300 },
    });
    const page = await browser.newPage();
    const requests = [];
    const dialogs = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await page.goto('file://' + path.join(out, 'brimlet.html'), { waitUntil: 'load' });

    const seen = await page.evaluate(() => {
      const colourOf = (test) => {
        const span = [...document.querySelectorAll('#wall span')].find((e) => test(e.textContent));
        return span ? getComputedStyle(span).color : 'none';
      };
      return {
      text: document.getElementById('wall').textContent,
      ran: window.ran,
      scripts: document.scripts.length,
      elements: [...document.body.querySelectorAll('*')].map((e) => e.tagName)
        .filter((t) => t !== 'PRE' && t !== 'SPAN'),
      textColour: colourOf((t) => t.startsWith('Welcome!')),
      authorColour: colourOf((t) => t.trim() === '< SYSOP'),
      };
    });
    assert.equal(seen.text, text, 'the page shows the text bulletin');
    assert.ok(seen.text.includes('Welcome! ██▓▓▒▒░░ ╔═╗ ♥♦♣♠'), 'CP437 glyphs');
    assert.ok(seen.text.includes('<img src=x onerror="window.ran=2">  '), 'hostile text shown as text');
    assert.ok(seen.text.includes(' < <script>window.ran'), 'a hostile author shown as text');
    assert.ok(seen.text.includes('Café « au lait »'));
    assert.equal(seen.ran, undefined, 'no script ran');
    assert.equal(seen.scripts, 0);
    assert.deepEqual(seen.elements, []);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(requests.filter((u) => !u.startsWith('file://')), [], 'nothing loaded');
    assert.equal(seen.textColour, 'rgb(85, 255, 255)', 'one-liners in light cyan');
    assert.equal(seen.authorColour, 'rgb(170, 170, 170)', 'authors in light grey');
    if (picture) await page.screenshot({ path: picture });
    console.log('bulletin page: glyphs shown, no script run');
  } finally {
    if (browser) await browser.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
