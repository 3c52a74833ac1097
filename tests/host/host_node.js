'use strict';
// A host application reduced to what tests/host/drive.sh asks of every
// helper, here through host/node/updater-host.js (see tools/host_c.cpp, also
// for HOST_LINGER_MS, HOST_TWICE_MS and HOST_RECORD).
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
    o.closed ? 'yes' : 'no', time, shown(o.keptFolder), shown(o.keptVersion), o.why];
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

function record(line) {
  if (process.env.HOST_RECORD) fs.appendFileSync(process.env.HOST_RECORD, `${line}\n`);
}

function recordStart(a) {
  let version = '-';
  try {
    version = fs.readFileSync(path.join(__dirname, 'version'), 'utf8').split(/\r?\n/)[0];
  } catch (e) { /* none */ }
  record(['start', version].concat(a).join('|'));
}

// The start call, made twice HOST_TWICE_MS apart when that is set; the
// first call's error counts, each result is recorded.
function startCall(start) {
  const one = () => {
    try {
      start();
    } catch (e) {
      if (e instanceof host.RefusedError) record('call|1');
      else if (e instanceof host.NotStartedError) record(`call|${e.reason === 'busy' ? 4 : 3}`);
      else record('call|2');
      return e;
    }
    record('call|0');
    return null;
  };
  const first = one();
  const twice = process.env.HOST_TWICE_MS;
  if (twice) {
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, Number(twice));
    one();
  }
  if (first) throw first;
}

// Runs one of drive.sh's commands, its output and exit code put in io
// rather than the process's own; true when a start call went through and
// the host must now shut down as an application does.
function command(a, io) {
  try {
    // The publisher's key, when the test gives one: then in the options' object.
    const publicKey = process.env.HOST_PUBLIC_KEY || undefined;
    const options = (version, probation) => (publicKey === undefined ? [version, probation]
      : [{ version, probation, publicKey }]);
    if ((a.length === 4 || a.length === 5) && a[0] === 'start-update') {
      startCall(() => host.startUpdate(a[1], a[2], a[3], ...options(a[4])));
    } else if (a.length === 6 && a[0] === 'start-update-probation') {
      startCall(() => host.startUpdate(a[1], a[2], a[3], ...options(a[4], Number(a[5]))));
    } else if (a.length === 2 && a[0] === 'confirm') {
      host.confirmUpdate(a[1]);
      return false;
    } else if (a.length === 3 && a[0] === 'start-restart') host.startRestart(a[1], a[2]);
    else if ((a.length === 4 || a.length === 5) && a[0] === 'start-folder-update') {
      startCall(() => host.startFolderUpdate(a[1], a[2], a[3], ...options(a[4])));
    }
    else if ((a.length === 2 || a.length === 3) && a[0] === 'outcome') {
      const o = host.readOutcome(a[1], a.length === 3 ? Number(a[2]) : undefined);
      io.out += `${fields(o).join('\n')}\n`;
      return false;
    } else if ((a.length === 3 || a.length === 4) && a[0] === 'outcome-all') {
      outcomeAll(a[1], a[2], a[3] === 'own');
      return false;
    } else if ((a.length === 3 || a.length === 4) && a[0] === 'failed-before') {
      io.out += host.failedBefore(a[1], a[2], a[3]) ? 'yes\n' : 'no\n';
      return false;
    } else {
      io.err += 'usage: host_node.js start-update U T N [V] | start-restart U F | outcome LOG [CP]'
        + ' | failed-before U N [V] | start-folder-update U APP NEW [V] | batch DIR | serve DIR\n';
      io.code = 64;
      return false;
    }
  } catch (e) {
    io.err += `${e.message}\n`;
    if (e instanceof host.RefusedError) io.code = 1;
    else if (e instanceof host.NotStartedError) io.code = 3;
    else io.code = 2;
    return false;
  }
  return true;
}

// A command's arguments as drive.sh writes them to a file: NUL after each.
const argsOf = (file) => fs.readFileSync(file, 'utf8').split('\0').slice(0, -1);

// A table of calls in one process, where each start of one costs seconds
// (Node.js for Windows under Wine): the calls of DIR/<case>/args, each with
// the key of DIR/<case>/key where there is one, their exit codes and
// errors written beside them (rc, err).  For calls that must start
// nothing: one that starts the updater anyway starts it with this process
// as its parent, which it waits for, and the table's checks see its run.
function batch(dir) {
  for (const c of fs.readdirSync(dir).sort()) {
    const at = path.join(dir, c);
    if (!fs.existsSync(path.join(at, 'args'))) continue;
    const key = path.join(at, 'key');
    if (fs.existsSync(key)) process.env.HOST_PUBLIC_KEY = fs.readFileSync(key, 'utf8');
    else delete process.env.HOST_PUBLIC_KEY;
    const io = { out: '', err: '', code: 0 };
    command(argsOf(path.join(at, 'args')), io);
    fs.writeFileSync(path.join(at, 'err'), io.err);
    fs.writeFileSync(path.join(at, 'rc'), `${io.code}\n`);
  }
}

// The readers (outcome, failed-before) for the length of a test, in one
// process: tests/host/lib.sh hands each call over as DIR/<id>.req (its
// arguments, NUL after each) and takes back <id>.out, <id>.err and, last,
// <id>.rc.  Ends once DIR/stop or DIR is gone, or after ten idle minutes.
function serve(dir) {
  let idle = Date.now();
  const timer = setInterval(() => {
    let names;
    try {
      names = fs.readdirSync(dir);
    } catch (e) {
      names = null;
    }
    if (names === null || names.includes('stop') || Date.now() - idle > 600000) {
      clearInterval(timer);
      return;
    }
    for (const n of names.filter((x) => x.endsWith('.req')).sort()) {
      const id = path.join(dir, n.slice(0, -4));
      const a = argsOf(path.join(dir, n));
      fs.unlinkSync(path.join(dir, n));
      const io = { out: '', err: '', code: 0 };
      if (['outcome', 'failed-before'].includes(a[0])) command(a, io);
      else {
        io.err = `serve: ${a[0]} is not a reader\n`;
        io.code = 64;
      }
      fs.writeFileSync(`${id}.out`, io.out);
      fs.writeFileSync(`${id}.err`, io.err);
      fs.writeFileSync(`${id}.rc.new`, `${io.code}\n`);
      fs.renameSync(`${id}.rc.new`, `${id}.rc`);
      idle = Date.now();
    }
  }, 20);
}

function main(a) {
  recordStart(a);
  // Started again by the updater: only that start is recorded (see
  // tools/host_c.cpp).
  if (process.env.HOST_RESTARTED) return;
  process.env.HOST_RESTARTED = '1';
  if (a.length === 2 && a[0] === 'batch') {
    batch(a[1]);
    return;
  }
  if (a.length === 2 && a[0] === 'serve') {
    serve(a[1]);
    return;
  }
  const io = { out: '', err: '', code: 0 };
  const started = command(a, io);
  process.stdout.write(io.out);
  process.stderr.write(io.err);
  process.exitCode = io.code;
  if (!started) return;
  // Shutting down, as an application does, then quit.  With
  // HOST_WAIT_FOR_LOG set to a log's path: once that log holds two lines
  // (the updater has looked for its parent), 30 s at most, so that the
  // updater finds this process alive however slow the machine is.
  const log = process.env.HOST_WAIT_FOR_LOG;
  if (!log) {
    setTimeout(() => process.exit(0), Number(process.env.HOST_LINGER_MS || 500));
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
