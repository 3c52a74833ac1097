#include "samples.h"

const char kSamplePrefix[] = "12/12/2026 6:30:01 PM : ";

namespace {

using Messages = std::vector<std::string>;

// Each message behind the prefix and ended by CR LF, as WriteLog writes it.
std::string Log(std::initializer_list<Messages> parts) {
  std::string out;
  for (const Messages &part : parts)
    for (const std::string &message : part) out += kSamplePrefix + message + "\r\n";
  return out;
}

std::string Line(const std::string &message) { return kSamplePrefix + message; }

// A literal's bytes, NULs included.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

const Messages kHead = {
    "RUNNING UPDATE",
    "SUCCESS: Got parent process filename: /a/app",
    "Parameters: Param(0) = /a/updater Param(1) = /a/app Param(2) = /a/new/app",
    "Waiting for process ppid: 42",
    "SUCCESS: Process 42 closed normally in 200 ms.",
};
const Messages kHeadUpToWait(kHead.begin(), kHead.begin() + 4);
const Messages kUpdating = {" Updating: /a/new/app, /a/app"};
const Messages kAside = {"SUCCESS: Renamed: /a/app to /a/0001234.tmp"};
const Messages kIn = {"SUCCESS: Renamed: /a/new/app to: /a/app"};
const Messages kClose = {" Starting: /a/app", "SUCCESS: Update complete."};
const Messages kFailedClose = {" Update failed - attempting restart of original app.",
                               " Starting: /a/app", "SUCCESS: Update complete."};
const Messages kRestartHead = {
    "RUNNING UPDATE",
    "SUCCESS: Got parent process filename: /a/app",
    "Parameters: Param(0) = /a/updater Param(1) = RESTART Param(2) = /a/app",
    "Waiting for process ppid: 42",
    "SUCCESS: Process 42 already dead.",
    " Restarting: /a/app",
};

// One update run whose paths are given as the log spells them.
std::string PathsLog(const std::string &updater, const std::string &target,
                     const std::string &newFile, const std::string &temp) {
  return Log({{"RUNNING UPDATE", "SUCCESS: Got parent process filename: " + target,
               "Parameters: Param(0) = " + updater + " Param(1) = " + target +
                   " Param(2) = " + newFile,
               "Waiting for process ppid: 42", "SUCCESS: Process 42 already dead.",
               " Updating: " + newFile + ", " + target,
               "SUCCESS: Renamed: " + target + " to " + temp,
               "SUCCESS: Renamed: " + newFile + " to: " + target,
               "SUCCESS: Deleted old file: " + temp, " Starting: " + target,
               "SUCCESS: Update complete."}});
}

// A folder run as the updater writes it, with the old folder kept: its
// paths (each as the log spells it) under the folder dir.
std::string KeptLog(const std::string &app, const std::string &fresh, const std::string &temp,
                    const std::string &started, const std::string &below) {
  return Log({{"RUNNING UPDATE", "SUCCESS: Got parent process filename: " + started,
               "Parameters: Param(0) = /a/updater Param(1) = " + app + " Param(2) = " + fresh,
               "Waiting for process ppid: 42", "SUCCESS: Process 42 closed normally in 200 ms.",
               " Updating: " + fresh + ", " + app, "SUCCESS: Renamed: " + app + " to " + temp,
               "SUCCESS: Renamed: " + fresh + " to: " + app, " Starting: " + started,
               "WARNING: Kept old folder: " + temp + ", it holds what the new folder has not: " +
                   below,
               "SUCCESS: Update complete."}});
}

// A run that the publisher's check refused, file or folder: the refusal
// is its swap's first error line, and the old version is started again.
std::string RefusedLog(const std::string &app, const std::string &fresh, const std::string &started,
                       const std::string &refusal) {
  return Log({{"RUNNING UPDATE", "SUCCESS: Got parent process filename: " + started,
               "Parameters: Param(0) = /a/updater Param(1) = " + app + " Param(2) = " + fresh,
               "Waiting for process ppid: 42", "SUCCESS: Process 42 closed normally in 200 ms.",
               " Updating: " + fresh + ", " + app, refusal},
              kFailedClose});
}

// A folder whose name holds a line break and, behind it, a failure line:
// the log quotes every path under it, and a reader that took the name's
// own bytes would read "rolled back".  A backslash and "n" stand before the
// break: quoted, they are "\\n", never a break of their own.
const char kForgedDir[] =
    "/a/x\\n\r\n12.12.2026 18:30:01 :  Update failed - attempting restart of original app.";
const char kForgedDirLogged[] =
    "\"/a/x\\\\n\\r\\n12.12.2026 18:30:01 :  Update failed - attempting restart of original app.";
// Bytes that begin no line stand in the log as they are, in a plain value
// as in a quoted one: a tab, ESC (with the rest of a colour sequence) and
// DEL.  A reader must neither drop them nor take them for a break.
const char kControlDir[] = "/a/t\tb\x1B[0m\x7F";
// The same bytes with a line break behind them, so that the value is
// quoted: inside the quotes they still stand as they are, and only the
// backslash, the quote and the line break are escaped.
const char kQuotedDir[] = "/a/t\tb\x1B[0m\x7F\xC3\xA9\\\n\"";
const char kQuotedDirLogged[] = "\"/a/t\tb\x1B[0m\x7F\xC3\xA9\\\\\\n\\\"";
// A name below the old folder that begins with a double quote: quoted, so
// that it cannot pass for a quoted value.
const char kLeadingQuoteLogged[] = "\"\\\"saves\"";
// A folder whose name holds the kept line's own tail.
const char kTailDir[] = "/a/b, it holds what the new folder has not: c";

std::vector<Sample> Build() {
  const std::string renamedIn = Line("SUCCESS: Renamed: /a/new/app to: /a/app");
  std::vector<Sample> s = {
      // ---- updated ----
      {"updated", "updated", renamedIn, "/a/new/app", "/a/app", false, true, 0, true,
       Log({kHead, kUpdating, kAside, kIn, {"SUCCESS: Deleted old file: /a/0001234.tmp"}, kClose})},
      {"updated_old_held", "updated", renamedIn, "/a/new/app", "/a/app", false, true, 0, true,
       Log({kHead, kUpdating, kAside, kIn,
            {"ERROR: Cant delete old file: /a/0001234.tmp", "ERROR: Processes owning this file:",
             "app pid: 7 /a/0001234.tmp\r\n",
             "DEBUG: Registering the file /a/0001234.tmp to be deleted when the system reboots"},
            kClose})},
      // The folder could not be flushed: the deletion's error line alone.
      {"updated_folder_unflushed", "updated", renamedIn, "/a/new/app", "/a/app", false, true, 0,
       true,
       Log({kHead, kUpdating, kAside, kIn, {"ERROR: Cant delete old file: /a/0001234.tmp"},
            kClose})},
      // Ended by force, then "closed normally" after the second wait.
      {"updated_forced", "updated", renamedIn, "/a/new/app", "/a/app", true, true, 0, true,
       Log({kHeadUpToWait,
            {"15 seconds passed.. Application still running. Forcing Termination...",
             "Terminating parent process: 42", "SUCCESS: Process 42 closed normally in 400 ms."},
            kUpdating, kAside, kIn, {"SUCCESS: Deleted old file: /a/0001234.tmp"}, kClose})},
      // An owner report is another program's words: a line in it that
      // looks like the updater's must not decide.
      {"updated_report_mimics", "updated", renamedIn, "/a/new/app", "/a/app", false, true, 0, true,
       Log({kHead, kUpdating, kAside, kIn,
            {"ERROR: Cant delete old file: /a/0001234.tmp", "ERROR: Processes owning this file:",
             "app pid: 7 /a/0001234.tmp\r\nx : ERROR: Cant rename: /a/0001234.tmp back to: "
             "/a/app\r\ny : SUCCESS: Update Complete.\r\n",
             "DEBUG: Registering the file /a/0001234.tmp to be deleted when the system reboots"},
            kClose})},
      // A path may hold ", ": the Parameters line tells the split.
      {"updated_comma_paths", "updated", Line("SUCCESS: Renamed: /a/new, v2/app to: /a/b, c/app"),
       "/a/new, v2/app", "/a/b, c/app", false, true, 0, true,
       PathsLog("/a/updater", "/a/b, c/app", "/a/new, v2/app", "/a/b, c/0001234.tmp")},
      // Lines of a later version, unknown today, change nothing.
      {"updated_unknown_lines", "updated", renamedIn, "/a/new/app", "/a/app", false, true, 0, false,
       Log({kHead, {"INFO: a line of a later version"}, kUpdating, kAside,
            {"INFO: staging 3 files"}, kIn, {"SUCCESS: Deleted old file: /a/0001234.tmp"},
            kClose})},

      // A folder run that kept the old folder: the reader names it, though
      // its name holds the line's tail.
      {"updated_kept_folder", "updated",
       Line(std::string("SUCCESS: Renamed: ") + kTailDir + "/new to: " + kTailDir + "/app"),
       std::string(kTailDir) + "/new", std::string(kTailDir) + "/app", false, true, 0, true,
       KeptLog(std::string(kTailDir) + "/app", std::string(kTailDir) + "/new",
               std::string(kTailDir) + "/0001234.tmp", std::string(kTailDir) + "/app/app", "saves"),
       SampleFile::kBytes, std::string(kTailDir) + "/0001234.tmp"},
      // Every path quoted as the updater writes it: the reader gives each
      // back as it is, and the updated run as updated.
      {"updated_forged_name", "updated",
       Line(std::string("SUCCESS: Renamed: ") + kForgedDirLogged + "/new\" to: " + kForgedDirLogged +
            "/app\""),
       std::string(kForgedDir) + "/new", std::string(kForgedDir) + "/app", false, true, 0, true,
       KeptLog(std::string(kForgedDirLogged) + "/app\"", std::string(kForgedDirLogged) + "/new\"",
               std::string(kForgedDirLogged) + "/0001234.tmp\"",
               std::string(kForgedDirLogged) + "/app/app\"",
               "\"saves\\nx : ERROR: Cant rename: a back to: b\""),
       SampleFile::kBytes, std::string(kForgedDir) + "/0001234.tmp"},

      {"updated_control_bytes", "updated",
       Line(std::string("SUCCESS: Renamed: ") + kControlDir + "/new/app to: " + kControlDir + "/app"),
       std::string(kControlDir) + "/new/app", std::string(kControlDir) + "/app", false, true, 0,
       true,
       PathsLog(std::string(kControlDir) + "/updater", std::string(kControlDir) + "/app",
                std::string(kControlDir) + "/new/app", std::string(kControlDir) + "/0001234.tmp")},
      {"updated_quoted_control_bytes", "updated",
       Line(std::string("SUCCESS: Renamed: ") + kQuotedDirLogged + "/new\" to: " +
            kQuotedDirLogged + "/app\""),
       std::string(kQuotedDir) + "/new", std::string(kQuotedDir) + "/app", false, true, 65001, true,
       KeptLog(std::string(kQuotedDirLogged) + "/app\"", std::string(kQuotedDirLogged) + "/new\"",
               std::string(kQuotedDirLogged) + "/0001234.tmp\"",
               std::string(kQuotedDirLogged) + "/app/app\"", kLeadingQuoteLogged),
       SampleFile::kBytes, std::string(kQuotedDir) + "/0001234.tmp"},

      // ---- rolled back ----
      {"rolled_back_missing_new", "rolled back", Line(" ERROR: /a/new/app does not exist."),
       "/a/new/app", "/a/app", false, true, 0, true,
       Log({kHead, kUpdating, {" ERROR: /a/new/app does not exist."}, kFailedClose})},
      // A folder run that moved nothing: its refusal is the reason.
      {"rolled_back_folder_refused", "rolled back",
       Line("ERROR: Cant update folder: /a/app, processes still use it"), "/a/new/app", "/a/app",
       false, true, 0, true,
       Log({kHead, kUpdating,
            {"ERROR: Cant update folder: /a/app, processes still use it",
             "ERROR: Processes owning the target file:", "/a/app/helper pid: 7\r\n"},
            kFailedClose})},
      {"rolled_back_no_temp", "rolled back", Line("ERROR: Cant create a temporary file in: /a/"),
       "/a/new/app", "/a/app", false, true, 0, true,
       Log({kHead, kUpdating, {"ERROR: Cant create a temporary file in: /a/"}, kFailedClose})},
      {"rolled_back_held_target", "rolled back",
       Line("ERROR: Cant rename file: /a/app to /a/0001234.tmp"), "/a/new/app", "/a/app", false,
       true, 0, true,
       Log({kHead, kUpdating,
            {"ERROR: Cant rename file: /a/app to /a/0001234.tmp",
             "ERROR: Processes owning the target file:", "app pid: 7 /a/app\r\n"},
            kFailedClose})},
      // The same first line when the new file could not be flushed, or no
      // handle.exe says who holds the target.
      {"rolled_back_new_unflushed", "rolled back",
       Line("ERROR: Cant rename file: /a/app to /a/0001234.tmp"), "/a/new/app", "/a/app", false,
       true, 0, true,
       Log({kHead, kUpdating,
            {"ERROR: Cant rename file: /a/app to /a/0001234.tmp",
             "Cannot dump processes owning file: app I need 'handle.exe' to do that"},
            kFailedClose})},
      {"rolled_back_moved_back", "rolled back", Line("ERROR: Cant rename: /a/new/app to: /a/app"),
       "/a/new/app", "/a/app", false, true, 0, true,
       Log({kHead, kUpdating, kAside, {"ERROR: Cant rename: /a/new/app to: /a/app"},
            kFailedClose})},
      // From another volume the copy beside the target failed: the same
      // line, with nothing moved before it.
      {"rolled_back_staging_failed", "rolled back",
       Line("ERROR: Cant rename: /a/new/app to: /a/app"), "/a/new/app", "/a/app", false, true, 0,
       true, Log({kHead, kUpdating, {"ERROR: Cant rename: /a/new/app to: /a/app"}, kFailedClose})},

      // ---- rolled back: the new version did not start ----
      {"rolled_back_not_started", "rolled back: the new version did not start",
       Line("ERROR: The new version did not start: /a/app, exit code 0xC0000135 "
            "(STATUS_DLL_NOT_FOUND)"),
       "/a/new/app", "/a/app", false, true, 0, true,
       Log({kHead, kUpdating, kAside, kIn,
            {" Probation: the old version stays at /a/0001234.tmp until /a/app has started, for "
             "up to 30 s",
             " Starting: /a/app",
             "ERROR: The new version did not start: /a/app, exit code 0xC0000135 "
             "(STATUS_DLL_NOT_FOUND)",
             "SUCCESS: Kept the new version that did not start: /a/app to /a/0005678.tmp",
             "SUCCESS: The old version is back: /a/0001234.tmp to: /a/app"},
            kFailedClose}),
       SampleFile::kBytes, std::string(), "/a/0005678.tmp"},
      // Started well: the run is an update like any other.
      {"updated_after_probation", "updated", Line("SUCCESS: Renamed: /a/new/app to: /a/app"),
       "/a/new/app", "/a/app", false, true, 0, true,
       Log({kHead, kUpdating, kAside, kIn,
            {" Probation: the old version stays at /a/0001234.tmp until /a/app has started, for "
             "up to 30 s",
             " Starting: /a/app", "SUCCESS: The new version confirmed its start: /a/app",
             "SUCCESS: Deleted old file: /a/0001234.tmp", "SUCCESS: Update complete."}})},

      // ---- refused by the publisher's check ----
      {"refused_unsigned", "refused: not signed by the publisher",
       Line("ERROR: Not signed by the publisher: /a/new/app, the file is not the one signed"),
       "/a/new/app", "/a/app", false, true, 0, true,
       RefusedLog("/a/app", "/a/new/app", "/a/app",
                  "ERROR: Not signed by the publisher: /a/new/app, the file is not the one signed"),
       SampleFile::kBytes, std::string(), std::string(), "the file is not the one signed"},
      // Both the new folder's name and the reason hold ", ": the reason is
      // what follows the new folder the run named, neither the first nor
      // the last ", ".
      {"refused_unsigned_folder", "refused: not signed by the publisher",
       Line("ERROR: Not signed by the publisher: /a/new, v2, an entry listed is missing: "
            "lib/a, b.txt"),
       "/a/new, v2", "/a/app", false, true, 0, true,
       RefusedLog("/a/app", "/a/new, v2", "/a/app/app",
                  "ERROR: Not signed by the publisher: /a/new, v2, an entry listed is missing: "
                  "lib/a, b.txt"),
       SampleFile::kBytes, std::string(), std::string(), "an entry listed is missing: lib/a, b.txt"},
      {"refused_downgrade", "refused: downgrade",
       Line("ERROR: Older than the version installed: /a/new/app, version 1.9.0 below 2.0.0"),
       "/a/new/app", "/a/app", false, true, 0, true,
       RefusedLog("/a/app", "/a/new/app", "/a/app",
                  "ERROR: Older than the version installed: /a/new/app, version 1.9.0 below 2.0.0"),
       SampleFile::kBytes, std::string(), std::string(), "version 1.9.0 below 2.0.0"},
      {"refused_downgrade_folder", "refused: downgrade",
       Line("ERROR: The versions installed before cannot be read: /a/new"), "/a/new", "/a/app",
       false, true, 0, true,
       RefusedLog("/a/app", "/a/new", "/a/app/app",
                  "ERROR: The versions installed before cannot be read: /a/new")},
      // Signed and in: the check's line changes nothing of the outcome.
      {"updated_signed", "updated", renamedIn, "/a/new/app", "/a/app", false, true, 0, true,
       Log({kHead, kUpdating,
            {"SUCCESS: Signed by the publisher: /a/new/app, key 0123456789ABCDEF, version 2.0.0"},
            kAside, kIn, {"SUCCESS: Deleted old file: /a/0001234.tmp"}, kClose})},

      // ---- needs attention ----
      // After a probation the old version could not be moved back: the new
      // one stays, nothing is started.
      {"needs_attention_after_probation", "needs attention",
       Line("ERROR: Cant rename: /a/0001234.tmp back to: /a/app"), "/a/new/app", "/a/app", false,
       true, 0, true,
       Log({kHead, kUpdating, kAside, kIn,
            {" Probation: the old version stays at /a/0001234.tmp until /a/app has started, for "
             "up to 30 s",
             " Starting: /a/app",
             "ERROR: The new version did not start: /a/app, exit status 3",
             "SUCCESS: Kept the new version that did not start: /a/app to /a/0005678.tmp",
             "ERROR: Cant rename: /a/0001234.tmp back to: /a/app",
             "ERROR: Processes owning this file:", "app pid: 7 /a/0001234.tmp\r\n",
             "SUCCESS: Update complete."}})},
      {"needs_attention", "needs attention",
       Line("ERROR: Cant rename: /a/0001234.tmp back to: /a/app"), "/a/new/app", "/a/app", false,
       true, 0, true,
       Log({kHead, kUpdating, kAside,
            {"ERROR: Cant rename: /a/new/app to: /a/app",
             "ERROR: Cant rename: /a/0001234.tmp back to: /a/app"},
            kFailedClose})},
      {"needs_attention_not_closed", "needs attention",
       Line("ERROR: Cant rename: /a/0001234.tmp back to: /a/app"), "/a/new/app", "/a/app", false,
       false, 0, true,
       Log({kHead, kUpdating, kAside,
            {"ERROR: Cant rename: /a/new/app to: /a/app",
             "ERROR: Cant rename: /a/0001234.tmp back to: /a/app"}})},

      // ---- not run ----
      {"not_run_invalid", "not run", Line("ERROR: Invalid Parameters specified. Exiting."), "", "",
       false, true, 0, true,
       Log({{"RUNNING UPDATE", "ERROR: Unable to get parent process filename",
             "ERROR: Invalid Parameters specified. Exiting."}})},
      {"not_run_stubborn", "not run",
       Line("ERROR: Process 42 refuses to die after 10 seconds. Exiting !"), "", "", true, true, 0,
       true,
       Log({kHeadUpToWait,
            {"15 seconds passed.. Application still running. Forcing Termination...",
             "Terminating parent process: 42",
             "ERROR: Process 42 refuses to die after 10 seconds. Exiting !",
             "ERROR: Update Failed."}})},

      // ---- restart ----
      {"restarted", "restarted", Line("SUCCESS: Update Complete."), "", "/a/app", false, true, 0,
       true, Log({kRestartHead, {"SUCCESS: Update Complete."}})},
      {"restarted_substituted", "restarted", Line("SUCCESS: Update Complete."), "", "/a/gone",
       false, true, 0, true,
       Log({{"RUNNING UPDATE", "SUCCESS: Got parent process filename: /a/app",
             "Parameters: Param(0) = /a/updater Param(1) = RESTART Param(2) = /a/gone",
             "Waiting for process ppid: 42", "SUCCESS: Process 42 already dead.",
             " Restarting: /a/gone",
             "WARNING: file: /a/gone does not exist, substituting: /a/app",
             "SUCCESS: Update Complete."}})},
      {"restart_failed", "restart failed",
       Line("ERROR: ERROR_FILE_NOT_FOUND: The specified file was not found."), "", "/a/app", false,
       true, 0, true,
       Log({kRestartHead, {"ERROR: ERROR_FILE_NOT_FOUND: The specified file was not found."}})},
      {"restart_failed_unknown", "restart failed", Line("ERROR: Unknown error: -4"), "", "/a/app",
       false, true, 0, true, Log({kRestartHead, {"ERROR: Unknown error: -4"}})},

      // ---- still running ----
      {"running_swap_done", "still running", Line("SUCCESS: Deleted old file: /a/0001234.tmp"),
       "/a/new/app", "/a/app", false, false, 0, true,
       Log({kHead, kUpdating, kAside, kIn, {"SUCCESS: Deleted old file: /a/0001234.tmp"}})},
      {"running_waiting", "still running", Line("Waiting for process ppid: 42"), "", "", false,
       false, 0, true, Log({kHeadUpToWait})},
      {"running_empty", "still running", "", "", "", false, false, 0, true, ""},
      // Cut inside an owner report: nothing after the heading is judged.
      {"running_cut_in_report", "still running", "z pid: 9 /a/app", "/a/new/app", "/a/app", false,
       false, 0, true,
       Log({kHead, kUpdating, {"ERROR: Cant rename file: /a/app to /a/0001234.tmp",
                               "ERROR: Processes owning the target file:"}}) +
           kSamplePrefix + "app pid: 7 /a/app\r\nz pid: 9 /a/app"},

      // ---- bad input: no updater writes these, every reader survives them ----
      // Cut in the middle of the closing line.
      {"bad_cut", "still running", Line("SUCCESS: Update comp"), "/a/new/app", "/a/app", false,
       false, 0, false,
       Log({kHead, kUpdating, kAside, kIn, {"SUCCESS: Deleted old file: /a/0001234.tmp",
                                            " Starting: /a/app"}}) +
           kSamplePrefix + "SUCCESS: Update comp"},
      // Lines ended by lone CRs.
      {"bad_lone_cr", "updated", renamedIn, "/a/new/app", "/a/app", false, true, 0, false,
       [] {
         std::string log = Log({kHead, kUpdating, kAside, kIn, kClose});
         std::string out;
         for (std::size_t i = 0; i < log.size(); ++i)
           if (!(log[i] == '\n' && i > 0 && log[i - 1] == '\r')) out += log[i];
         return out;
       }()},
      // NUL bytes in lines that do not decide, and a lone CR in a report.
      {"bad_nul_bytes", "rolled back", Line("ERROR: Cant rename file: /a/app to /a/0001234.tmp"),
       "/a/new/app", "/a/app", false, true, 0, false,
       Log({{"RUNNING UPDATE", Bytes("SUCCESS: Got parent process filename: /a/\0app")},
            Messages(kHead.begin() + 2, kHead.end()), kUpdating,
            {"ERROR: Cant rename file: /a/app to /a/0001234.tmp",
             "ERROR: Processes owning the target file:",
             Bytes("app pid: 7 /a/\0app\rb pid: 8 /a/app\r\n")},
            kFailedClose})},
      // An owner report of 7,000 bytes on one line.
      {"bad_long_report", "rolled back", Line("ERROR: Cant rename file: /a/app to /a/0001234.tmp"),
       "/a/new/app", "/a/app", false, true, 0, false,
       Log({kHead, kUpdating,
            {"ERROR: Cant rename file: /a/app to /a/0001234.tmp",
             "ERROR: Processes owning the target file:",
             "app pid: 7 /a/" + std::string(7000, 'x') + "\r\n"},
            kFailedClose})},
      // Another format altogether: no line carries " : ".
      {"bad_other_format", "still running",
       "{\"time\": \"2026-12-12T18:30:01\", \"message\": \"SUCCESS: Update complete.\"}", "", "",
       false, false, 0, false,
       "{\"time\": \"2026-12-12T18:30:01\", \"message\": \"RUNNING UPDATE\"}\n"
       "{\"time\": \"2026-12-12T18:30:01\", \"message\": \"SUCCESS: Update complete.\"}\n"},

      // ---- code pages: the bytes of a Windows log, decoded as told ----
      // U+0153 is 9C in code page 1252 and a control character in
      // Latin-1, which a reader must not take the log for.
      {"cp1252_update", "updated",
       Line(u8"SUCCESS: Renamed: C:\\Caf\u00e9 \u0153uvre\\new\\app.exe to: "
            u8"C:\\Caf\u00e9 \u0153uvre\\app.exe"),
       u8"C:\\Caf\u00e9 \u0153uvre\\new\\app.exe", u8"C:\\Caf\u00e9 \u0153uvre\\app.exe", false, true,
       1252, true,
       PathsLog("C:\\Caf\xE9 \x9C" "uvre\\updater.exe", "C:\\Caf\xE9 \x9C" "uvre\\app.exe",
                "C:\\Caf\xE9 \x9C" "uvre\\new\\app.exe", "C:\\Caf\xE9 \x9C" "uvre\\0001234.tmp")},
      // The second byte of U+8868 in code page 932 is a backslash.
      {"cp932_rolled_back", "rolled back",
       Line(u8"ERROR: Cant rename file: C:\\\u8868\\app.exe to C:\\\u8868\\0001234.tmp"),
       u8"C:\\\u8868\\new\\app.exe", u8"C:\\\u8868\\app.exe", false, true, 932, true,
       Log({{"RUNNING UPDATE", "SUCCESS: Got parent process filename: C:\\\x95\x5C\\app.exe",
             "Parameters: Param(0) = C:\\\x95\x5C\\updater.exe Param(1) = C:\\\x95\x5C\\app.exe"
             " Param(2) = C:\\\x95\x5C\\new\\app.exe",
             "Waiting for process ppid: 42", "SUCCESS: Process 42 already dead.",
             " Updating: C:\\\x95\x5C\\new\\app.exe, C:\\\x95\x5C\\app.exe",
             "ERROR: Cant rename file: C:\\\x95\x5C\\app.exe to C:\\\x95\x5C\\0001234.tmp",
             "Cannot dump processes owning file: app.exe I need 'handle.exe' to do that",
             " Update failed - attempting restart of original app.",
             " Starting: C:\\\x95\x5C\\app.exe", "SUCCESS: Update complete."}})},
      // DEL (7F) may stand in a Windows name, and bytes from 80 up are the
      // code page's letters: as they are, unquoted.
      {"cp1252_del_update", "updated",
       Line(u8"SUCCESS: Renamed: C:\\Caf\u00e9\u007f \u20ac\\new\\app.exe to: "
            u8"C:\\Caf\u00e9\u007f \u20ac\\app.exe"),
       u8"C:\\Caf\u00e9\u007f \u20ac\\new\\app.exe", u8"C:\\Caf\u00e9\u007f \u20ac\\app.exe", false,
       true, 1252, true,
       PathsLog("C:\\Caf\xE9\x7F \x80\\updater.exe", "C:\\Caf\xE9\x7F \x80\\app.exe",
                "C:\\Caf\xE9\x7F \x80\\new\\app.exe", "C:\\Caf\xE9\x7F \x80\\0001234.tmp")},
      // An argument may hold a tab or ESC between its quotes; no file has
      // such a name, and the run ends rolled back, the argument as given.
      {"cp1252_tab_argument", "rolled back",
       Line(u8" ERROR: C:\\App\\new\tv2\u001b\u00e9.exe does not exist."),
       u8"C:\\App\\new\tv2\u001b\u00e9.exe", "C:\\App\\app.exe", false, true, 1252, true,
       Log({{"RUNNING UPDATE", "SUCCESS: Got parent process filename: C:\\App\\app.exe",
             "Parameters: Param(0) = C:\\App\\updater.exe Param(1) = C:\\App\\app.exe"
             " Param(2) = C:\\App\\new\tv2\x1B\xE9.exe",
             "Waiting for process ppid: 42", "SUCCESS: Process 42 already dead.",
             " Updating: C:\\App\\new\tv2\x1B\xE9.exe, C:\\App\\app.exe",
             " ERROR: C:\\App\\new\tv2\x1B\xE9.exe does not exist.",
             " Update failed - attempting restart of original app.",
             " Starting: C:\\App\\app.exe", "SUCCESS: Update complete."}})},
      {"utf8_update", "updated",
       Line(u8"SUCCESS: Renamed: /\u7528\u6237/new/app to: /\u7528\u6237/app"),
       u8"/\u7528\u6237/new/app", u8"/\u7528\u6237/app", false, true, 65001, true,
       PathsLog(u8"/\u7528\u6237/updater", u8"/\u7528\u6237/app", u8"/\u7528\u6237/new/app",
                u8"/\u7528\u6237/0001234.tmp")},

      // ---- no file, or none that can be read ----
      {"absent", "no log", "", "", "", false, false, 0, true, "", SampleFile::kAbsent},
      {"unreadable_folder", "unreadable", "", "", "", false, false, 0, true, "",
       SampleFile::kFolder},
  };
  return s;
}

}  // namespace

const std::vector<Sample> &Samples() {
  static const std::vector<Sample> samples = Build();
  return samples;
}
