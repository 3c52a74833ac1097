'use strict';
// Start the updater from a Node.js host, and read what its last run did.
//
//   startUpdate(updater, target, newFile)   then quit within 15 seconds
//   startRestart(updater, file)             then quit within 15 seconds
//   readOutcome(logPath) -> {name, line}    at the next start
//
// Node's own modules only.  Relative paths are made absolute.  A path that
// cannot reach the updater intact throws a RefusedError and starts nothing:
// empty, holding a double quote (the updater's command line has no escape
// for it), 260 characters or longer (the updater's file calls fail on such
// paths), or naming the updater itself.  Other errors mean that the updater
// could not be started.
//
// The updater waits for this process to end and ends it by force after 15
// seconds: call process.exit() (or let the event loop end) soon after.
//
// A missing or unstartable updater is reported the same way on both
// platforms: the call throws, before it returns, and no 'error' event is
// left for later.
//
// Windows: one command line, every word (the updater's own path included)
// in double quotes, as the updater splits it; detached, no console window.
// What Node cannot do: libuv starts every child with handle inheritance on
// and takes no list of the handles to pass, so any handle of this process
// that is inheritable reaches the updater: Node's own standard handles when
// whatever started Node passed inheritable ones (a pipe a launcher reads
// to its end stays open until the updater has ended), and handles a native
// add-on made inheritable.  Node's own files and sockets are not
// inheritable.  Nor can it ask for CREATE_BREAKAWAY_FROM_JOB, so a host
// inside a job that kills its processes when it closes must start the
// updater some other way.  Linux: an argument list, in a new session,
// standard streams ignored, and UPDATER_HOST="<pid>:<start>" in the
// updater's environment, which names this process to the updater.

const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

const windows = process.platform === 'win32';

// Names of the outcomes, as docs/log.md gives them.
const OUTCOMES = ['no log', 'still running', 'updated', 'rolled back', 'needs attention',
  'not run', 'restarted', 'restart failed'];

class RefusedError extends Error {}

function full(p) {
  if (typeof p !== 'string' || p === '' || p.includes('"')) {
    throw new RefusedError(`cannot be passed to the updater: ${JSON.stringify(p)}`);
  }
  const f = path.resolve(p);
  if ((windows ? f.length : Buffer.byteLength(f)) >= 260) {
    throw new RefusedError(`260 characters or longer: ${f}`);
  }
  return f;
}

function same(a, b) {
  try {
    const sa = fs.statSync(a);
    const sb = fs.statSync(b);
    return sa.dev === sb.dev && sa.ino === sb.ino;
  } catch (e) {
    return windows ? a.toLowerCase() === b.toLowerCase() : a === b;
  }
}

// Field 22 of /proc/self/stat, the start time; field 2, "(comm)", may hold
// blanks and ')', so fields are counted after the last ')'.
function selfMark() {
  const text = fs.readFileSync('/proc/self/stat', 'latin1');
  const fields = text.slice(text.lastIndexOf(')') + 1).trim().split(/ +/);
  return `${process.pid}:${fields[22 - 3]}`;
}

function start(updater, first, second) {
  const exe = full(updater);
  const args = [first === 'RESTART' ? first : full(first)];
  if (second !== undefined) args.push(full(second));
  if (args.some((a) => same(exe, a))) {
    throw new RefusedError('the updater cannot replace or restart itself');
  }
  const options = { detached: true, stdio: 'ignore', windowsHide: true };
  let words = args;
  if (windows) {
    // The command line is the words joined by blanks, as they stand: each
    // one goes in quotes of its own, the program's too (argv0 is the first
    // word; the file itself is only what is started), for the updater
    // splits by quotes and knows no escapes.  A path holding a quote was
    // refused above.
    options.windowsVerbatimArguments = true;
    options.argv0 = `"${exe}"`;
    words = args.map((a) => `"${a}"`);
  } else {
    const env = Object.assign({}, process.env);
    try {
      env.UPDATER_HOST = selfMark();
    } catch (e) {
      delete env.UPDATER_HOST;
    }
    options.env = env;
  }
  // A program that cannot be started (missing, not executable) makes spawn
  // return a child without a pid and emit 'error' later; other failures
  // throw here.  The event is listened to, so that it never ends the host
  // as an unhandled error, and the failure is thrown now.
  const child = childProcess.spawn(exe, words, options);
  child.on('error', () => {});
  child.unref();
  if (child.pid === undefined) throw new Error(`cannot start ${exe}`);
}

function startUpdate(updater, target, newFile) {
  if (target === 'RESTART') throw new RefusedError('a target named RESTART selects restart mode');
  start(updater, target, newFile);
}

// Always name the file: without one the updater starts this process's
// executable, which is node alone.
function startRestart(updater, file) {
  start(updater, 'RESTART', file);
}

// A downloaded file has no execute bit, and on Linux the updater starts the
// target only when it has one: set it wherever the file is readable.
function makeExecutable(p) {
  if (windows) return;
  const mode = fs.statSync(p).mode & 0o7777;
  fs.chmodSync(p, mode | ((mode & 0o444) >> 2));
}

// The lines of the log (bytes as latin1, so that nothing is lost), the
// index of the one that decided, and the outcome's name.  Each line starts
// with the date, the time and " : "; the first " : " ends that prefix.
function classify(lines) {
  let mode = null;
  let renamed = 0;
  let failed = false;
  let swapError = -1;
  let secondRename = -1;
  for (let i = 0; i < lines.length; i++) {
    const cut = lines[i].indexOf(' : ');
    if (cut < 0) continue; // a line of an owner report
    const m = lines[i].slice(cut + 3);
    if (m === 'ERROR: Invalid Parameters specified. Exiting.' || m === 'ERROR: Update Failed.' ||
        (m.startsWith('ERROR: Process ') && m.endsWith(' refuses to die after 10 seconds. Exiting !'))) {
      return ['not run', i];
    }
    if (mode === null) {
      if (m.startsWith(' Updating: ')) mode = 'update';
      else if (m.startsWith(' Restarting: ')) mode = 'restart';
      continue;
    }
    if (mode === 'restart') {
      if (m === 'SUCCESS: Update Complete.') return ['restarted', i];
      if (m.startsWith('ERROR: ')) return ['restart failed', i];
      continue;
    }
    if (m.startsWith('ERROR: Cant rename: ') && m.includes(' back to: ')) return ['needs attention', i];
    if (m.startsWith('SUCCESS: Renamed: ') && ++renamed === 2) secondRename = i;
    if (swapError < 0 && renamed < 2 && (m.startsWith('ERROR: ') || m.startsWith(' ERROR: '))) swapError = i;
    if (m === ' Update failed - attempting restart of original app.') failed = true;
    if (m === 'SUCCESS: Update complete.') {
      if (failed) return ['rolled back', swapError >= 0 ? swapError : i];
      if (secondRename >= 0) return ['updated', secondRename];
    }
  }
  return ['still running', lines.length - 1];
}

// {name, line}: one of OUTCOMES and the log line that decided it; for
// "still running" the last line so far, for "no log" an empty line.  The
// line is decoded as latin1 on Windows (the log is in the ANSI code page)
// and as UTF-8 on Linux.
function readOutcome(logPath) {
  let bytes;
  try {
    bytes = fs.readFileSync(logPath);
  } catch (e) {
    if (e.code === 'ENOENT') return { name: 'no log', line: '' };
    throw e;
  }
  const lines = bytes.toString('latin1').split(/\r\n|\r|\n/).filter((l) => l !== '');
  const [name, index] = classify(lines);
  const raw = index >= 0 ? Buffer.from(lines[index], 'latin1') : Buffer.alloc(0);
  return { name, line: raw.toString(windows ? 'latin1' : 'utf8') };
}

module.exports = { RefusedError, OUTCOMES, startUpdate, startRestart, readOutcome, makeExecutable };
