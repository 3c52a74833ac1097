// Every line the updater can write, with what it tells a host.  The call
// sites compose their messages from this table (LOG_LINE), docs/log.md is
// generated from it (tools/log_doc), and the helpers' sample logs are held
// against it, so the code, the doc and the readers cannot drift apart.
//
// A new line is one new row here, in the step where it is written; the
// build refuses a call site whose text has no row or whose values do not
// fill its slots.  A row that decides an outcome (kDecides, kReason) also
// needs the readers in host/ to know it, and a sample log that shows it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

// Holds, as three compile-time tables, every message the updater writes to its log, the outcomes a
// log reader can reach, and the texts of launch errors. Each log row joins a message text to the
// step that writes it, flags telling a reader how to weigh it, the outcome it settles, and prose
// for the generated doc. A call site names a row by its exact text through LOG_LINE. LOG_LINE
// finds the row's index during compilation and yields an empty tag type that carries that index.
// Compose takes that tag, checks that the values match the row's slots, and fills them in order.
// Nothing here changes at run time: lookups are pure constexpr functions over the tables.
enum class LogStep { kStart, kWait, kRestart, kUpdate, kProbation, kOwners, kBusy };

// How a reader of the log uses a line (flags).
enum LogBearing : unsigned {
  // A bearing of zero tests false against every flag, so such a row is read for information only
  // and never moves a reader's verdict.
  kNoBearing = 0,
  // In the table only the "RUNNING UPDATE" row carries this flag, so a reader can split a log into
  // runs at it.
  kOpens = 1u << 0,        // the first line of every run
  // Carried by the " Restarting: " and " Updating: " rows. Rows after it belong to that mode's
  // section of the table.
  kSelectsMode = 1u << 1,  // from here the run is a restart or an update
  // Settles the outcome on the spot. It is combined with kCloses where nothing else follows, as in
  // the invalid-parameters row. It stands alone where more lines come, as in the "refuses to die"
  // row, whose "ERROR: Update Failed." follower repeats the outcome and closes.
  kDecides = 1u << 2,      // decides the outcome in `outcome`
  // Unlike kDecides, the outcome named by such a row is only final once the run's closing line has
  // been read. Later rows of the same run can still appear before it.
  kReason = 1u << 3,       // the reason of `outcome`, once the run closes
  // The update-mode closer "SUCCESS: Update complete." carries this flag without kDecides and with
  // a null outcome. A reader must therefore take the outcome from an earlier kDecides, kReason or
  // kSwapFailed row, not from the closing line.
  kCloses = 1u << 4,       // the last line of a run that ended normally
  // Only the "Terminating parent process: <id>" row carries it. The following "closed normally"
  // row does not clear it.
  kForced = 1u << 5,       // the host was ended by force
  // The two owner-report headings carry it. The "<owner report>" row that follows is one message
  // that may span several lines, none of which matches any other row's text.
  kOwnerHeading = 1u << 6, // an owner report follows: lines no reader judges
  // Carried by the " Update failed - attempting restart of original app." row, whose outcome is
  // "rolled back".
  kSwapFailed = 1u << 7,   // the swap failed: `outcome` once the run closes
  // Carried only by the "Kept old folder" warning of a folder update. That warning comes after the
  // update has already happened, so it does not change the outcome.
  kKeptFolder = 1u << 8,   // names the old folder kept with the user's data
};

// One row per distinct message. The rows in kLogLines are written as brace lists in the field
// order below, so adding or reordering a field here changes what every row means.
struct LogLine {
  // The message, "<...>" marking each value; everything else is written
  // byte for byte, blanks included.
  const char *text;
  // The phase of a run that writes the row. The table is grouped by it in the order a run
  // proceeds. kOwners rows serve both kinds of swap failure, and kBusy rows go to the separate
  // busy file rather than the main log.
  LogStep step;
  // A plain unsigned rather than LogBearing, so that an OR of flags such as kDecides | kCloses
  // fits without a cast. Test a flag with &.
  unsigned bearing;
  // In the rows shown, this is non-null exactly where the bearing has kDecides, kReason or
  // kSwapFailed. Each such value equals the name of one entry in kLogOutcomes, which is how a
  // reader joins a line to its outcome.
  const char *outcome;  // the outcome it decides or gives the reason of
  // Prose for the generated doc, in Markdown with backticks around quoted lines. It is never
  // composed into a message.
  const char *meaning;
  // Every row shown gives a string here, never nullptr, so it can be used as text without a null
  // check.
  const char *host;     // what the host should do; empty when nothing
};

// Outcomes as the helpers in host/ name them.  The first three come from
// the log's absence or state, not from a line.
struct LogOutcome {
  // The string that LogLine rows put in their outcome field. The first three entries are reached
  // without any row.
  const char *name;
  // Markdown prose quoting, in backticks, the rows that lead to this outcome. For the first three
  // entries it describes the log file's state instead.
  const char *decidedBy;
  const char *files;  // the state of the files after such a run
  // What the host should do after such a run. Unlike LogLine::host, it is never empty in the
  // entries shown.
  const char *host;
};

// The outcomes a log reader can arrive at. The first three are judged from the log file itself.
// Those after them come from rows whose outcome field names them, such as "rolled back", "updated"
// or "not run".
inline constexpr LogOutcome kLogOutcomes[] = {
    {"no log", "no `updatelog.txt`",
     "unknown",
     "no run since the helper moved the last log aside, or the updater's folder cannot be written "
     "(the helpers refuse to start then)"},
    {"unreadable", "a log that exists but cannot be read (permissions, a folder of that name)",
     "unknown", "fix the folder's permissions; read the log as the user the updater runs as"},
    {"still running", "none yet; the last line so far is given",
     "anywhere between the states of the outcomes below",
     "read again after a pause; a log unfinished a minute after it was last written belongs to "
     "an interrupted run (see below)"},
    {"updated", "the second `SUCCESS: Renamed: <new file> to: <target>`, read once the run closes",
     "the new file at the target; the new file's old path empty, unless the new file went in as "
     "a copy and its original could not be removed (read-only, held, or `ERROR: Cant delete old "
     "file` standing alone); the old file gone, or at `<temp>`",
     "carry on"},
    {"rolled back",
     "the first error line of the swap: ` ERROR: <new file> does not exist.`, `ERROR: Cant "
     "create a temporary file in: `, `ERROR: Cant rename file: ` or `ERROR: Cant rename: <new "
     "file> to: `; read once the run closes",
     "the old file at the target, unchanged; the new file where it was (if it existed)",
     "do not try the same version again at once: a held target (the owner report names who "
     "holds it) or a full or read-only folder will fail the same way"},
    {"rolled back: the new version did not start",
     "`ERROR: The new version did not start: <target>, <how>` and then ` Update failed - "
     "attempting restart of original app.`, in a run that a probation was asked for; read once "
     "the run closes",
     "the old version at the target again, and started; the new version kept under the `000` "
     "name of `SUCCESS: Kept the new version that did not start: `",
     "do not install this version again (the helpers record it, `failed_before`); `<how>` and "
     "the kept version are for its developers"},
    {"needs attention", "`ERROR: Cant rename: <temp> back to: <target>`",
     "**nothing at the target**, the whole old file at `<temp>` and the new file where it was; "
     "or, when the old version could not be moved back after a probation, the new version that "
     "did not start at the target and the old one at `<temp>`",
     "a person must act: move `<temp>` back to `<target>` (or the new file there). The "
     "application itself is gone, so this is read by whatever else starts: an installer, a "
     "launcher, support"},
    {"refused: not signed by the publisher",
     "`ERROR: Not signed by the publisher: <new file>, <why>`, read once the run closes",
     "the old version at the target, unchanged, and started again; the new version where it was",
     "do not install this download; `<why>` says what was wrong. Fetch it again from the "
     "publisher"},
    {"refused: downgrade",
     "`ERROR: Older than the version installed: <new file>, version <version> below <highest>` "
     "or `ERROR: The versions installed before cannot be read: <new file>`, read once the run "
     "closes",
     "the old version at the target, unchanged, and started again; the new version where it was",
     "offer only a version newer than the one installed"},
    {"not run",
     "`ERROR: Invalid Parameters specified. Exiting.`, or `ERROR: Process <id> refuses to die "
     "after 10 seconds. Exiting !`",
     "untouched", "fix the call, or end the host in time"},
    {"restarted", "`SUCCESS: Update Complete.` after ` Restarting: `", "untouched", "nothing"},
    {"restart failed", "`ERROR: <launch error>` after ` Restarting: `", "untouched",
     "see the launch error's text"},
};

inline constexpr LogLine kLogLines[] = {
    // ---- start, every run ----
    {"RUNNING UPDATE", LogStep::kStart, kOpens, nullptr,
     "First line of every run; the file was emptied just before.", ""},
    {"WARNING: An interrupted run was healed: <target> holds the <old or new> version",
     LogStep::kStart, kNoBearing, nullptr,
     "An earlier run of this updater (this installation, this user) was killed, or the machine "
     "lost power, while it swapped `<target>`: its record, kept in the user's state folder from "
     "just before its first move to its end, was found before anything else, and acted on. `new`: "
     "the new version stood at `<target>`, whole; its old version's `000` file is deleted (a "
     "folder stays where it is). `old`: nothing had moved, or the old version is moved back "
     "from its `000` name; the new version stays where the record found it (a new version that "
     "did not start, at its own `000` name). The run then goes on with its own work.",
     "read the outcome of the interrupted run here: `new` means installed, `old` means not"},
    {"WARNING: Dropped the record of an interrupted run: what stands at <target> is not what it names",
     LogStep::kStart, kNoBearing, nullptr,
     "A record of an interrupted run was found, but another file (or a link, or nothing) stands "
     "at a name it gives, or a version is not the one it was: nothing is touched, and the "
     "record is deleted. A record that is not a plain file of the user's own, is cut short or "
     "is not one at all is deleted without a line.",
     "look at `<target>` and the `000` names beside it"},
    {"SUCCESS: Got parent process filename: <parent exe>", LogStep::kStart, kNoBearing, nullptr,
     "The process that started the updater, and its executable.", ""},
    {"ERROR: Unable to get parent process filename", LogStep::kStart, kNoBearing, nullptr,
     "That path could not be had: as a rule the host had already ended, which is what it should "
     "do. Harmless in update mode. In restart mode it means there is no fallback when the file "
     "to start is missing.",
     ""},
    {"ERROR: Invalid Parameters specified. Exiting.", LogStep::kStart, kDecides | kCloses,
     "not run",
     "The first argument was missing, or it was not `RESTART` and the second was missing (an "
     "argument made only of `\"\"` is skipped and the next moves up). Nothing waited for, no "
     "file touched.",
     "fix the call"},
    {"Parameters: Param(0) = <updater> Param(1) = <first> Param(2) = <second>", LogStep::kStart,
     kNoBearing, nullptr,
     "The arguments as the updater split them. Check here that a path with blanks arrived whole.",
     ""},
    {"WARNING: The host is process 1 of its pid namespace: when it ends, the updater ends too",
     LogStep::kStart, kNoBearing, nullptr,
     "Linux: the process that started the updater is process 1 of the pid namespace the "
     "updater runs in (a container's entry point, `unshare --pid --fork`), told by its "
     "`UPDATER_HOST` or by its running the run's file. When process 1 ends, the kernel ends "
     "every process of its namespace: the log then stops at this line or soon after, with no "
     "line of the update. It is not the parent that is waited for (`Waiting for process ppid: "
     "0` follows), and it is never ended.",
     "start the updater outside the namespace, or keep process 1 running until the updater is "
     "done, or make process 1 a supervisor that stays and run the application under it "
     "(`docs/integrating.md`, containers)"},
    {"Waiting for process ppid: <id>", LogStep::kStart, kNoBearing, nullptr,
     "The parent that will be waited for; `0` when no parent was found. Windows: the parent had "
     "ended, nothing is waited for. Linux: the parent could not be proven (it had ended and the "
     "updater was adopted, or a launcher, a host's child or a double fork started the updater; "
     "see `docs/posix-backend.md` in the source tree); the updater then waits, for up to 15 s "
     "and ending nothing, while any process of the user's own runs the file the run is about "
     "(its executable, or a whole argument of its command line: `python3 app.py`). When some "
     "still run after 15 s, no line follows for the wait and the run goes on.",
     "quit within 15 s, or name yourself (`UPDATER_HOST`, as the helpers do) to be waited for "
     "as the parent"},

    // ---- waiting for the host ----
    {"SUCCESS: Process <id> closed normally in <ms> ms.", LogStep::kWait, kNoBearing, nullptr,
     "The host has ended: within 15 s, or, after `Terminating parent process: `, within the 10 s "
     "after the forced end (then it was not normal at all). `<ms>` counts 200 ms slices of that "
     "wait (0, 200, ...). `Process 0` (Linux): every process of the user's own that ran the "
     "run's file had ended within the 15 s.",
     "tell a forced end by the `Terminating parent process: ` line, not by this one"},
    {"SUCCESS: Process <id> already dead.", LogStep::kWait, kNoBearing, nullptr,
     "The host had ended before the wait, or could not be opened. Normal for a host that quits "
     "at once. `Process 0` (Linux): no process of the user's own ran the run's file.",
     ""},
    {"15 seconds passed.. Application still running. Forcing Termination...", LogStep::kWait,
     kNoBearing, nullptr, "The host did not end within 15 s.",
     "quit promptly after starting the updater; never wait for the updater (a `wait`, "
     "`subprocess.run`, `Process.WaitForExit` waits for ever, since the updater waits for you)"},
    {"Terminating parent process: <id>", LogStep::kWait, kForced, nullptr,
     "The host is being ended by force (Windows `TerminateProcess`, Linux `SIGKILL`): unsaved "
     "work is lost. The helpers report it as `forced`.",
     "save state before starting the updater, and quit within 15 s"},
    {"ERROR: Process <id> refuses to die after 10 seconds. Exiting !", LogStep::kWait, kDecides,
     "not run",
     "The host survived the forced end for 10 s more (for instance when the updater may not end "
     "it). No file touched, nothing started.",
     "end the host in time"},
    {"ERROR: Update Failed.", LogStep::kWait, kDecides | kCloses, "not run",
     "Closing line after the one above.", ""},

    // ---- restart mode ----
    {" Restarting: <file>", LogStep::kRestart, kSelectsMode, nullptr, "Restart mode begins.", ""},
    {"WARNING: file: <file> does not exist, substituting: <parent exe>", LogStep::kRestart,
     kNoBearing, nullptr,
     "The file is missing (or empty, or a folder): the host's own executable is started instead. "
     "For an interpreted host that is the bare interpreter.",
     "always pass the file"},
    {"SUCCESS: Update Complete.", LogStep::kRestart, kDecides | kCloses, "restarted",
     "Closing line (capital C): the file was started.", ""},
    {"ERROR: <launch error>", LogStep::kRestart, kDecides | kCloses, "restart failed",
     "Closing line: the start failed; the text is one of the launch errors below.",
     "see the launch error's cause"},

    // ---- update mode ----
    {" Updating: <new file>, <target>", LogStep::kUpdate, kSelectsMode, nullptr,
     "Update mode begins (the new file first).", ""},
    {"ERROR: Cant update folder: <app folder>, <why>", LogStep::kUpdate, kReason, "rolled back",
     "Update mode for a folder (both arguments existing folders, or the first one a folder and nothing at the "
     "second, which is refused as `it or the new folder cannot be opened`; its other lines are this "
     "table's, with the folders for the files, and ` Starting: ` names the host's start in the "
     "new folder, started before the old folder is deleted): nothing was moved. The old "
     "application is started again only when its file is known (` Starting: ` then follows); "
     "otherwise nothing is started and no ` Starting: ` line is written. `<why>` is one "
     "of `its path or the new folder's cannot be made absolute`, `the updater cannot leave its "
     "current folder`, `it is a link`, `the new folder is a link`, `it or the new folder cannot "
     "be opened`, `it cannot be read`, `it is the root of a drive or file system`, `it is the "
     "user's home folder`, `it is the new folder`, `the new folder lies in it`, `it lies in the "
     "new folder`, `the updater lies in it`, `the host's program is not known` (which the helpers "
     "do not record as the version's failure), `the host's "
     "program <path> is not in it`, `the new folder has no <path below the folder>` (a file of "
     "the host's start: its program, or an interpreter shipped in the folder and its script), "
     "`the new folder cannot be given its access`, `<path> is a device, FIFO or socket` (an entry of the "
     "new folder that no version is made of), `<path> changed while the update was using it` "
     "(an entry of the new folder, or of its copy beside the app folder, was no longer what the "
     "run had listed when it came to flush or copy it: a link or another file put in its place; "
     "nothing was followed), or `processes still use it` (programs that still run "
     "from the folder, hold a file in it or have it as their current folder 15 s after the wait "
     "began; `ERROR: Processes owning the target file:` and one line `<program> pid: <pid>` "
     "each follow, and none of them is ended).",
     "keep the updater outside the app folder, pass the folder the host runs from and a new "
     "folder beside it that holds the host's program; close what the owner report names"},
    {" ERROR: <new file> does not exist.", LogStep::kUpdate, kReason, "rolled back",
     "Nothing was touched (note the leading blank). Also when the target is a file and the new "
     "file is no plain file (a "
     "link, a device, a FIFO, a socket, a folder; on Windows a reparse point), which is refused "
     "before anything moves.",
     "the download is missing or was passed wrongly"},
    // ---- the publisher's signature (UPDATER_PUBLIC_KEY) ----
    {"ERROR: Not signed by the publisher: <new file>, <why>", LogStep::kUpdate, kReason,
     "refused: not signed by the publisher",
     "The run was given the publisher's key (`UPDATER_PUBLIC_KEY`) and the new version is not "
     "what that key signed: nothing was moved, the old version stays and is started again (as "
     "after any failed swap). Checked after the host has ended, on the bytes that would go in. "
     "`<why>` is one of `UPDATER_PUBLIC_KEY is not a minisign public key`, `its signature is "
     "missing` (no `<new file>.minisig`; for a folder, no `updater-manifest.txt.minisig` in it), "
     "`its signature cannot be read` (not a plain file, another user's or one others may write, "
     "too large), `its signature is not a minisign signature`, `signed by another key <key id>`, "
     "`the file is not the one signed` (other or changed bytes; for a folder, its manifest), `the "
     "trusted comment is not the one signed`, `the trusted comment has no version` (no one "
     "`version=X.Y.Z`), `a legacy signature over a file too large to read whole`, `it may be "
     "written by another user` (another user's, or others may write it), `it is open for "
     "writing` (Windows: another process holds it open to write), `it changed after it was "
     "hashed` (Linux: its size or times changed, or another file stands at its name, between "
     "the hash and the first move); and for a folder `its manifest "
     "is missing`, `its manifest cannot be read`, `its manifest is not one: <fault> at line "
     "<n>`, `<difference>: <path below the folder>` (an entry listed and missing, one not listed, "
     "another kind, size, mode or bytes), `<path> may be written by another user`, `<path> "
     "changed after it was hashed`.",
     "do not install this download: fetch it again from the publisher; what `<why>` names was "
     "changed, or signed with another key, somewhere between the publisher and this machine"},
    {"ERROR: Older than the version installed: <new file>, version <version> below <highest>",
     LogStep::kUpdate, kReason, "refused: downgrade",
     "The new version is signed by the publisher, but its trusted comment's version is below the "
     "highest one this user has installed at this path with this key (recorded in the user's "
     "state folder after each signed update): an old release, perhaps with a known fault, put "
     "back. Nothing was moved; the old version is started again.",
     "offer only a newer version; a publisher who must go back signs the old bytes again with "
     "a higher version"},
    {"ERROR: The versions installed before cannot be read: <new file>", LogStep::kUpdate, kReason,
     "refused: downgrade",
     "The record of the highest versions installed (in the user's state folder) is not a whole "
     "record, not a plain file of the user's alone, or others may write it or its folder: no one "
     "can tell whether the new version is older. Nothing was moved; the old version is started "
     "again.",
     "look at the record in the user's state folder (`%LOCALAPPDATA%\\updater`, "
     "`$XDG_STATE_HOME/updater`): its owner and permissions"},
    {"SUCCESS: Signed by the publisher: <new file>, key <key id>, version <version>",
     LogStep::kUpdate, kNoBearing, nullptr,
     "The new version is what the publisher's key signed, and not older than what was installed "
     "before; the swap follows.",
     ""},
    {"WARNING: The version installed is not recorded: <target>, version <version>",
     LogStep::kUpdate, kNoBearing, nullptr,
     "The new version went in, but the record of the highest version installed could not be "
     "written (its folder or record not the user's alone, a full disk): until a later signed "
     "update records one, an older signed version is not refused.",
     "look at the user's state folder's owner and permissions"},
    {"ERROR: Cant create a temporary file in: <folder>", LogStep::kUpdate, kReason, "rolled back",
     "The target's folder cannot be written (`.` for a target without a folder). Nothing was "
     "touched.",
     "the folder must be writable; under Program Files the host must start the updater elevated"},
    {"ERROR: Cant rename file: <target> to <temp>", LogStep::kUpdate, kReason, "rolled back",
     "Nothing was moved, for one of two reasons: the target could not be moved aside (missing, "
     "or held open by a running program), or the new file or its folder could not be flushed to "
     "disk before the swap (a write error on its volume). The empty temporary file is removed "
     "again.",
     "a held target: ask the user to close the program that the owner report names"},
    {"ERROR: Processes owning the target file:", LogStep::kUpdate, kOwnerHeading, nullptr,
     "Only when an owner report was found for the target: the report follows.", ""},
    {"SUCCESS: Renamed: <target> to <temp>", LogStep::kUpdate, kNoBearing, nullptr,
     "The old file now stands under `<temp>` (`000` and four hex digits, `.tmp`, beside the "
     "target); nothing stands at the target for a moment.",
     ""},
    {"ERROR: Cant rename: <new file> to: <target>", LogStep::kUpdate, kReason, "rolled back",
     "The new file could not be put at the target. After `SUCCESS: Renamed: <target> to <temp>` "
     "the move in failed (the new file held, for instance) and the old file is moved back (a "
     "line follows only when that fails too). Without that line before it nothing was moved: the "
     "new file had to go in as a copy (from another volume, read-only on Windows, another "
     "user's) and its copy beside the target could not be made, or it could not even be read.",
     ""},
    {"ERROR: Cant rename: <temp> back to: <target>", LogStep::kUpdate, kDecides,
     "needs attention",
     "The old file could not be moved back: it stays at `<temp>`, nothing stands at the target.",
     "a person must move `<temp>` back to `<target>`"},
    {"SUCCESS: Renamed: <new file> to: <target>", LogStep::kUpdate, kDecides, "updated",
     "The new file stands at the target (note `to:` here, `to` in the first rename). From here on "
     "the update has happened.",
     ""},
    {"SUCCESS: Deleted old file: <temp>", LogStep::kUpdate, kNoBearing, nullptr,
     "The old file is gone.", ""},
    {"WARNING: Kept old folder: <temp>, it holds what the new folder has not: <path below it>",
     LogStep::kUpdate, kKeptFolder, nullptr,
     "A folder update has happened; the old folder stays at its `000` name because it holds "
     "something the new folder has not at the same path (settings, saves, plugins the "
     "application or its user put there); the first such path is named. Judged from both "
     "trees as they stood before the swap (and from anything that came into the old folder "
     "after it), never from the app folder, where the new version may already have made the "
     "same paths.",
     "copy what the application needs from `<temp>`, then delete it"},
    {"WARNING: Not deleted, it changed since it was listed: <path>", LogStep::kUpdate, kNoBearing,
     nullptr,
     "A folder update has happened; while the old folder was deleted, this entry of it was no "
     "longer what the run had listed (a link or another file put in its place by someone who "
     "may write there). It was left as it is, never followed; the lines of an old folder that "
     "cannot be deleted whole follow.",
     "look at who may write the app folder's parent"},
    {"ERROR: Cant delete old file: <temp>", LogStep::kUpdate, kNoBearing, nullptr,
     "The update has happened; the old file stays at `<temp>`. Followed by `ERROR: Processes "
     "owning this file:` when it is held open (it is then deleted at the next restart). Standing "
     "alone, it says that the target's folder could not be flushed after the swap: the old file "
     "is then neither deleted nor registered, and stays for good (so does the original of a new "
     "file that went in as a copy).",
     "when it stands alone: delete `<temp>` at a later start, after a restart of the machine"},
    {"ERROR: Processes owning this file:", LogStep::kUpdate, kOwnerHeading, nullptr,
     "After a failed deletion of the old file; then the owner report, or an empty message when "
     "none was found.",
     ""},
    {"DEBUG: Registering the file <temp> to be deleted when the system reboots", LogStep::kUpdate,
     kNoBearing, nullptr,
     "The old file (in folder mode: what is left of the old folder) will go later. Windows "
     "deletes it at its next restart when it takes the registration, which it grants to "
     "administrators only; for a standard user (and always on Linux) the updater puts it on "
     "the user's own list (`%LOCALAPPDATA%\\updater\\pending-deletions`; Linux: "
     "`$XDG_STATE_HOME/updater/pending-deletions`), and the next run of any updater of the "
     "user's deletes it as it starts, while it still is the same file, before its first line. "
     "Where neither can be had (a folder others may write, a network share), it stays.",
     ""},
    {" Update failed - attempting restart of original app.", LogStep::kUpdate, kSwapFailed,
     "rolled back",
     "The swap failed (one of the errors above). The old application is started again only when "
     "the target is still the file that stood there before the swap.",
     ""},
    {" Starting: <target>", LogStep::kUpdate, kNoBearing, nullptr,
     "Written whatever the swap gave. After a successful swap the target is started; after a "
     "failed one only when the same file still stands there, and otherwise nothing is started "
     "and no line says so. A failed start is not logged in this mode.",
     ""},
    {"SUCCESS: Update complete.", LogStep::kUpdate, kCloses, nullptr,
     "Closing line (small c) of **every** update-mode run, failed ones included. It tells only "
     "that the run has ended.",
     ""},

    // ---- probation (UPDATER_PROBATION) ----
    {"WARNING: Probation ignored: UPDATER_PROBATION=<value> is not a whole number of seconds above 0",
     LogStep::kProbation, kNoBearing, nullptr,
     "The host asked for a probation with a value that is no number of seconds (a sign, a blank, "
     "a letter, `0`, or nothing: the variable set to an empty value): the run goes on as without "
     "one, the old version deleted at once. Written right after the ` Updating: ` line; the "
     "value is cut to 40 bytes.",
     "pass a number of seconds from 5 to 120"},
    {"WARNING: Probation held to <seconds> s: UPDATER_PROBATION=<value> lies outside 5 to 120",
     LogStep::kProbation, kNoBearing, nullptr,
     "The probation asked for was shorter than 5 s or longer than 120 s: the nearer bound is "
     "kept, so that a slow start is seen and the updater never lingers long.",
     ""},
    {" Probation: the old version stays at <temp> until <target> has started, for up to <seconds> s",
     LogStep::kProbation, kNoBearing, nullptr,
     "A probation was asked for and the swap has happened: the old version is kept under its "
     "`000` name while the new one is started (` Starting: ` follows) and watched. A kill from "
     "here on leaves a whole version at the target: the new one, with the old one at `<temp>`, "
     "until the move back after `ERROR: The new version did not start`, then the old one. The "
     "move back of a file goes in one step (the new version kept aside by a hard link, or a "
     "copy on a volume without links, then the old one renamed over it), and so does a "
     "folder's on Linux (the two folders exchanged), so the target is never empty in it; only "
     "a read-only new file and a Windows folder take two renames, between which the target is "
     "empty and the new version stands whole at its own `000` name. After a kill the next run "
     "of this updater finishes the run (`WARNING: An interrupted run was healed: `): before the "
     "verdict it keeps the new version and deletes `<temp>`; from the verdict that the new "
     "version did not start on, it puts the old one back.",
     ""},
    {"SUCCESS: The new version confirmed its start: <target>", LogStep::kProbation, kNoBearing,
     nullptr,
     "The new version called its helper's `confirm_update` during the probation: the old "
     "version is deleted at once (its lines follow). The word counts only as a plain file of "
     "the run's own user with one name, made since the new version was started; any other "
     "file of that name is not the word and is left where it stands. The updater looks for it "
     "every 10 ms: seen within 15 ms natively and 60 ms under Wine (measured on a loaded "
     "machine; medians 9 and 19 ms).",
     ""},
    {"SUCCESS: The new version still runs after <seconds> s: <target>", LogStep::kProbation,
     kNoBearing, nullptr,
     "The new version did not end during the probation: it counts as started, and the old "
     "version is deleted. A program that hangs at its start counts so too.",
     "call `confirm_update` once the application has really started"},
    {"SUCCESS: The new version ended without error: <target>", LogStep::kProbation, kNoBearing,
     nullptr,
     "The new version ended during the probation with exit code 0 (a launcher that starts the "
     "real program and leaves): it counts as started, and the old version is deleted.",
     ""},
    {"WARNING: No process of the new version to watch: <target>; the old version goes without probation",
     LogStep::kProbation, kNoBearing, nullptr,
     "The shell opened the target without a process that the updater can watch (a document "
     "opened in a program already running, a handler for the file's kind), or its exit code "
     "could not be read: the run goes on as without a probation.",
     ""},
    {"ERROR: The new version did not start: <target>, <how>", LogStep::kProbation, kReason,
     "rolled back: the new version did not start",
     "The new version could not be started (`<how>` is a launch error's text) or ended during "
     "the probation with an error: `exit code 0x...` on Windows, the exit code in hex with its "
     "name when known (`0xC0000135 (STATUS_DLL_NOT_FOUND)`: a DLL missing; "
     "`0xC0000005 (STATUS_ACCESS_VIOLATION)`: a crash), `exit status <n>` or `signal <n> (<name>)` "
     "on Linux. Every process the new version started is ended with it; then the new version "
     "is kept aside and the old one moved back over it.",
     "do not install this version again; give `<how>` to its developers"},
    {"SUCCESS: Kept the new version that did not start: <target> to <temp>", LogStep::kProbation,
     kNoBearing, nullptr,
     "The new version is kept under a `000` name of its own, for its developers (the helpers "
     "return its path). Written once the old version stands at the target where the move back "
     "took one step (a file kept aside by a hard link or a copy, a Linux folder exchanged), "
     "else once the new version was moved there. It stays until the next update of the target "
     "that succeeds, or the next one that is kept in its place: then it is deleted "
     "(`SUCCESS: Deleted the version kept after an earlier update that did not start: `). At "
     "most one is kept per target.",
     "hand `<temp>` to the developers before the next update"},
    {"SUCCESS: Deleted the version kept after an earlier update that did not start: <temp>",
     LogStep::kProbation, kNoBearing, nullptr,
     "At most one new version that did not start is kept per target: this one, kept by an "
     "earlier run, is deleted because another one has just been kept in its place (after "
     "`SUCCESS: The old version is back`), or because the target has just been updated "
     "successfully (after the swap's lines, or after the probation's verdict). Written only "
     "when it still was the version that was kept.",
     ""},
    {"SUCCESS: The old version is back: <temp> to: <target>", LogStep::kProbation, kNoBearing,
     nullptr,
     "The old version stands at the target again, on disk; ` Update failed - attempting restart "
     "of original app.` and ` Starting: ` follow, and the old version is started.",
     ""},

    // ---- owner report (both kinds of swap failure) ----
    {"Cannot dump processes owning file: <name> I need 'handle.exe' to do that", LogStep::kOwners,
     kNoBearing, nullptr, "No `handle.exe` beside the updater, or one that someone other than the user or the "
     "administrator could have put there or changed (it or the updater's folder is theirs or "
     "writable by others): so no owner report. Harmless.",
     "keep the updater's folder writable by the user alone"},
    {"<owner report>", LogStep::kOwners, kNoBearing, nullptr,
     "The lines of `handle.exe` after its banner, written as one message: the first carries the "
     "prefix, the further ones none, and an empty line follows the last. Reading it, reading "
     "the tool and waiting for it hold the run up to about 20 s (10 s for the output, then up "
     "to 5 s each for the tool and its interpreter to end).",
     ""},

    // ---- a second run, in updatelog.busy.txt ----
    {"ERROR: Another run of the updater is at work. Exiting. Param(1) = <first> Param(2) = <second>",
     LogStep::kBusy, kNoBearing, nullptr,
     "The whole of `updatelog.busy.txt`, made afresh by each run that found the run's lock "
     "(`updatelog.lock`) held by another run of the user's, or took it and found it stamped "
     "by another run since it was itself started (another run did the work while it was "
     "starting, and ended before it reached the lock): it waited for nothing, touched no "
     "file, started nothing and wrote nothing to `updatelog.txt` or `log.txt`, which stay the "
     "other run's. The arguments are those it was given.",
     "read the other run's outcome in `updatelog.txt`; the helpers say \"busy\" instead of "
     "starting anything while a run holds the lock"},
};

// Launch errors: what follows "ERROR: " when restart mode cannot start its
// file; any other code gives "Unknown error: <code>".
struct LaunchError {
  // The value the launch reported, looked up here. 0 is a real code in the table, the
  // out-of-memory case, not a placeholder.
  int code;
  // The text that follows "ERROR: " in the restart-mode row "ERROR: <launch error>". The probation
  // row's "<how>" is also a launch error's text.
  const char *text;
  // Empty where no usual cause is noted. The entries beginning "Linux:" say how the same code
  // arises there, since the texts themselves name Windows constants.
  const char *cause;  // the usual cause, for the doc
};

// Codes appear in ascending order, each exactly once: 0, 2, 3, 5, 8, 11, then 26 to 32. Every text
// after the first begins with its Windows constant name, and the first begins with "0:".
inline constexpr LaunchError kLaunchErrors[] = {
    {0, "0: The operating system is out of memory or resources.", ""},
    {2, "ERROR_FILE_NOT_FOUND: The specified file was not found.",
     "the file, or on Linux a `#!` interpreter, is missing"},
    {3, "ERROR_PATH_NOT_FOUND: The specified path was not found.", "a folder of the path is missing"},
    {5, "SE_ERR_ACCESSDENIED: The operating system denied access to the specified file.",
     "Linux: a `noexec` mount, no permission"},
    {8, "SE_ERR_OOM: There was not enough memory to complete the operation.", ""},
    {11,
     "ERROR_BAD_FORMAT: The .exe file is invalid (non-Microsoft Win32 .exe or error in .exe "
     "image).",
     "Linux: not a program (no `#!`, wrong architecture)"},
    {26, "SE_ERR_SHARE: A sharing violation occurred.", "Linux: the program is open for writing"},
    {27, "SE_ERR_ASSOCINCOMPLETE: The file name association is incomplete or invalid.", ""},
    {28,
     "SE_ERR_DDETIMEOUT: The DDE transaction could not be completed because the request timed "
     "out.",
     ""},
    {29, "SE_ERR_DDEFAIL: The DDE transaction failed.", ""},
    {30,
     "SE_ERR_DDEBUSY: The Dynamic Data Exchange (DDE) transaction could not be completed because "
     "other DDE transactions were being processed.",
     ""},
    {31,
     "SE_ERR_NOASSOC: There is no application associated with the given file name extension. "
     "This error will also be returned if you attempt to print a file that is not printable.",
     "Linux: no execute bit and no `xdg-open`; a .NET `.exe` without Mono's binfmt handler"},
    {32, "SE_ERR_DLLNOTFOUND: The specified dynamic-link library (DLL) was not found.", ""},
};

// ---- composing a message from its row -----------------------------------

constexpr bool SameText(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  // The loop stops at the first differing character or at the end of a. Comparing the two current
  // characters then yields true only when both strings ended together. Example: "RUNNING" against
  // "RUNNING UPDATE" stops with a at its end and b at a blank, so it returns false; a prefix never
  // matches. Being constexpr lets LogLineIndex run during compilation.
  return *a == *b;
}

// Counts each '<' in the text as one slot. FillSlots treats every '<' the same way, so any '<' in
// a row text opens a slot for both. Example: "SUCCESS: Process <id> closed normally in <ms> ms."
// counts 2.
constexpr std::size_t SlotCount(const char *text) {
  std::size_t n = 0;
  for (; *text != '\0'; ++text)
    if (*text == '<') ++n;
  return n;
}

// The largest size_t, which can never be a row index. Being a const integer set from a constant,
// it can be compared inside LogLineIndex and in LogLineId's static_assert at compile time.
const std::size_t kNoLogLine = ~std::size_t{0};

// The row whose text is exactly `text`, or kNoLogLine.
constexpr std::size_t LogLineIndex(const char *text) {
  // The row count is derived from sizeof, so adding a row needs no other change. The search is a
  // linear scan, run once per call site during compilation.
  for (std::size_t i = 0; i < sizeof kLogLines / sizeof kLogLines[0]; ++i)
    if (SameText(kLogLines[i].text, text)) return i;
  // Returned when no row's text equals the argument. LogLineId then rejects it in its
  // static_assert, so this value never reaches run time through LOG_LINE.
  return kNoLogLine;
}

// A row, found at compile time: a call site whose text has no row does not
// build.
template <std::size_t I>
struct LogLineId {
  // The assertion fires when LogLineId<kNoLogLine> is completed. LOG_LINE forces that by
  // constructing a value of the type. The build then stops with this message at the call site
  // whose text has no row.
  static_assert(I != kNoLogLine, "no row in kLogLines has this text");
};

// The text is a template argument, so it must be a constant expression such as a string literal; a
// runtime string does not compile here. The result is an empty value whose type alone carries the
// row index. Compose reads that index and does no search at run time.
#define LOG_LINE(text) LogLineId<LogLineIndex(text)>()

// The row's text with each "<...>" replaced by the next value, in order.
inline std::string FillSlots(const char *text, std::initializer_list<std::string> values) {
  std::string out;
  auto value = values.begin();
  // Walks the row text once. Every character outside a "<...>" slot is copied as it is, blanks
  // included.
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p != '<') {
      out += *p;
      continue;
    }
    while (*p != '\0' && *p != '>') ++p;
    // Values are used strictly in order, one per slot. If they ran out, the remaining slots would
    // be left empty, and extra values are ignored. Compose rules out both by its slot count check.
    if (value != values.end()) out += *value++;
    // A '<' with no closing '>' ends the output at that point. Otherwise the loop's ++p steps past
    // the '>'. Example: " Updating: <new file>, <target>" with "a.exe" and "b.exe" gives "
    // Updating: a.exe, b.exe".
    if (*p == '\0') break;
  }
  // The result carries no line end. The message is returned as the row's text with its slots
  // filled.
  return out;
}

template <std::size_t I, typename... Values>
std::string Compose(LogLineId<I>, const Values &...values) {
  // Checked during compilation against the row's slot count. Example: the "closed normally" row
  // has <id> and <ms>, so exactly two values must be passed; one or three do not build.
  static_assert(SlotCount(kLogLines[I].text) == sizeof...(Values),
                "the values must fill the row's slots, one each");
  // Converts each value with std::string(value), in argument order, into the initializer list that
  // FillSlots consumes slot by slot.
  return FillSlots(kLogLines[I].text, {std::string(values)...});
}
