// The wall's HTML bulletin in a real browser: brimlet-wall exports a wall
// holding box-drawing glyphs and hostile text (script tags, an image with an
// error handler, an escape sequence); the system's Chromium, driven headless
// through puppeteer-core, opens the page. Checked: the page is a heading and a
// list of the one-liners, each with its author as one item, glyphs included,
// in the door's colours; it runs no script, loads nothing and has no element
// but its own; axe-core finds nothing to say about it, on a wide screen or a
// phone's, where nothing runs off to the side. And brimlet.ans, written
// whole into xterm.js as cat would, shows nothing of its SAUCE record.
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

    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--no-proxy-server'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({
      executablePath: findBrowser(), headless: true, args, userDataDir: path.join(root, 'profile'),
      defaultViewport: { width: 860, height: 300 },
    });
    const page = await browser.newPage();
    const requests = [];
    const dialogs = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await page.goto('file://' + path.join(out, 'brimlet.html'), { waitUntil: 'load' });

    const entries = JSON.parse(fs.readFileSync(path.join(out, 'brimlet.json'), 'utf8')).entries;
    const seen = await page.evaluate(() => {
      const colourOf = (selector, test) => {
        const e = [...document.querySelectorAll(selector)].find((x) => test(x.textContent));
        return e ? getComputedStyle(e).color : 'none';
      };
      return {
        items: [...document.querySelectorAll('#wall > li')].map((li) => li.textContent),
        heading: [...document.querySelectorAll('main h1')].map((h) => h.textContent),
        ran: window.ran,
        scripts: document.scripts.length,
        elements: [...document.body.querySelectorAll('*')].map((e) => e.tagName)
          .filter((t) => !['MAIN', 'H1', 'OL', 'LI', 'SPAN'].includes(t)),
        textColour: colourOf('#wall .text', (t) => t.startsWith('Welcome!')),
        authorColour: colourOf('#wall .by', (t) => t.endsWith('SYSOP')),
      };
    });
    // Each one-liner with its author is one item of the list, as a screen
    // reader reads it: the one-liner, "by" and the author.
    assert.deepEqual(seen.heading, ['Brimlet one-liners']);
    assert.deepEqual(seen.items, entries.slice(0, 10).map((e) =>
      e.text + ' < by ' + e.author + (e.board ? '@' + e.board : '')), 'one item per one-liner');
    assert.ok(seen.items[0].includes('Welcome! ██▓▓▒▒░░ ╔═╗ ♥♦♣♠'), 'CP437 glyphs');
    assert.ok(seen.items.some((t) => t.startsWith('<img src=x onerror="window.ran=2">')),
      'hostile text shown as text');
    assert.ok(seen.items.some((t) => t.endsWith(' < by <script>window.ran=1</script>')),
      'a hostile author shown as text');
    assert.ok(seen.items.includes('Café « au lait » < by JOHN SMITH'));
    assert.equal(seen.ran, undefined, 'no script ran');
    assert.equal(seen.scripts, 0);
    assert.deepEqual(seen.elements, []);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(requests.filter((u) => !u.startsWith('file://')), [], 'nothing loaded');
    assert.equal(seen.textColour, 'rgb(85, 255, 255)', 'one-liners in light cyan');
    assert.equal(seen.authorColour, 'rgb(170, 170, 170)', 'authors in light grey');
    if (picture) await page.screenshot({ path: picture });

    // axe-core, the web's accessibility checker, finds nothing to say, on a
    // wide screen and on a phone's.
    const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
    const audit = async () => {
      await page.evaluate(axeSource);
      return page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ['violations'] });
        return r.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
      });
    };
    // (Its script is let in past the page's policy, which allows none.)
    await page.setBypassCSP(true);
    await page.reload({ waitUntil: 'load' });
    assert.deepEqual(await audit(), [], 'axe-core on a wide screen');

    // A phone's width: nothing runs off to the side, every author is in view.
    await page.setViewport({ width: 360, height: 740, isMobile: true, hasTouch: true });
    await page.goto('file://' + path.join(out, 'brimlet.html'), { waitUntil: 'load' });
    const phone = await page.evaluate(() => ({
      width: document.documentElement.scrollWidth,
      view: window.innerWidth,
      outside: [...document.querySelectorAll('#wall .by, #wall .text')]
        .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5)
        .map((e) => e.textContent),
    }));
    assert.ok(phone.width <= phone.view, 'no sideways scrolling on a phone: ' + JSON.stringify(phone));
    assert.deepEqual(phone.outside, [], 'every one-liner and author within the phone\'s width');
    assert.deepEqual(await audit(), [], 'axe-core on a phone');

    // brimlet.ans as cat shows it on a terminal of today: the whole file
    // leaves xterm.js's screen and cursor as its text alone (up to the
    // end-of-file mark) does.
    const ans = fs.readFileSync(path.join(out, 'brimlet.ans'));
    const mark = ans.indexOf(0x1a);
    assert.ok(mark > 0 && ans.length - mark === 131, 'the SAUCE record behind the end-of-file mark');
    const xterm = path.dirname(path.dirname(require.resolve('@xterm/xterm')));
    await page.setBypassCSP(false);
    await page.goto('about:blank');
    await page.addScriptTag({ path: path.join(xterm, 'lib', 'xterm.js') });
    const shown = await page.evaluate(async (whole, cut) => {
      const show = async (bytes) => {
        const div = document.createElement('div');
        document.body.appendChild(div);
        const term = new Terminal({ cols: 80, rows: 25 });
        term.open(div);
        await new Promise((r) => term.write(Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0)), r));
        const b = term.buffer.active;
        const rows = [];
        for (let y = 0; y < 25; y++) rows.push(b.getLine(y).translateToString(true));
        const at = [b.cursorX, b.cursorY];
        term.dispose();
        return { rows, at };
      };
      return { whole: await show(whole), text: await show(cut) };
    }, ans.toString('base64'), ans.subarray(0, mark).toString('base64'));
    assert.deepEqual(shown.whole, shown.text, 'cat shows nothing of the SAUCE record');
    assert.ok(shown.text.rows[0].includes('Welcome!'));
    console.log('bulletin page: one item per one-liner, no script run, axe-core content, SAUCE unseen');
  } finally {
    if (browser) await browser.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
