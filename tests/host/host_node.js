'use strict';
// A host application reduced to what tests/host/drive.sh asks of every
// helper, here through host/node/updater-host.js (see tools/host_c.cpp).
const fs = require('fs');
const path = require('path');
// HOST_NODE_MODULE names an installed package instead (found through
// NODE_PATH), as it must for a copy of this file run from an app folder.
const host = require(process.env.HOST_NODE_MODULE || path.join(__dirname, '..', '..', 'host', 'node', 'updater-host.js'));

// A path on one line: backslash, LF and CR as two characters each.
const shown = (p) => p.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\r/g, '\\r');

// The outcome's fields, one line each, as drive.sh compares them.
function fields(o) {
  const time = o.logTime ? String(Math.floor(o.logTime.getTime() / 1000)) : 'none';
  return [o.name, o.line, shown(o.newFile), shown(o.target), o.forced ? 'yes' : 'no',
    o.closed ? 'yes' : 'no', time, shown(o.keptFolder)];
}

// Every sample of DIR/index (see tests/host/host_samples.cpp) read at once,
// a row of fields apart by the byte 1F each, written to OUT: Node for
// Windows has no usable standard output without a console.  With "own",
// each log is read in the log's own code page, not the row's.
function outcomeAll(dir, out, own) {
  const rows = fs.readFileSync(path.join(dir, 'index'), 'utf8').split('\n').filter((l) => l !== '');
  const lines = rows.map((row) => {
    const [name, , cp] = row.split('\x1f');
    const o = host.readOutcome(path.join(dir, name), own || cp === '0' ? undefined : Number(cp));
    return [name].concat(fields(o)).join('\x1f');
  });
  fs.writeFileSync(out, `${lines.join('\n')}\n`);
}

function main(a) {
  try {
    if ((a.length === 4 || a.length === 5) && a[0] === 'start-update') host.startUpdate(a[1], a[2], a[3], a[4]);
    else if (a.length === 3 && a[0] === 'start-restart') host.startRestart(a[1], a[2]);
    else if ((a.length === 4 || a.length === 5) && a[0] === 'start-folder-update') {
      host.startFolderUpdate(a[1], a[2], a[3], a[4]);
    }
    else if ((a.length === 2 || a.length === 3) && a[0] === 'outcome') {
      const o = host.readOutcome(a[1], a.length === 3 ? Number(a[2]) : undefined);
      process.stdout.write(`${fields(o).join('\n')}\n`);
      return;
    } else if ((a.length === 3 || a.length === 4) && a[0] === 'outcome-all') {
      outcomeAll(a[1], a[2], a[3] === 'own');
      return;
    } else if ((a.length === 3 || a.length === 4) && a[0] === 'failed-before') {
      process.stdout.write(host.failedBefore(a[1], a[2], a[3]) ? 'yes\n' : 'no\n');
      return;
    } else {
      process.stderr.write('usage: host_node.js start-update U T N [V] | start-restart U F | outcome LOG [CP]'
        + ' | failed-before U N [V] | start-folder-update U APP NEW [V]\n');
      process.exitCode = 64;
      return;
    }
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    if (e instanceof host.RefusedError) process.exitCode = 1;
    else if (e instanceof host.NotStartedError) process.exitCode = 3;
    else process.exitCode = 2;
    return;
  }
  // Shutting down, as an application does, then quit.  With
  // HOST_WAIT_FOR_LOG set to a log's path: once that log holds two lines
  // (the updater has looked for its parent), 30 s at most, so that the
  // updater finds this process alive however slow the machine is.
  const log = process.env.HOST_WAIT_FOR_LOG;
  if (!log) {
    setTimeout(() => process.exit(0), 500);
    return;
  }
  const start = Date.now();
  const timer = setInterval(() => {
    let lines = 0;
    try {
      lines = fs.readFileSync(log, 'latin1').split('\n').length - 1;
    } catch (e) {
      lines = 0;
    }
    if (lines >= 2 || Date.now() - start > 30000) {
      clearInterval(timer);
      process.exit(0);
    }
  }, 100);
}

main(process.argv.slice(2));
