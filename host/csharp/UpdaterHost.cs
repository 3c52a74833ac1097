// Start the updater from a .NET host, and read what its last run did.
//
//   UpdaterHost.StartUpdate(updater, target, newFile)   then quit within 15 s
//   UpdaterHost.StartRestart(updater, file)             then quit within 15 s
//   UpdaterHost.ReadOutcome(logPath) -> Outcome         at the next start
//
// The framework only (C# 7; .NET Framework, .NET, Mono).  Relative paths are
// made absolute.  A path that cannot reach the updater intact throws
// UpdaterRefusedException and starts nothing: empty, holding a double quote
// (the updater's command line has no escape for it), 260 characters or
// longer (the updater's file calls fail on such paths), or naming the
// updater itself.  Win32Exception means that the updater could not be
// started.  Never wait for the updater: it waits for this process to end and
// ends it by force after 15 seconds.
//
// Windows: CreateProcessW with one quoted command line, no handle inherited,
// outside this process's job when the job allows breakaway.  Linux: in a new
// session through setsid(1) when it is there, with
// UPDATER_HOST="<pid>:<start>" in the updater's environment, which names
// this process to the updater.

using System;
using System.ComponentModel;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Updater
{
    public class UpdaterRefusedException : ArgumentException
    {
        public UpdaterRefusedException(string message) : base(message) { }
    }

    // Name: one of UpdaterHost.Outcomes, as docs/log.md gives them.  Line:
    // the log line that decided it; for "still running" the last line so
    // far, for "no log" empty.
    public struct Outcome
    {
        public string Name;
        public string Line;
    }

    public static class UpdaterHost
    {
        public static readonly string[] Outcomes = {
            "no log", "still running", "updated", "rolled back", "needs attention", "not run",
            "restarted", "restart failed" };

        static readonly bool Windows = Path.DirectorySeparatorChar == '\\';

        public static void StartUpdate(string updater, string target, string newFile)
        {
            if (target == "RESTART")
                throw new UpdaterRefusedException("a target named RESTART selects restart mode");
            Start(updater, target, newFile);
        }

        // Always name the file: without one the updater starts this
        // process's executable, which under Mono is the runtime alone.
        public static void StartRestart(string updater, string file)
        {
            Start(updater, "RESTART", file);
        }

        // A downloaded file has no execute bit, and on Linux the updater
        // starts the target only when it has one.  Sets rwxr-xr-x.
        public static void MakeExecutable(string path)
        {
            if (Windows) return;
            if (chmod(path, 0x1ED) != 0)
                throw new Win32Exception(Marshal.GetLastWin32Error(), "chmod " + path);
        }

        [DllImport("libc", SetLastError = true)]
        static extern int chmod(string path, uint mode);

        [DllImport("libc", SetLastError = true)]
        static extern int access(string path, int mode);

        static string Full(string path)
        {
            if (string.IsNullOrEmpty(path) || path.Contains("\""))
                throw new UpdaterRefusedException("cannot be passed to the updater: " + path);
            string full = Path.GetFullPath(path);
            int size = Windows ? full.Length : Encoding.UTF8.GetByteCount(full);
            if (size >= 260)
                throw new UpdaterRefusedException("260 characters or longer: " + full);
            return full;
        }

        static void Start(string updater, string first, string second)
        {
            string exe = Full(updater);
            var args = new List<string> { first == "RESTART" ? first : Full(first) };
            if (second != null) args.Add(Full(second));
            StringComparison cmp = Windows ? StringComparison.OrdinalIgnoreCase : StringComparison.Ordinal;
            foreach (string a in args)
                if (string.Equals(a, exe, cmp))
                    throw new UpdaterRefusedException("the updater cannot replace or restart itself");
            if (Windows) StartWindows(exe, args);
            else StartLinux(exe, args);
        }

        // ---- Windows -------------------------------------------------------

        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
        struct StartupInfo
        {
            public int cb;
            public string lpReserved, lpDesktop, lpTitle;
            public int dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
            public short wShowWindow, cbReserved2;
            public IntPtr lpReserved2, hStdInput, hStdOutput, hStdError;
        }

        [StructLayout(LayoutKind.Sequential)]
        struct ProcessInformation
        {
            public IntPtr hProcess, hThread;
            public int dwProcessId, dwThreadId;
        }

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true, ExactSpelling = true)]
        static extern bool CreateProcessW(string applicationName, StringBuilder commandLine,
            IntPtr processAttributes, IntPtr threadAttributes, bool inheritHandles, uint creationFlags,
            IntPtr environment, string currentDirectory, ref StartupInfo startupInfo,
            out ProcessInformation processInformation);

        [DllImport("kernel32.dll", SetLastError = true)]
        static extern bool CloseHandle(IntPtr handle);

        const uint CreateBreakawayFromJob = 0x01000000;
        const int ErrorAccessDenied = 5;

        static void StartWindows(string exe, List<string> args)
        {
            // Every argument quoted: blanks are carried, and nothing needs an
            // escape (the updater knows none).
            var line = new StringBuilder("\"" + exe + "\"");
            foreach (string a in args) line.Append(" \"").Append(a).Append('"');
            var si = new StartupInfo { cb = Marshal.SizeOf(typeof(StartupInfo)) };
            ProcessInformation pi;
            bool ok = CreateProcessW(exe, line, IntPtr.Zero, IntPtr.Zero, false, CreateBreakawayFromJob,
                                     IntPtr.Zero, null, ref si, out pi);
            // A job without breakaway refuses the flag: start inside it.
            if (!ok && Marshal.GetLastWin32Error() == ErrorAccessDenied)
                ok = CreateProcessW(exe, line, IntPtr.Zero, IntPtr.Zero, false, 0,
                                    IntPtr.Zero, null, ref si, out pi);
            if (!ok) throw new Win32Exception(Marshal.GetLastWin32Error(), "cannot start " + exe);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }

        // ---- Linux ---------------------------------------------------------

        // Field 22 of /proc/self/stat, the start time; field 2, "(comm)", may
        // hold blanks and ')', so fields are counted after the last ')'.
        static string SelfMark()
        {
            string text = File.ReadAllText("/proc/self/stat");
            string[] fields = text.Substring(text.LastIndexOf(')') + 1)
                .Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
            return Process.GetCurrentProcess().Id + ":" + fields[22 - 3].Trim();
        }

        static void StartLinux(string exe, List<string> args)
        {
            // Through setsid(1) an updater that is missing or cannot be run
            // shows only in setsid's exit status, after this returns: it is
            // asked here, so that the caller hears of it as on Windows.
            const int executable = 1;  // X_OK
            const int isDirectory = 21;  // EISDIR
            if (Directory.Exists(exe))
                throw new Win32Exception(isDirectory, "cannot start " + exe);
            if (access(exe, executable) != 0)
                throw new Win32Exception(Marshal.GetLastWin32Error(), "cannot start " + exe);
            // setsid(1) calls setsid and execs in place (this process's child
            // leads no group), so the updater's parent is still this process.
            const string setsid = "/usr/bin/setsid";
            var all = new List<string>(args);
            string program = exe;
            if (File.Exists(setsid))
            {
                all.Insert(0, exe);
                program = setsid;
            }
            var psi = new ProcessStartInfo(program) { UseShellExecute = false };
            // An argument list where the framework honours one (.NET Core 2.1
            // and later); Mono has the property but reads only Arguments,
            // which it splits by the shell's quoting rules.
            var list = typeof(ProcessStartInfo).GetProperty("ArgumentList");
            if (list != null && Type.GetType("Mono.Runtime") == null)
            {
                var target = (System.Collections.ObjectModel.Collection<string>)list.GetValue(psi);
                foreach (string a in all) target.Add(a);
            }
            else
            {
                var sb = new StringBuilder();
                foreach (string a in all)
                {
                    sb.Append(sb.Length == 0 ? "\"" : " \"");
                    foreach (char c in a)
                    {
                        if (c == '\\' || c == '$' || c == '`') sb.Append('\\');
                        sb.Append(c);
                    }
                    sb.Append('"');
                }
                psi.Arguments = sb.ToString();
            }
            try { psi.EnvironmentVariables["UPDATER_HOST"] = SelfMark(); }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException ||
                                      e is IndexOutOfRangeException || e is ArgumentException)
            {
                psi.EnvironmentVariables.Remove("UPDATER_HOST");
            }
            using (Process.Start(psi)) { }
        }

        // ---- the log -------------------------------------------------------

        // Each line starts with the date, the time and " : "; the first " : "
        // ends that prefix.  Returns the outcome and the deciding line's index.
        static KeyValuePair<string, int> Classify(List<string> lines)
        {
            string mode = null;
            int renamed = 0, swapError = -1, secondRename = -1;
            bool failed = false;
            for (int i = 0; i < lines.Count; i++)
            {
                int cut = lines[i].IndexOf(" : ", StringComparison.Ordinal);
                if (cut < 0) continue; // a line of an owner report
                string m = lines[i].Substring(cut + 3);
                if (m == "ERROR: Invalid Parameters specified. Exiting." || m == "ERROR: Update Failed." ||
                    (m.StartsWith("ERROR: Process ", StringComparison.Ordinal) &&
                     m.EndsWith(" refuses to die after 10 seconds. Exiting !", StringComparison.Ordinal)))
                    return new KeyValuePair<string, int>("not run", i);
                if (mode == null)
                {
                    if (m.StartsWith(" Updating: ", StringComparison.Ordinal)) mode = "update";
                    else if (m.StartsWith(" Restarting: ", StringComparison.Ordinal)) mode = "restart";
                    continue;
                }
                if (mode == "restart")
                {
                    if (m == "SUCCESS: Update Complete.") return new KeyValuePair<string, int>("restarted", i);
                    if (m.StartsWith("ERROR: ", StringComparison.Ordinal))
                        return new KeyValuePair<string, int>("restart failed", i);
                    continue;
                }
                if (m.StartsWith("ERROR: Cant rename: ", StringComparison.Ordinal) &&
                    m.IndexOf(" back to: ", StringComparison.Ordinal) >= 0)
                    return new KeyValuePair<string, int>("needs attention", i);
                if (m.StartsWith("SUCCESS: Renamed: ", StringComparison.Ordinal) && ++renamed == 2)
                    secondRename = i;
                if (swapError < 0 && renamed < 2 && (m.StartsWith("ERROR: ", StringComparison.Ordinal) ||
                                                     m.StartsWith(" ERROR: ", StringComparison.Ordinal)))
                    swapError = i;
                if (m == " Update failed - attempting restart of original app.") failed = true;
                if (m == "SUCCESS: Update complete.")
                {
                    if (failed) return new KeyValuePair<string, int>("rolled back", swapError >= 0 ? swapError : i);
                    if (secondRename >= 0) return new KeyValuePair<string, int>("updated", secondRename);
                }
            }
            return new KeyValuePair<string, int>("still running", lines.Count - 1);
        }

        public static Outcome ReadOutcome(string logPath)
        {
            byte[] bytes;
            try
            {
                // Shared for writing: the updater may be at work on it.
                using (var f = new FileStream(logPath, FileMode.Open, FileAccess.Read, FileShare.ReadWrite))
                using (var m = new MemoryStream())
                {
                    f.CopyTo(m);
                    bytes = m.ToArray();
                }
            }
            catch (FileNotFoundException) { return new Outcome { Name = "no log", Line = "" }; }
            catch (DirectoryNotFoundException) { return new Outcome { Name = "no log", Line = "" }; }
            // Byte for byte as Latin-1 to classify; the line is then decoded
            // as the log is written: the ANSI code page on Windows, UTF-8 on Linux.
            Encoding latin1 = Encoding.GetEncoding(28591);
            var lines = new List<string>();
            foreach (string l in latin1.GetString(bytes).Split(new[] { "\r\n", "\r", "\n" }, StringSplitOptions.None))
                if (l.Length > 0) lines.Add(l);
            var decided = Classify(lines);
            string line = "";
            if (decided.Value >= 0)
            {
                byte[] raw = latin1.GetBytes(lines[decided.Value]);
                line = (Windows ? Encoding.Default : Encoding.UTF8).GetString(raw);
            }
            return new Outcome { Name = decided.Key, Line = line };
        }
    }
}
