// The spy's page in a real browser: three doors run over socket pairs and
// publish their screens; the system's Chromium, driven headless through
// puppeteer-core, shows them. Checked: every node's cells (characters and
// colours) equal the door's own snapshot, a few cells' pixels equal the VGA
// font's glyphs in the PC colours, a caller's keys show on their node within
// a second, and doors that end (quitting, or killed) turn idle. The page
// is a sysop's overview: 50 nodes fit one 1360x1000 window, each captioned
// with its node, its caller and how long the caller has been on; a click
// enlarges one; ended nodes are greyed and can be dismissed; the cursor
// blinks without the canvas being drawn again.
//
// node spy_test.js DOOR SPY [PICTURE.png]
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const puppeteer = require('puppeteer-core');
const { findBrowser } = require('./find_browser');

const [door, spyBinary, picture] = process.argv.slice(2);
const COLS = 80, ROWS = 25;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for test() to hold (it may be async); generous for a loaded machine.
async function waitUntil(what, test, timeoutMs = 20000, everyMs = 25) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await test();
    if (last) return last;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(everyMs);
  }
}

// The VGA 8x16 glyphs as the console font holds them, read here on our own
// so the pixels are checked against the font, not against the spy.
function loadFont(unicodeOf) {
  const data = zlib.gunzipSync(fs.readFileSync('/usr/share/consolefonts/FullGreek-VGA16.psf.gz'));
  const glyphOf = new Map();
  let header, count, bytes, height;
  if (data[0] === 0x36 && data[1] === 0x04) { // PSF1: 16-bit table entries
    header = 4; count = data[2] & 1 ? 512 : 256; bytes = height = data[3];
    let p = header + count * bytes;
    for (let g = 0; g < count && p + 1 < data.length; g++) {
      let seq = false;
      for (let v; p + 1 < data.length && (v = data.readUInt16LE(p)) !== 0xffff; p += 2) {
        if (v === 0xfffe) seq = true;
        else if (!seq && !glyphOf.has(v)) glyphOf.set(v, g);
      }
      p += 2;
    }
  } else { // PSF2: UTF-8 table entries
    assert.equal(data.readUInt32LE(0), 0x864ab572, 'a PSF font expected');
    header = data.readUInt32LE(8); count = data.readUInt32LE(16);
    bytes = data.readUInt32LE(20); height = data.readUInt32LE(24);
    let p = header + count * bytes;
    for (let g = 0; g < count && p < data.length; g++) {
      let seq = false;
      while (p < data.length && data[p] !== 0xff) {
        if (data[p] === 0xfe) { seq = true; p++; continue; }
        const len = data[p] < 0x80 ? 1 : data[p] >> 5 === 6 ? 2 : data[p] >> 4 === 14 ? 3 : 4;
        const cp = data.subarray(p, p + len).toString('utf8').codePointAt(0);
        if (!seq && !glyphOf.has(cp)) glyphOf.set(cp, g);
        p += len;
      }
      p++;
    }
  }
  return {
    height,
    rows(code) {
      const g = glyphOf.get(unicodeOf[code]);
      return g === undefined ? null : data.subarray(header + g * bytes, header + g * bytes + height);
    },
  };
}

const PALETTE = [
  [0, 0, 0], [0, 0, 0xaa], [0, 0xaa, 0], [0, 0xaa, 0xaa], [0xaa, 0, 0], [0xaa, 0, 0xaa],
  [0xaa, 0x55, 0], [0xaa, 0xaa, 0xaa], [0x55, 0x55, 0x55], [0x55, 0x55, 0xff], [0x55, 0xff, 0x55],
  [0x55, 0xff, 0xff], [0xff, 0x55, 0x55], [0xff, 0x55, 0xff], [0xff, 0xff, 0x55], [0xff, 0xff, 0xff],
];

function dropFile(first, last) {
  return ['SPY TEST BBS', 'SYSOP', 'NAME', 'COM1', '38400 BAUD,N,8,1', '0', first, last,
          'SOMEWHERE', '1', '100', '45'].join('\r\n') + '\r\n';
}

// One door on a socket pair: libuv makes the child's extra 'pipe' (fd 3) a
// Unix socket pair, so the door's BRIMLET_COM1=fd:3 is its caller's line.
function startDoor(root, spyDir, name, first, last) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'DORINFO1.DEF'), dropFile(first, last));
  const snapshot = path.join(root, name + '.snapshot');
  const child = spawn(door, [dir, path.join(root, 'wall')], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    detached: true, // a session of its own: no controlling terminal, headless
    env: { ...process.env, BRIMLET_COM1: 'fd:3', BRIMLET_SPEAKER: 'off',
           BRIMLET_SNAPSHOT: snapshot, BRIMLET_SPY: path.join(spyDir, name) },
  });
  const d = { name, child, snapshot, received: '', lastByte: Date.now(), exited: null, stderr: '' };
  child.stdio[3].on('data', (b) => { d.received += b.toString('latin1'); d.lastByte = Date.now(); });
  child.stdio[3].on('error', () => {});
  child.stderr.on('data', (b) => { d.stderr += b; });
  child.on('exit', (code, signal) => { d.exited = { code, signal }; });
  d.send = (text) => child.stdio[3].write(Buffer.from(text, 'latin1'));
  d.quiet = (ms) => Date.now() - d.lastByte >= ms;
  return d;
}

function readSnapshot(file) {
  try {
    const b = fs.readFileSync(file);
    return b.length === 4000 ? b : null;
  } catch { return null; }
}

function rowsDiffering(a, b) {
  const rows = [];
  for (let r = 0; r < ROWS; r++)
    for (let c = 0; c < COLS * 2; c++)
      if (a[r * COLS * 2 + c] !== b[r * COLS * 2 + c]) { rows.push(r + 1); break; }
  return rows;
}

// Another user, made with useradd, holding count connections to port
// through connection-holder (BRIMLET_CONNECTION_HOLDER); null, with a line
// said, when the test does not run as root. stop() lets them go, removes
// the user and gives how many connections the spy closed.
async function holdConnections(port, count) {
  const holderBinary = process.env.BRIMLET_CONNECTION_HOLDER;
  if (!(process.getuid && process.getuid() === 0) || !holderBinary) {
    console.log('skipped: the loads under another user\'s connections need root');
    return null;
  }
  const { execFileSync } = require('node:child_process');
  const user = 'brimspyweb' + process.pid;
  // useradd and userdel wait for no lock: another test's may hold /etc/passwd.
  const retried = async (command, args) => {
    for (let tries = 0; ; tries++) {
      try { execFileSync(command, args, { stdio: 'ignore' }); return; } catch (e) {
        if (tries >= 50) throw e;
        await sleep(100);
      }
    }
  };
  await retried('useradd', ['--system', '--no-create-home', '--shell', '/usr/sbin/nologin',
                            '--user-group', user]);
  const id = (flag) => execFileSync('id', [flag, user]).toString().trim();
  const child = spawn('/usr/bin/setpriv', ['--reuid=' + id('-u'), '--regid=' + id('-g'), '--clear-groups',
                                          '--', holderBinary, String(port), String(count)],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  let said = '';
  child.stdout.on('data', (b) => { said += b; });
  let ended = false, removed = false;
  const exited = new Promise((r) => child.on('exit', () => { ended = true; r(); }));
  const stop = async () => {
    if (!ended) {
      child.stdin.end();
      let timer;
      await Promise.race([exited, new Promise((r) => { timer = setTimeout(r, 10000); })]);
      clearTimeout(timer);
    }
    if (!ended) child.kill('SIGKILL');
    if (!removed) {
      removed = true;
      await retried('userdel', [user]).catch(() => {});
    }
    const m = said.match(/closed (\d+)/);
    return m ? Number(m[1]) : 0;
  };
  try {
    await waitUntil('another user to hold ' + count + ' connections', () => said.includes('holding ') || ended);
  } catch (e) { await stop(); throw e; }
  if (ended) { await stop(); throw new Error('connection-holder ended: ' + said); }
  return { stop };
}

async function main() {
  assert.ok(door && spyBinary, 'usage: node spy_test.js DOOR SPY [PICTURE.png]');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brimlet-spy-test-'));
  const spyDir = path.join(root, 'spy');
  fs.mkdirSync(spyDir);
  fs.mkdirSync(path.join(root, 'wall'));
  const cleanups = [];
  try {
    // The spy on a free loopback port; it says where on its first line.
    const spy = spawn(spyBinary, ['--port', '0', '--url-file', path.join(root, 'spy.url'), spyDir],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
    cleanups.push(() => spy.kill('SIGTERM'));
    let spyOut = '';
    spy.stdout.on('data', (b) => { spyOut += b; });
    const url = await waitUntil('the spy to listen', () => (spyOut.match(/http:\/\/\S+\?token=\w+/) || [])[0]);
    assert.equal(fs.readFileSync(path.join(root, 'spy.url'), 'utf8'), url + '\n');
    assert.equal(fs.statSync(path.join(root, 'spy.url')).mode & 0o777, 0o600);

    const doors = [startDoor(root, spyDir, 'node1', 'JOHN', 'SMITH'),
                   startDoor(root, spyDir, 'node2', 'MARY', 'JONES'),
                   startDoor(root, spyDir, 'node3', 'PETER', 'BROWN')];
    cleanups.push(() => doors.forEach((d) => { if (!d.exited) d.child.kill('SIGKILL'); }));

    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--no-proxy-server'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brimlet-spy-chromium-'));
    cleanups.push(() => fs.rmSync(profile, { recursive: true, force: true }));
    const browser = await puppeteer.launch({
      executablePath: findBrowser(), headless: true, args, userDataDir: profile,
      defaultViewport: { width: 1360, height: 1000 },
    });
    cleanups.unshift(() => browser.close());
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('requestfailed', (r) => console.log('request failed:', r.url().replace(/token=\w+/, 'token=…'), r.failure() && r.failure().errorText));
    page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
    // The first loads happen while another local user (made here, when the
    // test runs as root) holds 300 connections to the spy from 127.0.0.1
    // and opens a new one for each the spy closes.
    const holder = await holdConnections(new URL(url).port, 300);
    if (holder) cleanups.unshift(holder.stop);
    const loadStart = Date.now();
    await page.goto(url);

    // The key: taken from the address, which loses it at once (the tab's
    // history keeps the page without it); no cookie holds it, so another
    // user's web server on another port of this host never gets it from
    // the browser.
    await waitUntil('the page to take its key', () => page.evaluate(() => window.spyModel.connected));
    const loadMs = Date.now() - loadStart;
    const spyOrigin = new URL(url).origin;
    assert.equal(page.url(), spyOrigin + '/', 'the address keeps no key');
    const spyKey = url.match(/\?token=(\w+)/)[1];
    const cdp = await page.createCDPSession();
    const visited = (await cdp.send('Page.getNavigationHistory')).entries.map((e) => e.url);
    assert.ok(visited.includes(spyOrigin + '/'), 'the tab\'s history: ' + visited);
    assert.ok(!visited.some((u) => u.includes(spyKey)), 'the tab\'s history keeps the key: ' + visited);
    assert.deepEqual(await page.cookies(), [], 'a cookie on the spy\'s page');
    assert.equal(await page.evaluate(() => document.cookie), '');
    const heard = [];
    const neighbour = http.createServer((req, res) => {
      heard.push(req.url + ' ' + JSON.stringify(req.headers));
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>neighbour</title><img src="/picture.png">');
    });
    await new Promise((r) => neighbour.listen(0, '127.0.0.1', r));
    cleanups.push(() => neighbour.close());
    const elsewhere = await browser.newPage();
    await elsewhere.goto('http://127.0.0.1:' + neighbour.address().port + '/');
    await waitUntil('the neighbour to be asked for its picture', () => heard.length >= 2);
    await elsewhere.close();
    for (const h of heard) assert.ok(!h.includes(spyKey), 'the key reached another server: ' + h);
    // A reload goes on watching: the tab's session storage (this origin's
    // alone) keeps the key.
    await page.reload();
    await waitUntil('the page to watch again after a reload', () =>
      page.evaluate(() => window.spyModel.connected));
    if (holder) {
      const closed = await holder.stop();
      console.log('the page loaded and watched in ' + loadMs + ' ms, and again after a reload, while ' +
                  'another user held 300 connections (the spy closed ' + closed + ' of theirs)');
    }

    const nodeModel = (name) => page.evaluate((n) => {
      const m = window.spyModel && window.spyModel.nodes[n];
      return m ? { state: m.state, pid: m.pid, col: m.col, row: m.row, text: m.text, draws: m.draws,
                   cells: m.cells ? Array.from(m.cells) : null } : null;
    }, name);

    // Three nodes, each showing exactly its door's screen once the door rests
    // at its menu.
    await waitUntil('three live nodes on the page', () => page.evaluate(() =>
      window.spyModel.connected &&
      ['node1', 'node2', 'node3'].every((n) => window.spyModel.nodes[n]?.state === 'live')));
    const key = url.match(/\?token=(\w+)/)[1];
    const unicodeOf = await page.evaluate(async (k) =>
      (await (await fetch('/font.json?token=' + k)).json()).unicode, key);
    for (const d of doors) {
      let last = null;
      try {
        await waitUntil(d.name + ' to match its snapshot', async () => {
          if (!d.quiet(300)) return false;
          const snap = readSnapshot(d.snapshot), m = await nodeModel(d.name);
          last = { snap, m };
          return snap && m && m.cells && rowsDiffering(snap, m.cells).length === 0 &&
                 m.text.includes('Press E to Enter a OneLiner');
        });
      } catch (e) {
        const rows = last && last.snap && last.m && last.m.cells ? rowsDiffering(last.snap, last.m.cells) : 'all';
        throw new Error(e.message + '; rows that differ: ' + rows + '\n' + d.stderr);
      }
    }
    // The text beside each canvas: the status bar names each node's caller.
    for (const [d, caller] of [[doors[0], 'JOHN SMITH'], [doors[1], 'MARY JONES'], [doors[2], 'PETER BROWN']]) {
      const m = await nodeModel(d.name);
      const lines = m.text.split('\n');
      assert.equal(lines.length, 25, d.name + ': 25 lines of text');
      assert.ok(lines[24].startsWith(caller), d.name + ' status bar: ' + lines[24]);
      assert.ok(lines[24].includes('Com Port 1'), d.name + ' status bar: ' + lines[24]);
      assert.equal(m.pid, d.child.pid, d.name + ': the door\'s process');
      const pre = await page.$eval(`figure[data-node="${d.name}"] pre`, (e) => e.textContent);
      assert.equal(pre, m.text);
      // The caption: the node, its caller from the status bar, time online.
      const caption = await page.$eval(`figure[data-node="${d.name}"] figcaption`, (e) =>
        Array.from(e.children).map((c) => c.textContent));
      assert.deepEqual(caption.slice(0, 2), [d.name, caller]);
      assert.match(caption[2], /^on \d+ min \(process \d+\)$/);
    }

    // A screen reader reads every screen: its text is a region of its own,
    // named for its node, outside the button that enlarges it, whether the
    // text is shown on the page or not. Read from Chromium's accessibility
    // tree.
    const readAloud = async (name) => {
      const region = await page.$(`figure[data-node="${name}"] pre`);
      const tree = await page.accessibility.snapshot({ root: region, interestingOnly: false });
      const texts = [];
      const walk = (n) => {
        if (n.role === 'StaticText' || n.role === 'text') texts.push(n.name);
        (n.children || []).forEach(walk);
      };
      if (tree) walk(tree);
      const button = await page.$(`figure[data-node="${name}"] button.screen`);
      const control = await page.accessibility.snapshot({ root: button, interestingOnly: false });
      return { role: tree && tree.role, name: tree && tree.name, text: texts.join('\n'), control };
    };
    for (const shown of [false, true]) {
      if (shown) await page.click('#show-text');
      for (const [d, caller] of [[doors[0], 'JOHN SMITH'], [doors[1], 'MARY JONES'], [doors[2], 'PETER BROWN']]) {
        const heard = await readAloud(d.name);
        const what = d.name + (shown ? ' (text shown)' : ' (text hidden)');
        assert.equal(heard.role, 'region', what + ': ' + JSON.stringify(heard));
        assert.equal(heard.name, 'Screen of ' + d.name, what);
        assert.ok(heard.text.includes('Press E to Enter a OneLiner') && heard.text.includes(caller),
                  what + ' reads: ' + heard.text.slice(0, 300));
        assert.equal(heard.control.role, 'button', what + ': ' + JSON.stringify(heard.control));
        assert.match(heard.control.name, new RegExp('^Enlarge ' + d.name + ', ' + caller + ', on '), what);
      }
      // Shown, each screen's text is whole in the overview: 80 columns, no
      // scrolling.
      if (shown) {
        const clipped = await page.evaluate(() => Array.from(document.querySelectorAll('figure.node pre'))
          .filter((p) => p.scrollWidth > p.clientWidth + 1 || p.getBoundingClientRect().width < 100)
          .map((p) => p.closest('figure').dataset.node + ' ' + p.scrollWidth + '>' + p.clientWidth));
        assert.deepEqual(clipped, [], 'text clipped in the overview');
        await page.click('#show-text');
      }
    }

    // Pixels: every cell of the status bar and a stripe of the banner, drawn
    // from the font's rows in the PC colours.
    const font = loadFont(unicodeOf);
    const cellsOf = await nodeModel('node1');
    const image = await page.evaluate(() => {
      const c = document.querySelector('figure[data-node="node1"] canvas');
      return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);
    });
    assert.equal(font.height, 16);
    let checked = 0;
    const toCheck = [];
    for (let col = 1; col <= COLS; col++) toCheck.push([col, 25], [col, 3], [col, 21]);
    for (const [col, row] of toCheck) {
      const i = ((row - 1) * COLS + col - 1) * 2, ch = cellsOf.cells[i], attr = cellsOf.cells[i + 1];
      if (attr & 0x80) continue; // blinking: depends on the phase
      if (col === cellsOf.col && row === cellsOf.row) continue; // the cursor
      const rows = font.rows(ch);
      if (!rows) continue;
      for (let y = 0; y < 16; y++) {
        for (let x = 0; x < 8; x++) {
          const on = rows[y] & (0x80 >> x);
          const want = PALETTE[on ? attr & 15 : (attr >> 4) & 7];
          const p = (((row - 1) * 16 + y) * COLS * 8 + (col - 1) * 8 + x) * 4;
          const got = image.slice(p, p + 3);
          assert.deepEqual(got, want, `node1 cell ${col},${row} (char ${ch}, attr ${attr}) pixel ${x},${y}`);
        }
      }
      checked++;
    }
    assert.ok(checked >= 200, 'pixels of ' + checked + ' cells checked');

    // A caller's keys on node2 show there within a second.
    const node2 = doors[1];
    node2.send('e');
    await waitUntil('the one-liner field', () => node2.received.includes('\x1b[53D') && node2.quiet(300));
    const typed = 'Spy was here';
    const sentAt = Date.now();
    node2.send(typed);
    await waitUntil('the typed text on node2', async () => (await nodeModel('node2')).text.includes(typed),
                    5000, 10);
    const shownMs = Date.now() - sentAt;
    assert.ok(shownMs < 1000, 'the keys took ' + shownMs + ' ms to show');
    console.log(`keys shown on node2 after ${shownMs} ms`);
    // The cursor is where the door has it, and blinks there.
    const cursorAt = fs.readFileSync(path.join(spyDir, 'node2.screen')).subarray(16, 18);
    const n2 = await nodeModel('node2');
    assert.deepEqual([n2.col, n2.row], [cursorAt[0], cursorAt[1]], 'node2 cursor');
    // The cursor is drawn over the canvas, on the cell's underline rows;
    // on the enlarged node it blinks there without the canvas being drawn
    // again (in the overview it stays lit).
    await page.click('figure[data-node="node2"] canvas');
    const cursorBox = await page.evaluate(() => {
      const c = document.querySelector('figure[data-node="node2"] canvas').getBoundingClientRect();
      const u = document.querySelector('figure[data-node="node2"] .cursor').getBoundingClientRect();
      return { x: (u.left - c.left) / c.width * 640, y: (u.top - c.top) / c.height * 400,
               w: u.width / c.width * 640, h: u.height / c.height * 400 };
    });
    assert.ok(Math.abs(cursorBox.x - (n2.col - 1) * 8) < 0.5 && Math.abs(cursorBox.w - 8) < 0.5 &&
              Math.abs(cursorBox.y - ((n2.row - 1) * 16 + 13)) < 0.5 && Math.abs(cursorBox.h - 2) < 0.5,
              'cursor at ' + JSON.stringify(cursorBox) + ' for ' + n2.col + ',' + n2.row);
    await waitUntil('node2 to rest', () => node2.quiet(500));
    const drawsBefore = (await nodeModel('node2')).draws;
    const seen = new Set();
    await waitUntil('the cursor to blink', async () => {
      seen.add(await page.$eval('figure[data-node="node2"] .cursor', (e) => getComputedStyle(e).opacity));
      return seen.size === 2;
    }, 5000, 40);
    await sleep(600);
    assert.equal((await nodeModel('node2')).draws, drawsBefore, 'the canvas was drawn again for the cursor');
    await page.click('figure[data-node="node2"] canvas');

    // The other nodes did not change.
    for (const d of [doors[0], doors[2]])
      assert.ok(!(await nodeModel(d.name)).text.includes(typed), d.name + ' shows node2\'s keys');

    // A screen changing 100 times a second: the spy passes its changes on
    // together, and the page draws the newest.
    // Written as a door writes it: in place, the sequence number odd while
    // the rest is written.
    const fast = path.join(spyDir, 'node4');
    const frame = Buffer.alloc(4024);
    Buffer.from('BRIMSPY1').copy(frame);
    const fastFd = fs.openSync(fast + '.screen', 'w+');
    cleanups.push(() => fs.closeSync(fastFd));
    let seq = 0;
    const writeFast = () => {
      seq++;
      const odd = Buffer.alloc(4);
      odd.writeUInt32LE(seq * 2 - 1);
      fs.writeSync(fastFd, odd, 0, 4, 8);
      frame.writeUInt32LE(seq * 2, 8);
      frame[16] = 1; frame[17] = 1;
      const text = 'frame ' + seq;
      for (let c = 0; c < COLS; c++) { frame[24 + c * 2] = c < text.length ? text.charCodeAt(c) : 32; frame[25 + c * 2] = 0x1e; }
      fs.writeSync(fastFd, frame, 12, frame.length - 12, 12);
      fs.writeSync(fastFd, frame, 0, 12, 0);
    };
    writeFast();
    await waitUntil('node4 on the page', async () => (await nodeModel('node4')) !== null);
    const events0 = await page.evaluate(() => window.spyModel.updates);
    const t0 = Date.now();
    while (Date.now() - t0 < 2000) { writeFast(); await sleep(10); }
    const elapsed = Date.now() - t0;
    await waitUntil('the last of 100 frames a second', async () =>
      (await nodeModel('node4')).text.startsWith('frame ' + seq));
    const events = (await page.evaluate(() => window.spyModel.updates)) - events0;
    console.log(`node4: ${seq - 1} screens written in ${elapsed} ms, ${events} updates reached the page`);
    assert.ok(events <= elapsed / 33 + 4, events + ' updates for ' + elapsed + ' ms: not taken together');
    assert.ok(events >= 10, 'only ' + events + ' updates reached the page');

    fs.unlinkSync(fast + '.screen');
    await waitUntil('node4 gone from the page', async () => (await nodeModel('node4')) === null);
    if (picture) await page.screenshot({ path: picture, fullPage: true });

    // node3's caller quits: the door ends and its node turns idle; node1's
    // door is killed outright and its node turns idle too.
    doors[2].send('q');
    await waitUntil('node3\'s door to end', () => doors[2].exited, 30000);
    assert.equal(doors[2].exited.code, 0);
    await waitUntil('node3 idle on the page', async () => (await nodeModel('node3')).state === 'idle');
    doors[0].child.kill('SIGKILL');
    await waitUntil('node1\'s door to be killed', () => doors[0].exited);
    await waitUntil('node1 idle on the page', async () => (await nodeModel('node1')).state === 'idle');
    assert.equal((await nodeModel('node2')).state, 'live');
    const notices = await page.$eval('#notices', (e) => e.textContent);
    assert.match(notices, /node3: the spy has lost its door/);
    assert.match(notices, /node1: the spy has lost its door/);
    const caption = await page.$eval('figure[data-node="node3"] .state', (e) => e.textContent);
    assert.match(caption, /^ended \d\d?:\d\d( [AP]M)?$/);
    assert.ok(await page.$eval('figure[data-node="node3"]', (e) => e.classList.contains('ended')));

    // The overview: 50 nodes (the three doors and 47 ended screens, some
    // with names in UTF-8, quotes and backslashes) fit one 1360x1000 window.
    const more = [];
    for (let i = 5; i <= 51; i++) more.push(i === 7 ? 'Knoten-Ä "7"' : i === 8 ? 'nœud\\8' : i === 9 ? 'ノード9' : 'node' + i);
    for (const name of more) {
      const b = Buffer.alloc(4024);
      Buffer.from('BRIMSPY1').copy(b);
      b.writeUInt32LE(2, 8); b[16] = 1; b[17] = 1;
      for (let c = 0; c < COLS * ROWS; c++) { b[24 + c * 2] = 0x41 + c % 26; b[25 + c * 2] = 0x17; }
      fs.writeFileSync(path.join(spyDir, name + '.screen'), b);
    }
    await waitUntil('50 nodes on the page', () => page.evaluate(() =>
      document.querySelectorAll('figure.node').length === 50));
    for (const name of more.slice(2, 5))
      assert.ok(await page.evaluate((n) => !!window.spyModel.nodes[n], name), name + ' shown');
    const outside = await page.evaluate(() => Array.from(document.querySelectorAll('figure.node'))
      .map((f) => [f.dataset.node, f.getBoundingClientRect()])
      .filter(([, r]) => r.bottom > innerHeight || r.right > innerWidth || r.width < 120)
      .map(([n, r]) => n + ' ' + JSON.stringify(r)));
    assert.deepEqual(outside, [], 'nodes outside the 1360x1000 window');

    // An ended node is dismissed with its button.
    await page.click('figure[data-node="node3"] .dismiss');
    assert.ok(await page.$eval('figure[data-node="node3"]', (e) => e.hidden), 'node3 dismissed');
    assert.match(await page.$eval('#counts', (e) => e.textContent), /1 live, 49 ended \(1 dismissed\)/);

    // A click enlarges one node; a second click makes it small again.
    await page.click('figure[data-node="node2"] canvas');
    assert.equal(await page.$eval('figure[data-node="node2"] button.screen', (e) => e.getAttribute('aria-expanded')), 'true');
    const width = await page.$eval('figure[data-node="node2"] canvas', (e) => e.getBoundingClientRect().width);
    assert.ok(width > 700, 'enlarged canvas is ' + width + ' px wide');
    await page.click('figure[data-node="node2"] canvas');
    assert.equal(await page.$eval('figure[data-node="node2"] button.screen', (e) => e.getAttribute('aria-expanded')), 'false');
    // From the keyboard: Enter on the node's button, Escape to make it small.
    const expanded = () => page.$eval('figure[data-node="node2"] button.screen', (e) => e.getAttribute('aria-expanded'));
    await page.focus('figure[data-node="node2"] button.screen');
    await page.keyboard.press('Enter');
    assert.equal(await expanded(), 'true', 'Enter did not enlarge node2');
    await page.keyboard.press('Escape');
    assert.equal(await expanded(), 'false', 'Escape did not make node2 small');

    assert.deepEqual(pageErrors, [], 'the page reported errors');

    // The spy goes away: the page says so.
    spy.kill('SIGTERM');
    await waitUntil('the page to notice the spy is gone', () =>
      page.$eval('#connection', (e) => e.textContent.startsWith('Lost contact with the spy')));

    // The spy starts again on its port while a screen file is removed: it
    // takes its key from the address file, the page reconnects by itself
    // and drops the node that went meanwhile.
    fs.unlinkSync(path.join(spyDir, 'node10.screen'));
    const port = url.match(/:(\d+)\//)[1];
    const again = spawn(spyBinary, ['--port', port, '--url-file', path.join(root, 'spy.url'), spyDir],
                        { stdio: ['ignore', 'pipe', 'inherit'] });
    cleanups.push(() => again.kill('SIGTERM'));
    let againOut = '';
    again.stdout.on('data', (b) => { againOut += b; });
    await waitUntil('the spy to listen again', () => againOut.includes('http://'));
    assert.ok(againOut.includes(url), 'the new spy took the old key: ' + againOut);
    await waitUntil('the page to reconnect', () => page.evaluate(() => window.spyModel.connected));
    await waitUntil('node10 gone from the page', () => page.evaluate(() => !window.spyModel.nodes.node10));
    assert.ok(await page.evaluate(() => !!window.spyModel.nodes.node11), 'node11 still shown');

    // Without the key (a new tab, whose session storage has none) the page
    // says where to find it and watches nothing.
    const keyless = await browser.newPage();
    await keyless.goto(spyOrigin + '/');
    await waitUntil('the page without a key to say so', () =>
      keyless.$eval('#connection', (e) => e.textContent.includes('has no key')));
    assert.equal(await keyless.evaluate(() => window.spyModel.connected), false);
    await keyless.close();
    again.kill('SIGTERM');

    // A spy on a Unix socket asks no key: a page reached through a tunnel
    // (as ssh -L makes one) watches without any.
    const socketPath = path.join(root, 'spy.sock');
    const onSocket = spawn(spyBinary, ['--socket', socketPath, spyDir], { stdio: ['ignore', 'pipe', 'inherit'] });
    cleanups.push(() => onSocket.kill('SIGTERM'));
    let socketOut = '';
    onSocket.stdout.on('data', (b) => { socketOut += b; });
    await waitUntil('the spy on its socket', () => socketOut.includes('Unix socket'));
    const tunnel = net.createServer((c) => {
      const u = net.connect(socketPath);
      c.on('error', () => u.destroy());
      u.on('error', () => c.destroy());
      c.pipe(u).pipe(c);
    });
    await new Promise((r) => tunnel.listen(0, '127.0.0.1', r));
    cleanups.unshift(() => tunnel.close());
    const through = await browser.newPage();
    await through.goto('http://127.0.0.1:' + tunnel.address().port + '/');
    await waitUntil('the page through the tunnel to watch', () => through.evaluate(() =>
      window.spyModel.connected && window.spyModel.nodes.node2?.state === 'live'));
    await through.close();
    onSocket.kill('SIGTERM');

    console.log('spy browser test passed');
  } finally {
    for (const c of cleanups) { try { await c(); } catch { /* already gone */ } }
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
