// The door's first screen on a terminal whose palette black is not its
// background: xterm.js with its default theme (background #000000, black
// #2e3436, as GNOME Terminal and Windows Terminal have it too), in the
// system's Chromium, headless. The built door runs with the caller on pipes
// until its menu waits for a key; every byte it sent goes into xterm.js, and
// the picture of the terminal is read back pixel by pixel: every blank cell
// must show one and the same colour. The same bytes without the colours the
// door sends before its first clear must not (so the check sees the fault it
// is for).
//
// node first_screen_test.js DOOR [PICTURE.png]
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { findBrowser } = require('./find_browser');

const [door, picture] = process.argv.slice(2);
const esc = '\x1b';
const menuWait = esc + '[24;1H' + esc + '[0;1;30;40m'; // the menu's key wait
const firstColours = esc + '[0;37;40m';

// Runs the door for a caller on pipes (UTF-8, as xterm.js reads it) until its
// menu waits for a key; gives every byte it sent up to then.
function firstScreenBytes(root) {
  const node = path.join(root, 'node');
  const wall = path.join(root, 'wall');
  fs.mkdirSync(node);
  fs.mkdirSync(wall);
  fs.writeFileSync(path.join(node, 'DORINFO1.DEF'),
    ['TEST BBS', 'SYSOP', 'NAME', 'COM1', '38400 BAUD,N,8,1', '0', 'JOHN', 'SMITH', 'CITY', '1',
     '100', '30', ''].join('\r\n'));
  const env = { PATH: process.env.PATH, HOME: root, BRIMLET_COM1: 'stdio,utf8',
                BRIMLET_LOCAL: 'off', BRIMLET_SPEAKER: 'off' };
  const child = spawn(door, [node, wall], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let got = Buffer.alloc(0);
    let err = '';
    let done = false;
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      got = Buffer.concat([got, d]);
      const text = got.toString('latin1');
      const menu = text.indexOf('Press W to see Who Wrote What');
      const wait = menu < 0 ? -1 : text.indexOf(menuWait, menu);
      if (!done && wait >= 0) {
        done = true;
        const bytes = got.subarray(0, wait + menuWait.length);
        child.stdin.end('q');
        child.on('exit', () => resolve(bytes));
      }
    });
    child.on('exit', (code) => {
      if (!done) reject(new Error('the door ended with ' + code + ' before its menu: ' + err));
    });
  });
}

// The colours of the centre pixel of every blank cell (but the cursor's) of
// the 80x24 terminal after these bytes: {colour: cells}; the picture is also
// kept at picturePath when one is given.
async function blankCellColours(page, bytes, picturePath) {
  await page.evaluate(async (data) => {
    document.body.innerHTML = '<div id="t"></div>';
    const term = new Terminal({ cols: 80, rows: 24, cursorBlink: false, fontSize: 15 });
    term.open(document.getElementById('t'));
    const raw = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    await new Promise((r) => term.write(raw, r));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const buffer = term.buffer.active;
    const blanks = [];
    for (let y = 0; y < 24; y++) {
      const line = buffer.getLine(buffer.viewportY + y);
      for (let x = 0; x < 80; x++) {
        const chars = line.getCell(x).getChars();
        if ((chars === '' || chars === ' ') && !(x === buffer.cursorX && y === buffer.cursorY))
          blanks.push([x, y]);
      }
    }
    window.blanks = blanks;
    window.term = term;
  }, Buffer.from(bytes).toString('base64'));
  const screen = await page.$('.xterm-screen');
  const shot = await screen.screenshot({ encoding: 'base64' });
  if (picturePath) fs.writeFileSync(picturePath, Buffer.from(shot, 'base64'));
  return page.evaluate(async (png) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + png;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const cw = img.width / 80, ch = img.height / 24;
    const counts = {};
    for (const [x, y] of window.blanks) {
      const p = ctx.getImageData(Math.floor((x + 0.5) * cw), Math.floor((y + 0.5) * ch), 1, 1).data;
      const colour = 'rgb(' + p[0] + ', ' + p[1] + ', ' + p[2] + ')';
      counts[colour] = (counts[colour] || 0) + 1;
    }
    window.term.dispose();
    return { counts, width: img.width, height: img.height, blanks: window.blanks.length };
  }, shot);
}

(async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brimlet-first-screen-'));
  let browser;
  try {
    const bytes = await firstScreenBytes(root);
    const text = bytes.toString('latin1');
    assert.ok(text.startsWith(firstColours + esc + '[2J' + esc + '[H'),
      'the session opens with the PC colours, then the clear: ' + JSON.stringify(text.slice(0, 24)));

    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--no-proxy-server',
                  '--force-device-scale-factor=1'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({
      executablePath: findBrowser(), headless: true, args, userDataDir: path.join(root, 'profile'),
      defaultViewport: { width: 1000, height: 600 },
    });
    const page = await browser.newPage();
    await page.setContent('<!doctype html><html><head></head><body></body></html>');
    const xterm = path.dirname(path.dirname(require.resolve('@xterm/xterm')));
    await page.addStyleTag({ path: path.join(xterm, 'css', 'xterm.css') });
    await page.addScriptTag({ path: path.join(xterm, 'lib', 'xterm.js') });
    const theme = await page.evaluate(() => {
      const t = new Terminal();
      const o = t.options.theme || {};
      t.dispose();
      return { background: o.background, black: o.black };
    });
    // The default theme: no colours given, xterm.js's own apply.
    assert.equal(theme.background, undefined);

    const fixed = await blankCellColours(page, bytes, picture);
    const colours = Object.keys(fixed.counts);
    assert.ok(fixed.blanks > 1000, 'most of the first screen is blank: ' + fixed.blanks);
    assert.deepEqual(colours.length, 1,
      'every blank cell of the first screen is one colour: ' + JSON.stringify(fixed.counts));

    // Without the colours before the first clear, the page has two.
    const without = Buffer.from(text.slice(firstColours.length), 'latin1');
    const striped = await blankCellColours(page, without);
    assert.ok(Object.keys(striped.counts).length > 1,
      'without them the cleared page and the black drawn on it differ: ' +
      JSON.stringify(striped.counts));
    console.log('first screen: ' + fixed.blanks + ' blank cells, all ' + colours[0] +
                '; without the colours first: ' + JSON.stringify(striped.counts));
  } finally {
    if (browser) await browser.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
