'use strict';
// A host application reduced to what tests/host/drive.sh asks of every
// helper, here through host/node/updater-host.js (see tools/host_c.cpp).
const path = require('path');
// HOST_NODE_MODULE names an installed package instead (found through NODE_PATH).
const host = require(process.env.HOST_NODE_MODULE || path.join(__dirname, '..', '..', 'host', 'node', 'updater-host.js'));

function main(a) {
  try {
    if (a.length === 4 && a[0] === 'start-update') host.startUpdate(a[1], a[2], a[3]);
    else if (a.length === 3 && a[0] === 'start-restart') host.startRestart(a[1], a[2]);
    else if (a.length === 2 && a[0] === 'outcome') {
      const o = host.readOutcome(a[1]);
      process.stdout.write(`${o.name}\n${o.line}\n`);
      return;
    } else {
      process.stderr.write('usage: host_node.js start-update U T N | start-restart U F | outcome LOG\n');
      process.exitCode = 64;
      return;
    }
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    process.exitCode = e instanceof host.RefusedError ? 1 : 2;
    return;
  }
  // Shutting down, as an application does, then quit.
  setTimeout(() => process.exit(0), 500);
}

main(process.argv.slice(2));
