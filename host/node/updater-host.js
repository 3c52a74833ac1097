'use strict';
// Start the updater from a Node.js host, and read what its last run did.
//
//   startUpdate(updater, target, newFile, version)  then quit within 15 seconds
//   startUpdate(updater, target, newFile, { version, probation, publicKey })
//   startRestart(updater, file)                     then quit within 15 seconds
//   startFolderUpdate(updater, appFolder, newFolder, version)
//   startFolderUpdate(updater, appFolder, newFolder, { version, probation, publicKey })
//                                                   then quit within 15 seconds
//
// With publicKey, the publisher's key (minisign's public key line, "RW" and
// 54 more characters), the updater installs only what that key signed, and
// never a version older than one it installed: the key is set as
// UPDATER_PUBLIC_KEY in the updater's environment alone (not this
// process's).  A value that is not such a line throws a RefusedError.
//   readOutcome(logPath, codePage) -> Outcome       at the next start
//   failedBefore(updater, newFile, version) -> bool before trying again
//
// Node's own modules only.  Relative paths are made absolute.  A path that
// cannot reach the updater intact throws a RefusedError and starts nothing:
// empty, holding a double quote (the updater's command line has no escape
// for it), 260 characters or longer (the updater's file calls fail on such
// paths), or naming the updater itself.  A NotStartedError means that the
// updater could not write a log of its own or that an earlier run is, or
// may still be, at work (it holds "updatelog.lock", or its log is
// unfinished and fresh): nothing was started, and its message says why in
// words an application can show.  Other errors mean that the updater could
// not be started.  The updater itself lets one run at a time do anything (a
// second run ends at once, touching nothing, with one line in
// "updatelog.busy.txt"); this check only saves starting it in vain.
//
// A folder update puts the whole new folder in the app folder's place and
// starts this application again as it was started: node (process.execPath,
// which may be a node.exe shipped in the app folder) with its options
// (process.execArgv), the main script at its path in the new folder and the
// same arguments, or, packaged, its executable alone.  The helper names that
// start to the updater (UPDATER_HOST_START in its environment), so that the
// updater knows it even when this process has ended before the updater
// looked.  Before it starts anything it throws a RefusedError for what the
// updater would refuse and the host can see: either argument not a folder,
// or a link or junction; one folder inside the other; the updater inside the
// app folder; the main script outside the app folder or without a
// counterpart at the same path in the new folder (nor node, when it is
// shipped in the app folder); no main script (--eval, the REPL); an argument
// that cannot be passed on (empty, or holding a double quote).
// "Inside" is judged by identity (device and file number of each folder
// above), and the updater checks again.
//
// Before starting, the previous run's log is moved aside to
// "updatelog.previous.txt", so that what is read afterwards is this run's
// log or none ("no log"), never an older one.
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
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const windows = process.platform === 'win32';

// Names of the outcomes, as docs/log.md gives them.
const OUTCOMES = ['no log', 'unreadable', 'still running', 'updated', 'rolled back',
  'rolled back: the new version did not start', 'needs attention', 'not run', 'restarted',
  'restart failed', 'refused: not signed by the publisher', 'refused: downgrade'];
// The outcomes of an update that did not happen: the version is recorded,
// and failedBefore() tells the application not to try it again.
const FAILED = ['rolled back', 'rolled back: the new version did not start', 'needs attention',
  'not run', 'refused: not signed by the publisher', 'refused: downgrade'];

// A run writes a line at least this often; a log without a closing line
// and younger than this may still be growing.
const QUIET_MS = 60000;

const LOG = 'updatelog.txt';
const PREVIOUS = 'updatelog.previous.txt';
const ATTEMPT = 'updatelog.attempt.txt';
const FAILED_RECORD = 'updatelog.failed.txt';
const LOCK = 'updatelog.lock';
const HOST_START = 'UPDATER_HOST_START';
const PROBATION = 'UPDATER_PROBATION';
const PUBLIC_KEY = 'UPDATER_PUBLIC_KEY';
const CONFIRMED = 'updatelog.confirmed.txt';
const NOT_STARTED = 'ERROR: The new version did not start: ';
// Refusals that say nothing of the version, but of the run's own setting
// (the host's program, the key it was given, the user's record of
// versions): a later try may work.
const NOT_THE_VERSIONS = [", the host's program is not known",
  ', UPDATER_PUBLIC_KEY is not a minisign public key'];
// The publisher's check's refusals: each is the swap's first error line.
const UNSIGNED = 'ERROR: Not signed by the publisher: ';
const OLDER = 'ERROR: Older than the version installed: ';
const NO_RECORD = 'ERROR: The versions installed before cannot be read: ';

class RefusedError extends Error {}

// reason: 'not writable' or 'busy'.
class NotStartedError extends Error {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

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

// ---- the files beside the log ----------------------------------------------

function notWritable(e) {
  return new NotStartedError('not writable', 'the updater\'s folder is not writable: no log could '
    + 'be written; install where the user can write, or start the updater elevated '
    + `(${e.code || e.message})`);
}

function busyError() {
  return new NotStartedError('busy', 'another run of the updater is at work (it holds '
    + 'updatelog.lock): try again once it has ended');
}

// 'held' while a run of the updater holds its lock: the file open sharing
// nothing (Windows), or locked (Linux, where Node takes no lock of its own:
// /proc/locks lists every lock, by device and inode); 'free' when the lock
// is there and no run holds it; null when there is none (an updater that
// takes none) or it cannot be asked.  Only asked: this process never holds
// it.
function lockState(exe) {
  const lock = path.join(path.dirname(exe), LOCK);
  if (windows) {
    try {
      fs.closeSync(fs.openSync(lock, 'r'));
    } catch (e) {
      return e.code === 'EBUSY' ? 'held' : null;
    }
    return 'free';
  }
  let st;
  let locks;
  try {
    st = fs.lstatSync(lock, { bigint: true });
    locks = fs.readFileSync('/proc/locks', 'latin1');
  } catch (e) {
    return null;
  }
  if (!st.isFile()) return null;
  const major = ((st.dev >> 8n) & 0xfffn) | ((st.dev >> 32n) & ~0xfffn);
  const minor = (st.dev & 0xffn) | ((st.dev >> 12n) & ~0xffn);
  const held = locks.split('\n').some((line) => {
    const m = /\s([0-9a-f]+):([0-9a-f]+):(\d+)\s/.exec(line);
    return m !== null && BigInt(`0x${m[1]}`) === major && BigInt(`0x${m[2]}`) === minor
      && BigInt(m[3]) === st.ino;
  });
  return held ? 'held' : 'free';
}

// Moves the previous log aside, so that reading finds this run's log or
// none; true when there was one to move.  Throws NotStartedError when that
// cannot be done or when an earlier run may still be writing it.
function clearLog(exe) {
  // No updater, nothing to make room for: the start fails as it should.
  if (!fs.existsSync(exe)) return false;
  const lock = lockState(exe);
  if (lock === 'held') throw busyError();
  const dir = path.dirname(exe);
  const log = path.join(dir, LOG);
  let st = null;
  try {
    st = fs.statSync(log);
  } catch (e) {
    if (e.code !== 'ENOENT') throw notWritable(e);
  }
  if (st) {
    let closed = true; // unreadable: nothing tells that a run is alive
    try {
      closed = classify(splitLines(fs.readFileSync(log))).closed;
    } catch (e) { /* as above */ }
    // Where the lock is there and free, an unfinished log is a killed run's;
    // without one, only its age tells.
    if (!closed && lock !== 'free' && Math.abs(Date.now() - st.mtimeMs) < QUIET_MS) {
      throw new NotStartedError('busy', 'an earlier run of the updater may still be at work (its '
        + 'log has no closing line and was written less than a minute ago): try again in a minute');
    }
    try {
      fs.renameSync(log, path.join(dir, PREVIOUS));
    } catch (e) {
      if (e.code === 'ENOENT') return false; // moved meanwhile, by another start
      if (e.code === 'EBUSY') {
        throw new NotStartedError('busy', 'the updater\'s log is held open by another program, '
          + 'perhaps a run of the updater: try again in a minute');
      }
      throw notWritable(e);
    }
    // A run that began meanwhile may have had its log moved: back it goes.
    if (lockState(exe) === 'held') {
      try {
        if (!fs.existsSync(log)) fs.renameSync(path.join(dir, PREVIOUS), log);
      } catch (e) { /* as it can be */ }
      throw busyError();
    }
    return true;
  }
  // No log to move: show that one can be made.
  const probe = path.join(dir, `updatelog.probe.${process.pid}`);
  try {
    fs.closeSync(fs.openSync(probe, 'wx'));
    fs.unlinkSync(probe);
  } catch (e) {
    throw notWritable(e);
  }
  return false;
}

// The key under which a failed update is recorded: the version the
// application gives, or a hash of the new file's bytes (a new folder: its
// path, for its files are many).
function identity(newFile, version) {
  if (version !== undefined && version !== null) return String(version).split(/\s+/).filter(Boolean).join(' ');
  if (isFolder(newFile)) return `folder:${newFile}`;
  const hash = crypto.createHash('sha256');
  const block = Buffer.alloc(1 << 16);
  let fd;
  try {
    fd = fs.openSync(newFile, 'r');
    for (let n; (n = fs.readSync(fd, block, 0, block.length, null)) > 0;) hash.update(block.subarray(0, n));
  } catch (e) {
    return `missing:${newFile}`;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
  return `sha256:${hash.digest('hex')}`;
}

// The publisher's key as the updater takes it, checked: minisign's key
// line, base64 of "Ed", the key id and the key (42 bytes, 56 characters).
// Anything else would have the updater refuse every version.
function publisherKey(key) {
  if (key === undefined || key === null) return undefined;
  if (typeof key !== 'string' || !/^RW[QRST][A-Za-z0-9+/]{53}$/.test(key)) {
    throw new RefusedError("the publisher's key is not minisign's public key line (the line of 56 "
      + 'characters, beginning RW, under the untrusted comment of its .pub file): '
      + JSON.stringify(key));
  }
  return key;
}

// The options of an update call: a version (a string) or { version,
// probation, publicKey }, then a probation given on its own.
function updateOptions(versionOrOptions, probation) {
  const o = versionOrOptions !== null && typeof versionOrOptions === 'object'
    ? versionOrOptions : { version: versionOrOptions, probation };
  return { version: o.version, probation: o.probation, publicKey: publisherKey(o.publicKey) };
}

function start(updater, first, second, version, hostStart, probation, publicKey) {
  const exe = full(updater);
  const args = [first === 'RESTART' ? first : full(first)];
  if (second !== undefined) args.push(full(second));
  if (args.some((a) => same(exe, a))) {
    throw new RefusedError('the updater cannot replace or restart itself');
  }
  const moved = clearLog(exe);
  const dir = path.dirname(exe);
  const attempt = path.join(dir, ATTEMPT);
  try {
    try {
      if (first !== 'RESTART') fs.writeFileSync(attempt, `${identity(args[1], version)}\n`);
      else if (fs.existsSync(attempt)) fs.unlinkSync(attempt);
    } catch (e) {
      throw notWritable(e);
    }
    spawn(exe, args, hostStart, probation, publicKey);
  } catch (e) {
    // Nothing started: everything as it was.  A log that a run made
    // meanwhile stays.
    try {
      if (fs.existsSync(attempt)) fs.unlinkSync(attempt);
      if (moved && !fs.existsSync(path.join(dir, LOG))) {
        fs.renameSync(path.join(dir, PREVIOUS), path.join(dir, LOG));
      }
    } catch (ignored) { /* as it can be */ }
    throw e;
  }
}

// Words in the updater's own command-line form: each in double quotes,
// which carries blanks; nothing needs an escape (the updater knows none).
function quoted(words) {
  return words.map((w) => `"${w}"`).join(' ');
}

function spawn(exe, args, hostStart, probation, publicKey) {
  const env = Object.assign({}, process.env);
  delete env[HOST_START];
  delete env[PROBATION];
  if (publicKey !== undefined) env[PUBLIC_KEY] = publicKey;
  if (hostStart) env[HOST_START] = quoted(hostStart);
  if (probation !== undefined && probation !== null) env[PROBATION] = String(Math.trunc(probation));
  const options = { detached: true, stdio: 'ignore', windowsHide: true, env };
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
    try {
      env.UPDATER_HOST = selfMark();
    } catch (e) {
      delete env.UPDATER_HOST;
    }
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

// version names what newFile is, for failedBefore(); without it the new
// file's bytes identify it.  probation: seconds (5 to 120) for which the old
// version is kept while the new one shows that it starts (it ends with 0,
// runs on, or calls confirmUpdate); one that does not is undone.  Either
// may come in an object instead, { version, probation, publicKey }:
// publicKey, the publisher's minisign key line, lets newFile in only with a
// good "<newFile>.minisig" by that key.
function startUpdate(updater, target, newFile, version, probation) {
  if (target === 'RESTART') throw new RefusedError('a target named RESTART selects restart mode');
  const o = updateOptions(version, probation);
  start(updater, target, newFile, o.version, undefined, o.probation, o.publicKey);
}

// Always name the file: without one the updater starts this process's
// executable, which is node alone.
function startRestart(updater, file) {
  start(updater, 'RESTART', file);
}

// Whether a and b are one file or folder: as bigints, for an NTFS file
// number does not fit a double.
function sameIdentity(a, b) {
  try {
    const sa = fs.statSync(a, { bigint: true });
    const sb = fs.statSync(b, { bigint: true });
    return sa.dev === sb.dev && sa.ino === sb.ino;
  } catch (e) {
    return false;
  }
}

// The part of inner below outer ('' for outer itself), or null when inner is
// neither outer nor inside it.  Each folder above inner is compared with
// outer by identity: spelling (case, 8.3 names, links) decides nothing.
function liesIn(inner, outer) {
  for (let at = inner; ; at = path.dirname(at)) {
    if (sameIdentity(at, outer)) return path.relative(at, inner);
    if (path.dirname(at) === at) return null;
  }
}

// A folder itself, not a link or junction to one (Node reports a junction
// as a symbolic link).
function isFolder(p) {
  try {
    const st = fs.lstatSync(p);
    return st.isDirectory() && !st.isSymbolicLink();
  } catch (e) {
    return false;
  }
}

// How this application was started, as the updater starts it again: a
// packaged application's executable alone, else node with its options, the
// main script and this process's arguments.  Refused when that cannot be
// said or passed on.
function hostStart() {
  if (process.pkg || (process.versions && process.versions.sea)) return [process.execPath];
  const main = (require.main && require.main.filename) || process.argv[1];
  if (!main) {
    throw new RefusedError('this application was not started from a script file (--eval, the '
      + 'REPL): start it as "node path/to/main.js", or package it');
  }
  const words = [process.execPath].concat(process.execArgv, [path.resolve(main)],
    process.argv.slice(2));
  for (const w of words) {
    if (w === '' || w.includes('"')) {
      throw new RefusedError('an argument of this application cannot be passed on to its next '
        + `start (empty, or holding a double quote): ${JSON.stringify(w)}`);
    }
  }
  return words;
}

// Puts newFolder in appFolder's place as a whole, then starts this
// application again from it.  The updater must lie outside appFolder;
// version names what newFolder is, for failedBefore(); options as for
// startUpdate, publicKey letting newFolder in only with its signed manifest
// ("updater-manifest.txt" and its ".minisig") listing exactly what it holds.
function startFolderUpdate(updater, appFolder, newFolder, version, probation) {
  const o = updateOptions(version, probation);
  const exe = full(updater);
  const app = full(appFolder);
  const fresh = full(newFolder);
  if (!isFolder(app) || !isFolder(fresh)) throw new RefusedError(`not a folder, or a link: ${app}, ${fresh}`);
  if (liesIn(fresh, app) !== null || liesIn(app, fresh) !== null) {
    throw new RefusedError(`one folder lies inside the other: ${app}, ${fresh}`);
  }
  if (liesIn(exe, app) !== null) throw new RefusedError(`the updater lies inside the app folder: ${exe}`);
  const words = hostStart();
  const own = words.length === 1 ? words[0] : words[1 + process.execArgv.length];
  const below = liesIn(own, app);
  if (!below) throw new RefusedError(`this application's file is not inside the app folder: ${own}`);
  // node too, when it is shipped in the app folder.
  for (const word of [words[0], own]) {
    const inside = liesIn(word, app);
    if (!inside) continue;
    let counterpart = false;
    try {
      counterpart = fs.statSync(path.join(fresh, inside)).isFile();
    } catch (e) { /* none */ }
    if (!counterpart) throw new RefusedError(`the new folder has no ${inside}`);
  }
  start(exe, app, fresh, o.version, words, o.probation, o.publicKey);
}

// Called by a new version once it has started well: an updater that
// watches it on probation keeps it at once and deletes the old version.
// Harmless when no update is watched.
function confirmUpdate(updater) {
  try {
    fs.closeSync(fs.openSync(path.join(path.dirname(path.resolve(updater)), CONFIRMED), 'a'));
  } catch (e) { /* nothing to tell */ }
}

// A downloaded file has no execute bit, and on Linux the updater starts the
// target only when it has one: set it wherever the file is readable.
function makeExecutable(p) {
  if (windows) return;
  const mode = fs.statSync(p).mode & 0o7777;
  fs.chmodSync(p, mode | ((mode & 0o444) >> 2));
}

// ---- reading the log -------------------------------------------------------

// The lines of the log as latin1 strings, so that each byte stays one
// character.  A line ends at CR LF, at CR or at LF; empty lines are kept,
// since one ends an owner report.
function splitLines(bytes) {
  return bytes.toString('latin1').split(/\r\n|\r|\n/);
}

// [new file, target] from " Updating: <new>, <target>".  A path may hold
// ", ", so the split is the one that the Parameters line confirms.
function runPaths(updating, parameters) {
  const cuts = [];
  for (let i = updating.indexOf(', '); i >= 0; i = updating.indexOf(', ', i + 1)) cuts.push(i);
  for (const i of cuts) {
    const newFile = updating.slice(0, i);
    const target = updating.slice(i + 2);
    if (parameters.endsWith(` Param(1) = ${target} Param(2) = ${newFile}`)) return [newFile, target];
  }
  if (cuts.length) return [updating.slice(0, cuts[0]), updating.slice(cuts[0] + 2)];
  return [updating, ''];
}

const KEPT = 'WARNING: Kept old folder: ';
const KEPT_FAILED = 'SUCCESS: Kept the new version that did not start: ';
const KEPT_TAIL = ', it holds what the new folder has not: ';

// The kept folder of "WARNING: Kept old folder: <temp>, it holds ...",
// rest being what follows its head: the old folder's name of the first
// rename when the line names it, else the text up to the first tail.
function keptOf(rest, temp) {
  if (temp !== null && rest.startsWith(temp + KEPT_TAIL)) return temp;
  const cut = rest.indexOf(KEPT_TAIL);
  return cut >= 0 ? rest.slice(0, cut) : '';
}

// A path as the log writes one that holds a line break (between double
// quotes, with \\ \" \n \r inside, and \t \xHH from older logs) back to
// its characters; any other text as it stands.
function unquote(text) {
  if (!text.startsWith('"')) return text;
  let out = '';
  let i = 1;
  while (i < text.length && text[i] !== '"') {
    if (text[i] === '\\' && i + 1 < text.length) {
      const e = text[i + 1];
      i += 2;
      if (e === 'x' && /^[0-9A-Fa-f]{2}$/.test(text.slice(i, i + 2))) {
        out += String.fromCharCode(parseInt(text.slice(i, i + 2), 16));
        i += 2;
      } else {
        out += { n: '\n', r: '\r', t: '\t' }[e] || e;
      }
    } else {
      out += text[i];
      i += 1;
    }
  }
  return out;
}

// Each line starts with the date, the time and " : "; the first " : " ends
// that prefix.  An owner report, after its heading, runs to the first empty
// line and is not judged: its lines are another program's words.
function classify(lines) {
  let mode = null;
  let renamed = 0;
  let failed = false;
  let decided = null;
  let reason = -1;
  let secondRename = -1;
  let last = -1;
  let parameters = '';
  let report = 0; // 1: the next line opens a report; 2: inside one
  const facts = {
    closed: false, forced: false, newFile: '', target: '', kept: '', how: '', keptVersion: '', why: '',
  };
  let refusal = 'rolled back';
  let notStarted = -1;
  let temp = null; // the old file's (or folder's) name, from the first rename
  const decide = (name, i) => { if (!decided) decided = [name, i]; };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line !== '') last = i;
    if (report === 1) {
      const cut = line.indexOf(' : ');
      report = cut >= 0 && line.length > cut + 3 ? 2 : 0;
      continue;
    }
    if (report === 2) {
      if (line === '') report = 0;
      continue;
    }
    const cut = line.indexOf(' : ');
    if (cut < 0) continue;
    const m = line.slice(cut + 3);
    if (m.startsWith('Terminating parent process: ')) facts.forced = true;
    if (m === 'ERROR: Processes owning the target file:' || m === 'ERROR: Processes owning this file:') {
      report = 1;
      continue;
    }
    if (mode === null) {
      if (m === 'ERROR: Invalid Parameters specified. Exiting.' || m === 'ERROR: Update Failed.') {
        facts.closed = true;
        decide('not run', i);
      } else if (m.startsWith('ERROR: Process ') && m.endsWith(' refuses to die after 10 seconds. Exiting !')) {
        decide('not run', i);
      } else if (m.startsWith('Parameters: ')) {
        parameters = m;
      } else if (m.startsWith(' Updating: ')) {
        mode = 'update';
        [facts.newFile, facts.target] = runPaths(m.slice(' Updating: '.length), parameters);
      } else if (m.startsWith(' Restarting: ')) {
        mode = 'restart';
        facts.target = m.slice(' Restarting: '.length);
      }
      continue;
    }
    if (mode === 'restart') {
      if (m === 'SUCCESS: Update Complete.') {
        facts.closed = true;
        decide('restarted', i);
      } else if (m.startsWith('ERROR: ')) {
        facts.closed = true;
        decide('restart failed', i);
      }
      continue;
    }
    if (m.startsWith('ERROR: Cant rename: ') && m.includes(' back to: ')) decide('needs attention', i);
    if (m.startsWith('SUCCESS: Renamed: ')) {
      const head = `SUCCESS: Renamed: ${facts.target} to `;
      if (++renamed === 1 && facts.target !== '' && m.startsWith(head)) temp = m.slice(head.length);
      if (renamed === 2) secondRename = i;
    }
    if (m.startsWith(KEPT)) facts.kept = keptOf(m.slice(KEPT.length), temp);
    if (m.startsWith(KEPT_FAILED)) {
      // "<target> to <temp>": the target the run named, else the last " to "
      // (a "000" name holds none).
      const rest = m.slice(KEPT_FAILED.length);
      const head = `${facts.target} to `;
      facts.keptVersion = facts.target !== '' && rest.startsWith(head) ? rest.slice(head.length)
        : rest.slice(rest.lastIndexOf(' to ') + 4);
    }
    if (reason < 0 && renamed < 2 && (m.startsWith('ERROR: ') || m.startsWith(' ERROR: '))) {
      reason = i;
      if (m.startsWith(NO_RECORD)) refusal = FAILED[5];
      for (const [head, name] of [[UNSIGNED, FAILED[4]], [OLDER, FAILED[5]]]) {
        if (!m.startsWith(head)) continue;
        refusal = name;
        // "<head><new file>, <why>": the new file the run named, else up to
        // the first ", " (a path seldom holds one; a reason may).
        const rest = m.slice(head.length);
        if (facts.newFile !== '' && rest.startsWith(`${facts.newFile}, `)) {
          facts.why = rest.slice(facts.newFile.length + 2);
        } else {
          facts.why = rest.includes(', ') ? rest.slice(rest.indexOf(', ') + 2) : '';
        }
      }
    }
    if (m.startsWith(NOT_STARTED) && notStarted < 0) {
      notStarted = i;
      // The last ", " ends the path: no text of how it failed holds one.
      facts.how = m.slice(m.lastIndexOf(', ') + 2);
    }
    if (m === ' Update failed - attempting restart of original app.') failed = true;
    if (m === 'SUCCESS: Update complete.') {
      facts.closed = true;
      if (failed && notStarted >= 0) decide(FAILED[1], notStarted);
      else if (failed) decide(reason >= 0 ? refusal : 'rolled back', reason >= 0 ? reason : i);
      else if (secondRename >= 0) decide('updated', secondRename);
    }
  }
  const [name, index] = decided || ['still running', last];
  return Object.assign({ name, index }, facts);
}

// WHATWG names of the Windows code pages that a log can be in.
const DECODERS = {
  874: 'windows-874', 932: 'shift_jis', 936: 'gbk', 949: 'euc-kr', 950: 'big5',
  1250: 'windows-1250', 1251: 'windows-1251', 1252: 'windows-1252', 1253: 'windows-1253',
  1254: 'windows-1254', 1255: 'windows-1255', 1256: 'windows-1256', 1257: 'windows-1257',
  1258: 'windows-1258', 65001: 'utf-8',
};

// The system's ANSI code page as the updater finds it: the registry's ACP.
// Not the process's code page.  null when it cannot be read.
let systemCodePage;
function windowsCodePage() {
  if (systemCodePage === undefined) {
    systemCodePage = null;
    try {
      const out = childProcess.execFileSync('reg', ['query',
        'HKLM\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage', '/v', 'ACP'],
      { encoding: 'latin1', windowsHide: true, stdio: ['ignore', 'pipe', 'ignore'] });
      const m = /ACP\s+REG_SZ\s+(\d+)/.exec(out);
      if (m) systemCodePage = Number(m[1]);
    } catch (e) { /* no reg.exe: the bytes are given as they are */ }
  }
  return systemCodePage;
}

// The encoding that the locale names (LC_ALL, LC_CTYPE, LANG), as a label
// TextDecoder knows; UTF-8 when it names none.
function localeEncoding() {
  const locale = process.env.LC_ALL || process.env.LC_CTYPE || process.env.LANG || '';
  const m = /\.([^@]+)/.exec(locale);
  return m ? m[1] : 'utf-8';
}

// Code page 1252 from 80 to 9F; the rest is Latin-1.  Some Node.js
// versions decode "windows-1252" as Latin-1 throughout, which puts control
// characters where the code page has letters (9C is U+0153).
const CP1252_HIGH = [0x20AC, 0x81, 0x201A, 0x192, 0x201E, 0x2026, 0x2020, 0x2021, 0x2C6, 0x2030,
  0x160, 0x2039, 0x152, 0x8D, 0x17D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013,
  0x2014, 0x2DC, 0x2122, 0x161, 0x203A, 0x153, 0x9D, 0x17E, 0x178];
const CP1252 = {
  decode: (bytes) => Array.from(bytes, (b) => String.fromCharCode(b >= 0x80 && b < 0xA0
    ? CP1252_HIGH[b - 0x80] : b)).join(''),
};

function decoder(codePage) {
  let label;
  if (codePage !== undefined && codePage !== null) label = DECODERS[codePage];
  else if (windows) label = DECODERS[windowsCodePage()];
  else label = localeEncoding();
  if (label === 'windows-1252') return CP1252;
  try {
    return label ? new TextDecoder(label) : null;
  } catch (e) {
    return null; // a Node without that decoder
  }
}

function failedKeys(dir) {
  try {
    return new Set(fs.readFileSync(path.join(dir, FAILED_RECORD), 'utf8').split('\n')
      .filter((l) => l.trim() !== '').map((l) => l.split('\t')[0]));
  } catch (e) {
    return new Set();
  }
}

// Records the version of an update that failed, once the log tells so.
function settle(logPath, outcome) {
  const dir = path.dirname(path.resolve(logPath));
  const attempt = path.join(dir, ATTEMPT);
  if (!FAILED.includes(outcome.name) && outcome.name !== 'updated') return;
  const raw = outcome.lineBytes.toString('latin1');
  const versions = !NOT_THE_VERSIONS.some((tail) => raw.endsWith(tail)) && !raw.includes(NO_RECORD);
  try {
    if (FAILED.includes(outcome.name) && versions) {
      const key = fs.readFileSync(attempt, 'utf8').split('\n')[0];
      if (key && !failedKeys(dir).has(key)) {
        fs.appendFileSync(path.join(dir, FAILED_RECORD), `${key}\t${outcome.name}\n`);
      }
    }
    fs.unlinkSync(attempt);
  } catch (e) { /* no attempt on record, or a folder that cannot be written */ }
}

// What the run whose log is logPath ("updatelog.txt" beside the updater)
// did:
//   name      one of OUTCOMES
//   line      the line that decided it, decoded; for "still running" the
//             last line so far; '' for "no log" and "unreadable"
//   lineBytes the same line as the log holds it (a Buffer)
//   decoded   false when no decoder was found for the log's code page:
//             line then holds the bytes as latin1 and only lineBytes counts
//   newFile, target  the paths the run named ('' when the log has none; a
//             restart names only its file, as target)
//   forced    the host was ended by force ("Terminating parent process: ")
//   closed    the run wrote its closing line
//   logTime   the log's last-write time (a Date), or null
//   keptFolder  the old folder that a folder update kept, with what the
//             new folder has not (the user's data): move what the
//             application needs from there; '' when none was kept
//   how       for "rolled back: the new version did not start": how it
//             failed ("exit code 0xC0000135 (STATUS_DLL_NOT_FOUND)",
//             "signal 11 (SIGSEGV)", a launch error's text); else 
//   keptVersion  for "rolled back: the new version did not start": the new
//             version that did not start, kept under its "000" name for its
//             developers until the target's next successful update or the
//             next version kept in its place; else ''
//   why       for "refused: not signed by the publisher": why ("the file is
//             not the one signed", "signed by another key <key id>", ...);
//             for "refused: downgrade": "version <version> below <highest>",
//             or '' when the record of versions cannot be read; else ''
// codePage decodes the lines (e.g. 1252, 932, 65001); without it, the log's
// own: on Windows the system's ANSI code page, on Linux the locale's
// encoding.  Never throws for what the log holds; reading also records a
// failed update for failedBefore().
function readOutcome(logPath, codePage) {
  const none = (name, logTime) => ({
    name, line: '', lineBytes: Buffer.alloc(0), decoded: true, newFile: '', target: '',
    forced: false, closed: false, logTime, keptFolder: '', how: '', keptVersion: '', why: '',
  });
  let bytes;
  let logTime;
  try {
    logTime = fs.statSync(logPath).mtime;
  } catch (e) {
    return none(e.code === 'ENOENT' || e.code === 'ENOTDIR' ? 'no log' : 'unreadable', null);
  }
  try {
    bytes = fs.readFileSync(logPath);
  } catch (e) {
    return none(e.code === 'ENOENT' ? 'no log' : 'unreadable', logTime);
  }
  const lines = splitLines(bytes);
  const c = classify(lines);
  const lineBytes = Buffer.from(c.index >= 0 ? lines[c.index] : '', 'latin1');
  const d = decoder(codePage);
  const text = (s) => (d ? d.decode(Buffer.from(s, 'latin1')) : s);
  const outcome = {
    name: c.name, line: text(lineBytes.toString('latin1')), lineBytes, decoded: d !== null,
    newFile: unquote(text(c.newFile)), target: unquote(text(c.target)), forced: c.forced,
    closed: c.closed, logTime, keptFolder: unquote(text(c.kept)),
    how: c.name === FAILED[1] ? text(c.how) : '',
    keptVersion: c.name === FAILED[1] ? unquote(text(c.keptVersion)) : '',
    why: FAILED.indexOf(c.name) >= 4 ? text(c.why) : '',
  };
  settle(logPath, outcome);
  return outcome;
}

// True when an update to this version (or, without one, to a file with
// newFile's bytes) was tried through this helper and did not happen: do not
// try it again.  Delete "updatelog.failed.txt" beside the updater to forget
// every such version.
function failedBefore(updater, newFile, version) {
  const exe = path.resolve(updater);
  readOutcome(path.join(path.dirname(exe), LOG));
  return failedKeys(path.dirname(exe)).has(identity(path.resolve(newFile), version));
}

module.exports = {
  RefusedError, NotStartedError, OUTCOMES, FAILED, startUpdate, startRestart, startFolderUpdate,
  readOutcome, failedBefore, makeExecutable, confirmUpdate,
};
