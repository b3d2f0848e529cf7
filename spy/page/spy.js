// The spy's page: an overview of every node as a small live screen, drawn on
// a canvas from the cells the spy streams (server-sent events) with the VGA
// font it serves; a click enlarges one. Only the cells that changed are
// drawn again; the cursor is a small element over the canvas, so its
// blinking costs no drawing. Every screen is also kept as text in a <pre>
// beside its canvas. window.spyModel holds what the page knows, for anyone
// who wants to look (the browser tests do).
'use strict';
(() => {
  const COLS = 80, ROWS = 25;
  const model = { connected: false, folder: '', fontHeight: 0, updates: 0, nodes: {}, folderState: null };
  window.spyModel = model;
  const nodes = new Map(); // name -> { figure, canvas, ctx, image, pre, state, ... }
  const dismissed = new Set();
  const $ = (id) => document.getElementById(id);
  let font = null;
  let blinkOn = true;

  // The spy's key: from the address the spy printed (?token=), then only in
  // this page's memory and the tab's session storage (which no page of
  // another port or host can read, and which lets a reload go on
  // watching). The address loses it at once, so the tab's back list,
  // bookmarks and copied links never hold it. It goes with every request for
  // the screens: in a header, and in the event stream's own address (an
  // EventSource cannot send headers). No cookie holds it: a browser sends a
  // cookie to every port of the host, whoever listens there.
  const KEY_SLOT = 'brimlet-spy-key';
  const key = (() => {
    const query = new URLSearchParams(location.search);
    let k = query.get('token');
    if (k !== null) {
      try { sessionStorage.setItem(KEY_SLOT, k); } catch { /* kept in memory only */ }
      query.delete('token');
      const rest = query.toString();
      history.replaceState(null, '', '/' + (rest ? '?' + rest : '') + location.hash);
    } else {
      try { k = sessionStorage.getItem(KEY_SLOT); } catch { k = null; }
    }
    return k || '';
  })();
  // A spy on a Unix socket (reached through a tunnel) asks no key.
  const withKey = () => (key ? { headers: { Authorization: 'Bearer ' + key } } : {});
  const NO_KEY = 'This page has no key for the spy: open the address the spy printed when it started ' +
    '(the one with ?token=), or the one in its address file';

  const sameDay = (a, b) => a.toDateString() === b.toDateString();
  const clock = (ms) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  // A time of day, with its date when it was not today.
  const when = (ms) => {
    const d = new Date(ms);
    const time = d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    return sameDay(d, new Date()) ? time
      : d.toLocaleDateString([], { year: 'numeric', month: 'short', day: 'numeric' }) + ' ' + time;
  };
  const duration = (ms) => {
    const min = Math.max(0, Math.floor(ms / 60000));
    return min < 60 ? min + ' min' : Math.floor(min / 60) + ' h ' + String(min % 60).padStart(2, '0') + ' min';
  };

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

  function lineOf(cells, row) {
    let line = '';
    for (let col = 0; col < COLS; col++) line += font.chars[cells[(row * COLS + col) * 2]];
    return line;
  }

  function textOf(cells) {
    const lines = [];
    for (let row = 0; row < ROWS; row++) lines.push(lineOf(cells, row).replace(/\s+$/, ''));
    return lines.join('\n');
  }

  // The caller's name: the start of the door's status bar on row 25, up to
  // its first separator.
  function callerOf(cells) {
    return lineOf(cells, ROWS - 1).split('\u2502')[0].trim();
  }

  function stateText(n) {
    switch (n.state) {
      case 'live': return 'on ' + duration(Date.now() - n.since) + ' (process ' + n.pid + ')';
      case 'idle': return 'ended ' + (n.since ? when(n.since) : '');
      case 'unreadable': return 'cannot be read: ' + (n.note || 'unknown reason');
      default: return n.state;
    }
  }

  function makeNode(name) {
    const figure = document.createElement('figure');
    figure.className = 'node';
    figure.dataset.node = name;
    const caption = document.createElement('figcaption');
    const label = document.createElement('span');
    label.className = 'name';
    label.textContent = name;
    const caller = document.createElement('span');
    caller.className = 'caller';
    const state = document.createElement('span');
    state.className = 'state';
    caption.append(label, caller, state);
    const dismiss = document.createElement('button');
    dismiss.className = 'dismiss';
    dismiss.type = 'button';
    dismiss.textContent = '\u00d7';
    dismiss.title = 'Dismiss this ended node';
    dismiss.setAttribute('aria-label', 'Dismiss ' + name);
    // The control that enlarges the node holds the picture only: the
    // screen's text is beside it, where a screen reader reads it.
    const screen = document.createElement('button');
    screen.className = 'screen';
    screen.type = 'button';
    screen.setAttribute('aria-expanded', 'false');
    const canvas = document.createElement('canvas');
    canvas.width = COLS * 8;
    canvas.height = ROWS * font.height;
    canvas.setAttribute('aria-hidden', 'true');
    const cursor = document.createElement('div');
    cursor.className = 'cursor';
    cursor.setAttribute('aria-hidden', 'true');
    screen.append(canvas, cursor);
    const pre = document.createElement('pre');
    pre.className = 'text';
    pre.setAttribute('role', 'region');
    pre.setAttribute('aria-live', 'off');
    pre.setAttribute('aria-label', 'Screen of ' + name);
    figure.append(caption, dismiss, screen, pre);
    // A click anywhere on the node enlarges it (or the keys of its button).
    figure.addEventListener('click', (e) => {
      if (e.target.closest('button') && !e.target.closest('button.screen')) return;
      enlarge(figure);
    });
    dismiss.addEventListener('click', (e) => {
      e.stopPropagation();
      dismissed.add(name);
      figure.hidden = true;
      showCounts();
    });
    const ctx = canvas.getContext('2d');
    const n = { name, figure, screen, canvas, ctx, image: ctx.createImageData(canvas.width, canvas.height),
                stateLabel: state, callerLabel: caller, cursor, pre, cells: null, drawn: null,
                blinkCells: [], draws: 0, seen: true };
    // Nodes in name order, node2 before node10.
    const after = [...nodes.values()].find((o) =>
      o.name.localeCompare(name, undefined, { numeric: true }) > 0);
    $('nodes').insertBefore(figure, after ? after.figure : null);
    nodes.set(name, n);
    return n;
  }

  function enlarge(figure) {
    const large = !figure.classList.contains('large');
    for (const n of nodes.values()) {
      n.figure.classList.remove('large');
      n.screen.setAttribute('aria-expanded', 'false');
    }
    if (large) {
      figure.classList.add('large');
      figure.querySelector('button.screen').setAttribute('aria-expanded', 'true');
      figure.scrollIntoView({ block: 'nearest' });
    }
  }

  function removeNode(n) {
    n.figure.remove();
    nodes.delete(n.name);
    delete model.nodes[n.name];
    dismissed.delete(n.name);
  }

  function showCounts() {
    let live = 0, ended = 0, hidden = 0;
    for (const n of nodes.values()) {
      if (n.state === 'live') live++; else ended++;
      if (n.figure.hidden) hidden++;
    }
    $('counts').textContent = nodes.size ? live + ' live, ' + ended + ' ended' +
      (hidden ? ' (' + hidden + ' dismissed)' : '') : '';
    $('empty').hidden = nodes.size > 0;
  }

  function showFolder(f) {
    model.folderState = f;
    const parts = [];
    if (f.waiting) parts.push('Showing ' + f.shown + ' nodes, the most this spy shows (--nodes ' + f.limit +
      '); ' + f.waiting + ' more screen files wait for room.');
    if (f.foreign) parts.push(f.foreign + (f.foreign === 1 ? ' file' : ' files') +
      ' in the folder named like a screen ' + (f.foreign === 1 ? 'is' : 'are') +
      ' not a door\'s (not a regular file of the folder\'s owner or group) and not shown.');
    $('limit').textContent = parts.join(' ');
    $('limit').hidden = parts.length === 0;
  }

  function update(msg) {
    model.updates++;
    let n = nodes.get(msg.name);
    if (msg.state === 'gone') {
      if (!n) return;
      removeNode(n);
      notice(msg.name + ': its screen file was removed.');
      showCounts();
      return;
    }
    if (!n) n = makeNode(msg.name);
    n.seen = true;
    if (n.state === 'live' && msg.state !== 'live')
      notice(msg.name + ': the spy has lost its door (the door has ended).');
    else if (n.state && n.state !== 'live' && msg.state === 'live')
      notice(msg.name + ': a door started (process ' + msg.pid + ').');
    // A node dismissed when it ended comes back with its next door.
    if (msg.state === 'live' && dismissed.delete(msg.name)) n.figure.hidden = false;
    // Most updates are new cells only: the caption, the classes and the
    // counts are touched when the state itself changed.
    const stateChanged = n.state !== msg.state || n.pid !== msg.pid || n.since !== msg.since ||
      n.note !== msg.note;
    Object.assign(n, { state: msg.state, pid: msg.pid, since: msg.since, note: msg.note });
    if (msg.cells) {
      n.cells = bytesOf(msg.cells);
      n.col = msg.col;
      n.row = msg.row;
      n.seq = msg.seq;
      showText(n);
      const caller = callerOf(n.cells);
      if (caller !== n.caller) {
        n.callerLabel.textContent = n.caller = caller;
        showState(n);
      }
    }
    if (stateChanged) {
      n.figure.classList.toggle('live', n.state === 'live');
      n.figure.classList.toggle('ended', n.state === 'idle');
      n.figure.classList.toggle('unreadable', n.state === 'unreadable');
      n.figure.dataset.state = n.state;
      showState(n);
      showCounts();
    }
    if (!model.nodes[msg.name])
      model.nodes[msg.name] = { get state() { return n.state; }, get pid() { return n.pid; },
                                get since() { return n.since; }, get note() { return n.note; },
                                get seq() { return n.seq; }, get col() { return n.col; },
                                get row() { return n.row; }, get cells() { return n.cells; },
                                get caller() { return n.caller; },
                                get text() { return n.cells ? textOf(n.cells) : ''; },
                                get draws() { return n.draws; } };
    draw(n);
    placeCursor(n);
  }

  // The screen's text beside its canvas: at once for the first screen and
  // the enlarged node, else at most once a second (a busy node's text is
  // rebuilt for searching and reading, not for every keystroke).
  function showText(n) {
    if (n.textTimer) return;
    const now = Date.now();
    if (!n.textAt || n.figure.classList.contains('large') || now - n.textAt >= 1000) {
      n.pre.textContent = textOf(n.cells);
      n.textAt = now;
      return;
    }
    n.textTimer = setTimeout(() => {
      n.textTimer = 0;
      n.textAt = Date.now();
      n.pre.textContent = textOf(n.cells);
    }, 1000 - (now - n.textAt));
  }

  function showState(n) {
    const text = stateText(n);
    if (n.stateLabel.textContent !== text) n.stateLabel.textContent = text;
    n.screen.setAttribute('aria-label', 'Enlarge ' + [n.name, n.caller, text].filter(Boolean).join(', '));
  }

  function placeCursor(n) {
    const ok = n.cells && n.col >= 1 && n.col <= COLS && n.row >= 1 && n.row <= ROWS;
    n.cursor.hidden = !ok;
    if (!ok) return;
    // An underline in the cell's colour, as the PC draws it.
    const colour = font.palette[n.cells[((n.row - 1) * COLS + n.col - 1) * 2 + 1] & 15];
    const place = n.col + ',' + n.row + ',' + colour;
    if (place === n.cursorPlace) return;
    n.cursorPlace = place;
    const h = font.height, s = n.cursor.style;
    s.left = ((n.col - 1) / COLS * 100) + '%';
    s.top = (((n.row - 1) * h + h - 3) / (ROWS * h) * 100) + '%';
    s.height = (2 / (ROWS * h) * 100) + '%';
    s.background = colour;
  }

  // One cell into the node's pixels: the glyph's rows in the cell's colours;
  // a blinking cell shows its background in the off phase.
  function drawCell(n, px, i) {
    const h = font.height, w = COLS * 8, pal = font.pixels, glyphs = font.glyphs;
    const attr = n.cells[i + 1], bg = pal[(attr >> 4) & 7];
    const fg = (attr & 0x80) && !blinkOn ? bg : pal[attr & 15];
    const cell = i >> 1, row = (cell / COLS) | 0, col = cell % COLS;
    let p = row * h * w + col * 8, g = n.cells[i] * h;
    for (let y = 0; y < h; y++, p += w) {
      const bits = glyphs[g + y];
      for (let x = 0; x < 8; x++) px[p + x] = bits & (0x80 >> x) ? fg : bg;
    }
  }

  // The cells that differ from what the canvas shows (all of them the first
  // time), and only the rectangle around them put on the canvas.
  function draw(n, only) {
    if (!n.cells) return;
    const px = new Uint32Array(n.image.data.buffer);
    let top = ROWS, bottom = -1, left = COLS, right = -1;
    const blink = [];
    const take = (i) => {
      drawCell(n, px, i);
      const cell = i >> 1, row = (cell / COLS) | 0, col = cell % COLS;
      if (row < top) top = row;
      if (row > bottom) bottom = row;
      if (col < left) left = col;
      if (col > right) right = col;
    };
    if (only) {
      for (const i of only) take(i);
    } else {
      const old = n.drawn;
      for (let i = 0; i < COLS * ROWS * 2; i += 2) {
        if (n.cells[i + 1] & 0x80) blink.push(i);
        if (!old || old[i] !== n.cells[i] || old[i + 1] !== n.cells[i + 1] || (n.cells[i + 1] & 0x80)) take(i);
      }
      n.blinkCells = blink;
      n.drawn = n.cells.slice();
    }
    if (bottom < 0) return;
    const h = font.height;
    n.ctx.putImageData(n.image, 0, 0, left * 8, top * h, (right - left + 1) * 8, (bottom - top + 1) * h);
    n.draws++;
  }

  function connect() {
    const events = new EventSource(key ? '/events?token=' + encodeURIComponent(key) : '/events');
    events.onopen = () => {
      model.connected = true;
      $('connection').textContent = 'Connected: screens change here as they change on the nodes.';
      $('connection').classList.remove('bad');
      document.body.classList.remove('offline');
    };
    events.onerror = async () => {
      const wasConnected = model.connected;
      model.connected = false;
      document.body.classList.add('offline');
      $('connection').classList.add('bad');
      if (events.readyState === EventSource.CLOSED) {
        // Refused: find out why, and try again a little later.
        let why = 'the spy did not let this page watch';
        try {
          const r = await fetch('/events', { method: 'HEAD', ...withKey() });
          why = r.status === 403 ? 'the spy does not know this page\'s key (was it started again?): ' +
            'open the address it printed when it started'
            : r.status === 503 ? 'as many pages as the spy serves are watching already (--pages): close one'
            : 'the spy would let it watch now';
        } catch { why = 'the spy cannot be reached'; }
        $('connection').textContent = 'Not watching since ' + clock(Date.now()) + ': ' + why + '.';
        setTimeout(connect, 10000);
        return;
      }
      if (!wasConnected && $('connection').textContent.startsWith('Lost')) return;
      $('connection').textContent = 'Lost contact with the spy at ' + clock(Date.now()) +
        '; trying again. The screens below may be out of date.';
    };
    events.addEventListener('hello', (e) => {
      const hello = JSON.parse(e.data);
      model.folder = hello.folder;
      $('folder').textContent = 'Screens published in ' + model.folder;
      for (const n of nodes.values()) n.seen = false;
    });
    events.addEventListener('folder', (e) => showFolder(JSON.parse(e.data)));
    events.addEventListener('node', (e) => update(JSON.parse(e.data)));
    // After a new start of the stream the spy has told every node it has:
    // the others were removed meanwhile.
    events.addEventListener('synced', () => {
      for (const n of [...nodes.values()]) if (!n.seen) removeNode(n);
      showCounts();
    });
  }

  async function start() {
    $('show-text').addEventListener('change', (e) => document.body.classList.toggle('show-text', e.target.checked));
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') for (const n of nodes.values()) if (n.figure.classList.contains('large')) enlarge(n.figure);
    });
    const answer = await fetch('/font.json', withKey());
    if (answer.status === 403) {
      $('connection').textContent = key ? 'The spy does not know this page\'s key (was it started ' +
        'again?): open the address it printed when it started.' : NO_KEY + '.';
      return;
    }
    const f = await answer.json();
    const pixels = new Uint32Array(16);
    f.palette.forEach((hex, i) => {
      const v = parseInt(hex.slice(1), 16);
      pixels[i] = (0xff000000 | (v & 0xff) << 16 | (v & 0xff00) | (v >> 16)) >>> 0;
    });
    font = { height: f.height, glyphs: bytesOf(f.glyphs), pixels, palette: f.palette,
             chars: f.unicode.map((c) => String.fromCodePoint(c)) };
    model.fontHeight = f.height;
    // The PC blinks its cursor about four times a second and blinking text
    // half as often. The enlarged node's cursor blinks (one class on one
    // element, no drawing); in the overview the cursors stay lit, as fifty
    // blinking ones would cost the page several times more than all else.
    let tick = 0;
    setInterval(() => {
      const large = document.querySelector('figure.node.large .cursor');
      if (large) large.classList.toggle('off');
      if (++tick % 2) return;
      blinkOn = !blinkOn;
      for (const n of nodes.values()) if (n.blinkCells.length && !n.figure.hidden) draw(n, n.blinkCells);
    }, 233);
    // Time online moves on.
    setInterval(() => { for (const n of nodes.values()) if (n.state === 'live') showState(n); }, 15000);
    connect();
  }

  start().catch((e) => {
    $('connection').textContent = 'The page could not start: ' + e;
    $('connection').classList.add('bad');
  });
})();
