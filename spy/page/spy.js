// The spy's page: one canvas per node, drawn from the cells the spy streams
// (server-sent events) with the VGA font it serves. Every screen is also kept
// as text in a <pre> beside its canvas. window.spyModel holds what the page
// knows, for anyone who wants to look (the browser tests do).
'use strict';
(() => {
  const COLS = 80, ROWS = 25;
  const model = { connected: false, folder: '', fontHeight: 0, updates: 0, nodes: {} };
  window.spyModel = model;
  const nodes = new Map(); // name -> { figure, canvas, ctx, image, pre, state, ... }
  const $ = (id) => document.getElementById(id);
  let font = null;
  let blinkOn = true, cursorOn = true, frameAsked = false;

  const clock = (ms) => new Date(ms).toLocaleTimeString();

  function notice(text) {
    const p = document.createElement('p');
    p.textContent = clock(Date.now()) + ': ' + text;
    $('notices').prepend(p);
    while ($('notices').children.length > 8) $('notices').lastChild.remove();
  }

  function bytesOf(b64) {
    const s = atob(b64), a = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) a[i] = s.charCodeAt(i);
    return a;
  }

  function textOf(cells) {
    const lines = [];
    for (let row = 0; row < ROWS; row++) {
      let line = '';
      for (let col = 0; col < COLS; col++) line += font.chars[cells[(row * COLS + col) * 2]];
      lines.push(line.replace(/\s+$/, ''));
    }
    return lines.join('\n');
  }

  function stateText(n) {
    switch (n.state) {
      case 'live': return 'live (door process ' + n.pid + ')';
      case 'idle': return 'idle: no door runs here' + (n.since ? ' since ' + clock(n.since) : '');
      case 'unreadable': return 'cannot be read: ' + (n.note || 'unknown reason');
      default: return n.state;
    }
  }

  function makeNode(name) {
    const figure = document.createElement('figure');
    figure.className = 'node';
    figure.dataset.node = name;
    figure.tabIndex = 0;
    figure.setAttribute('role', 'button');
    figure.setAttribute('aria-expanded', 'false');
    const caption = document.createElement('figcaption');
    const label = document.createElement('span');
    label.className = 'name';
    label.textContent = name;
    const state = document.createElement('span');
    state.className = 'state';
    caption.append(label, state);
    const canvas = document.createElement('canvas');
    canvas.width = COLS * 8;
    canvas.height = ROWS * font.height;
    canvas.setAttribute('aria-hidden', 'true');
    const pre = document.createElement('pre');
    pre.className = 'text';
    pre.setAttribute('aria-live', 'off');
    pre.setAttribute('aria-label', 'Screen of ' + name);
    figure.append(caption, canvas, pre);
    figure.addEventListener('click', () => enlarge(figure));
    figure.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); enlarge(figure); }
    });
    const ctx = canvas.getContext('2d');
    const n = { name, figure, canvas, ctx, image: ctx.createImageData(canvas.width, canvas.height),
                stateLabel: state, pre, cells: null, dirty: true, hasBlink: false, draws: 0 };
    // Nodes in name order, node2 before node10.
    const after = [...nodes.values()].find((o) =>
      o.name.localeCompare(name, undefined, { numeric: true }) > 0);
    $('nodes').insertBefore(figure, after ? after.figure : null);
    nodes.set(name, n);
    $('empty').hidden = true;
    return n;
  }

  function enlarge(figure) {
    const large = !figure.classList.contains('large');
    for (const n of nodes.values()) {
      n.figure.classList.remove('large');
      n.figure.setAttribute('aria-expanded', 'false');
    }
    if (large) {
      figure.classList.add('large');
      figure.setAttribute('aria-expanded', 'true');
      figure.scrollIntoView({ block: 'nearest' });
    }
  }

  function update(msg) {
    model.updates++;
    let n = nodes.get(msg.name);
    if (msg.state === 'gone') {
      if (!n) return;
      n.figure.remove();
      nodes.delete(msg.name);
      delete model.nodes[msg.name];
      notice(msg.name + ': its screen file was removed.');
      $('empty').hidden = nodes.size > 0;
      return;
    }
    if (!n) n = makeNode(msg.name);
    if (n.state === 'live' && msg.state !== 'live')
      notice(msg.name + ': the spy has lost its door (the door has ended).');
    else if (n.state && n.state !== 'live' && msg.state === 'live')
      notice(msg.name + ': a door started (process ' + msg.pid + ').');
    Object.assign(n, { state: msg.state, pid: msg.pid, since: msg.since, note: msg.note });
    if (msg.cells) {
      n.cells = bytesOf(msg.cells);
      n.col = msg.col;
      n.row = msg.row;
      n.seq = msg.seq;
      n.pre.textContent = textOf(n.cells);
    }
    n.figure.classList.toggle('idle', n.state === 'idle');
    n.figure.classList.toggle('unreadable', n.state === 'unreadable');
    n.figure.dataset.state = n.state;
    n.stateLabel.textContent = stateText(n);
    n.figure.setAttribute('aria-label', msg.name + ', ' + stateText(n));
    model.nodes[msg.name] = { state: n.state, pid: n.pid, since: n.since, note: n.note, seq: n.seq,
                              col: n.col, row: n.row, cells: n.cells, text: n.pre.textContent,
                              get draws() { return n.draws; } };
    n.dirty = true;
    askFrame();
  }

  function askFrame() {
    if (frameAsked) return;
    frameAsked = true;
    requestAnimationFrame(() => {
      frameAsked = false;
      for (const n of nodes.values()) if (n.dirty) draw(n);
    });
  }

  // The whole screen into the node's pixels: glyph rows of the font in the
  // cell's colours; blinking cells show their background in the off phase.
  function draw(n) {
    n.dirty = false;
    if (!n.cells) return;
    const px = new Uint32Array(n.image.data.buffer), h = font.height, w = COLS * 8;
    const pal = font.pixels, glyphs = font.glyphs, cells = n.cells;
    let blink = false;
    for (let row = 0; row < ROWS; row++) {
      for (let col = 0; col < COLS; col++) {
        const i = (row * COLS + col) * 2, attr = cells[i + 1];
        const bg = pal[(attr >> 4) & 7];
        let fg = pal[attr & 15];
        if (attr & 0x80) { blink = true; if (!blinkOn) fg = bg; }
        let p = row * h * w + col * 8, g = cells[i] * h;
        for (let y = 0; y < h; y++, p += w) {
          const bits = glyphs[g + y];
          for (let x = 0; x < 8; x++) px[p + x] = bits & (0x80 >> x) ? fg : bg;
        }
      }
    }
    // The cursor: an underline in the cell's colour, as the PC draws it.
    if (n.state === 'live' && cursorOn && n.col >= 1 && n.col <= COLS && n.row >= 1 && n.row <= ROWS) {
      const fg = pal[cells[((n.row - 1) * COLS + n.col - 1) * 2 + 1] & 15];
      for (let y = h - 3; y < h - 1; y++) {
        const p = ((n.row - 1) * h + y) * w + (n.col - 1) * 8;
        px.fill(fg, p, p + 8);
      }
    }
    n.ctx.putImageData(n.image, 0, 0);
    n.hasBlink = blink;
    n.draws++;
  }

  function connect() {
    const events = new EventSource('/events');
    events.onopen = () => {
      model.connected = true;
      $('connection').textContent = 'Connected: screens change here as they change on the nodes.';
      $('connection').classList.remove('bad');
      document.body.classList.remove('offline');
    };
    events.onerror = () => {
      if (!model.connected && $('connection').classList.contains('bad')) return;
      model.connected = false;
      $('connection').textContent = 'Lost contact with the spy at ' + clock(Date.now()) +
        '; trying again. The screens below may be out of date.';
      $('connection').classList.add('bad');
      document.body.classList.add('offline');
    };
    events.addEventListener('hello', (e) => {
      model.folder = JSON.parse(e.data).folder;
      $('folder').textContent = 'Screens published in ' + model.folder;
    });
    events.addEventListener('node', (e) => update(JSON.parse(e.data)));
  }

  async function start() {
    $('show-text').addEventListener('change', (e) => document.body.classList.toggle('show-text', e.target.checked));
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') for (const n of nodes.values()) if (n.figure.classList.contains('large')) enlarge(n.figure);
    });
    const f = await (await fetch('/font.json')).json();
    const pixels = new Uint32Array(16);
    f.palette.forEach((hex, i) => {
      const v = parseInt(hex.slice(1), 16);
      pixels[i] = (0xff000000 | (v & 0xff) << 16 | (v & 0xff00) | (v >> 16)) >>> 0;
    });
    font = { height: f.height, glyphs: bytesOf(f.glyphs), pixels, palette: f.palette,
             chars: f.unicode.map((c) => String.fromCodePoint(c)) };
    model.fontHeight = f.height;
    // The PC blinks text about twice a second and the cursor twice as fast.
    let tick = 0;
    setInterval(() => {
      cursorOn = !cursorOn;
      if (++tick % 2 === 0) blinkOn = !blinkOn;
      for (const n of nodes.values()) if (n.hasBlink || n.state === 'live') n.dirty = true;
      askFrame();
    }, 233);
    connect();
  }

  start().catch((e) => {
    $('connection').textContent = 'The page could not start: ' + e;
    $('connection').classList.add('bad');
  });
})();
