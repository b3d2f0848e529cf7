// The Chromium the browser tests drive: the first of its usual names on PATH.
'use strict';

const { execFileSync } = require('node:child_process');

function findBrowser() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', 'command -v ' + name], { encoding: 'utf8' }).trim();
    } catch { /* next */ }
  }
  throw new Error('no Chromium on PATH (scripts/install-deps.sh installs it)');
}

module.exports = { findBrowser };
