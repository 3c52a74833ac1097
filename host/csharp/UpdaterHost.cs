// Start the updater from a .NET host, and read what its last run did.
//
//   UpdaterHost.StartUpdate(updater, target, newFile, version)  then quit within 15 s
//   UpdaterHost.StartUpdate(..., publicKey: key)   only what the publisher signed
//   UpdaterHost.StartRestart(updater, file)                     then quit within 15 s
//   UpdaterHost.StartFolderUpdate(updater, appFolder, newFolder, version)
//                                                               then quit within 15 s
//
// With publicKey, the publisher's key (minisign's public key line, "RW" and
// 54 more characters), the updater installs only what that key signed, and
// never a version older than one it installed: the key is set as
// UPDATER_PUBLIC_KEY in the updater's environment alone (not this
// process's).  A value that is not such a line throws
// UpdaterRefusedException.
//   UpdaterHost.ReadOutcome(logPath, codePage) -> Outcome       at the next start
//   UpdaterHost.FailedBefore(updater, newFile, version) -> bool before trying again
//
// The framework only (C# 7; .NET Framework, .NET, Mono).  Relative paths are
// made absolute.  A path that cannot reach the updater intact throws
// UpdaterRefusedException and starts nothing: empty, holding a double quote
// (the updater's command line has no escape for it), 260 characters or
// longer (the updater's file calls fail on such paths), or naming the
// updater itself.  UpdaterNotStartedException means that the updater could
// not write a log of its own or that an earlier run is, or may still be, at
// work (it holds "updatelog.lock", or its log is unfinished and fresh):
// nothing was started, and its Message says why in words an application can
// show.  The updater itself lets one run at a time do anything (a second run
// ends at once, touching nothing, with one line in "updatelog.busy.txt");
// this check only saves starting it in vain.  Win32Exception means that the updater could not be
// started.  Never wait for the updater: it waits for this process to end and
// ends it by force after 15 seconds.
//
// A folder update puts the whole new folder in the app folder's place and
// starts this application again as it was started: its executable (an
// .exe assembly under .NET Framework, an apphost), or the runtime that runs
// its entry assembly (Mono, dotnet) with that assembly at its path in the
// new folder and the same arguments.  The helper names that start to the
// updater (UPDATER_HOST_START in its environment), so that the updater
// knows it even when this process has ended before the updater looked.
// Before it starts anything it throws UpdaterRefusedException for what the
// updater would refuse and the host can see: either argument not a folder,
// or a link or junction; one folder inside the other; the updater inside
// the app folder; this application's file outside the app folder or
// without a counterpart at the same path in the new folder (nor the
// runtime, when it is shipped in the app folder); an argument that cannot
// be passed on (empty, or holding a double quote).
// "Inside" is judged by identity (Windows: volume serial number and file
// index; Linux: device and inode) of each folder above, and the updater
// checks again.
//
// Before starting, the previous run's log is moved aside to
// "updatelog.previous.txt", so that what is read afterwards is this run's
// log or none ("no log"), never an older one.
//
// Windows: CreateProcessW with one quoted command line, no handle inherited,
// outside this process's job when the job allows breakaway.  Linux: in a new
// session through setsid(1) when it is there, with
// UPDATER_HOST="<pid>:<start>" in the updater's environment, which names
// this process to the updater.  On Linux the updater starts its target as a
// program: a .NET assembly (an .exe run by Mono) starts only where
// binfmt_misc has a handler for it (Debian: mono-runtime with
// binfmt-support), so elsewhere a start whose target is an assembly is
// refused.

using System;
using System.ComponentModel;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Security.Cryptography;
using System.Text;

namespace Updater
{
    public class UpdaterRefusedException : ArgumentException
    {
        public UpdaterRefusedException(string message) : base(message) { }
    }

    // Nothing was started, for a reason an application can show (Message).
    // Reason: "not writable" or "busy".
    public class UpdaterNotStartedException : InvalidOperationException
    {
        public readonly string Reason;
        public UpdaterNotStartedException(string reason, string message) : base(message) { Reason = reason; }
    }

    // What the last run did.
    //   Name      one of UpdaterHost.Outcomes, as docs/log.md gives them
    //   Line      the line that decided it, decoded; for "still running" the
    //             last line so far; empty for "no log" and "unreadable"
    //   LineBytes the same line as the log holds it
    //   Decoded   false when the log's code page is not to be had here: Line
    //             then holds the bytes as Latin-1, and only LineBytes counts
    //   NewFile, Target  the paths the run named (empty when the log has
    //             none; a restart names only its file, as Target)
    //   Forced    the host was ended by force ("Terminating parent process: ")
    //   Closed    the run wrote its closing line
    //   LogTime   the log's last-write time (UTC), or null
    //   KeptFolder  the old folder that a folder update kept, with what the
    //             new folder has not (the user's data): move what the
    //             application needs from there; empty when none was kept
    //   How       for "rolled back: the new version did not start": how it
    //             failed ("exit code 0xC0000135 (STATUS_DLL_NOT_FOUND)",
    //             "signal 11 (SIGSEGV)", a launch error's text); else empty
    //   KeptVersion  for "rolled back: the new version did not start": the
    //             new version that did not start, kept under its "000" name
    //             for its developers until the target's next successful
    //             update or the next version kept in its place; else empty
    //   Why       for "refused: not signed by the publisher": why ("the file
    //             is not the one signed", "signed by another key <key id>",
    //             ...); for "refused: downgrade": "version <version> below
    //             <highest>", or empty when the record of versions cannot be
    //             read; else empty
    public struct Outcome
    {
        public string Name;
        public string Line;
        public byte[] LineBytes;
        public bool Decoded;
        public string NewFile;
        public string Target;
        public bool Forced;
        public bool Closed;
        public DateTime? LogTime;
        public string KeptFolder;
        public string How;
        public string KeptVersion;
        public string Why;
    }

    public static class UpdaterHost
    {
        public static readonly string[] Outcomes = {
            "no log", "unreadable", "still running", "updated", "rolled back",
            "rolled back: the new version did not start", "needs attention",
            "not run", "restarted", "restart failed", "refused: not signed by the publisher",
            "refused: downgrade" };

        // The outcomes of an update that did not happen: the version is
        // recorded, and FailedBefore() tells the application not to try it
        // again.
        public static readonly string[] Failed = {
            "rolled back", "rolled back: the new version did not start", "needs attention", "not run",
            "refused: not signed by the publisher", "refused: downgrade" };

        static readonly bool Windows = Path.DirectorySeparatorChar == '\\';

        // version names what newFile is, for FailedBefore(); without it the
        // new file's bytes identify it.  probation: seconds (5 to 120) for
        // which the old version is kept while the new one shows that it
        // starts (it ends with 0, runs on, or calls ConfirmUpdate); one that
        // does not is undone.  publicKey: the publisher's minisign key line;
        // newFile then goes in only with a good "<newFile>.minisig" by that
        // key.
        public static void StartUpdate(string updater, string target, string newFile, string version = null,
                                       int? probation = null, string publicKey = null)
        {
            if (target == "RESTART")
                throw new UpdaterRefusedException("a target named RESTART selects restart mode");
            Start(updater, target, newFile, version, null, probation, PublisherKey(publicKey));
        }

        // The publisher's key as the updater takes it, checked: minisign's
        // key line, base64 of "Ed", the key id and the key (42 bytes, 56
        // characters).  Anything else would have the updater refuse every
        // version.
        static string PublisherKey(string key)
        {
            if (key == null) return null;
            bool ok = key.Length == 56 && key.StartsWith("RW", StringComparison.Ordinal) &&
                      key[2] >= 'Q' && key[2] <= 'T';
            foreach (char c in key)
                ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '/');
            if (!ok)
                throw new UpdaterRefusedException(
                    "the publisher's key is not minisign's public key line (the line of 56 characters, " +
                    "beginning RW, under the untrusted comment of its .pub file): \"" + key + "\"");
            return key;
        }

        // Called by a new version once it has started well: an updater that
        // watches it on probation keeps it at once and deletes the old
        // version.  Harmless when no update is watched.
        public static void ConfirmUpdate(string updater)
        {
            try
            {
                string word = Path.Combine(Path.GetDirectoryName(Path.GetFullPath(updater)), ConfirmedName);
                using (new FileStream(word, FileMode.Append, FileAccess.Write, FileShare.ReadWrite)) { }
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException ||
                                      e is ArgumentException || e is NotSupportedException) { }
        }

        // Always name the file: without one the updater starts this
        // process's executable, which under Mono is the runtime alone.
        public static void StartRestart(string updater, string file)
        {
            Start(updater, "RESTART", file, null);
        }

        // Puts newFolder in appFolder's place as a whole, then starts this
        // application again from it.  The updater must lie outside
        // appFolder; version names what newFolder is, for FailedBefore();
        // publicKey lets newFolder in only with its signed manifest
        // ("updater-manifest.txt" and its ".minisig") listing exactly what
        // it holds.
        public static void StartFolderUpdate(string updater, string appFolder, string newFolder,
                                             string version = null, int? probation = null,
                                             string publicKey = null)
        {
            string exe = Full(updater), app = Full(appFolder), fresh = Full(newFolder);
            publicKey = PublisherKey(publicKey);
            if (!IsFolder(app) || !IsFolder(fresh))
                throw new UpdaterRefusedException("not a folder, or a link: " + app + ", " + fresh);
            if (LiesIn(fresh, app) != null || LiesIn(app, fresh) != null)
                throw new UpdaterRefusedException("one folder lies inside the other: " + app + ", " + fresh);
            if (LiesIn(exe, app) != null)
                throw new UpdaterRefusedException("the updater lies inside the app folder: " + exe);
            List<string> start = HostStart();
            string own = start.Count == 1 ? start[0] : start[1];
            string below = LiesIn(own, app);
            if (string.IsNullOrEmpty(below))
                throw new UpdaterRefusedException("this application's file is not inside the app folder: " + own);
            // The runtime too, when it is shipped in the app folder.
            foreach (string word in new[] { start[0], own })
            {
                string inside = LiesIn(word, app);
                if (!string.IsNullOrEmpty(inside) && !File.Exists(Path.Combine(fresh, inside)))
                    throw new UpdaterRefusedException("the new folder has no " + inside);
            }
            Start(exe, app, fresh, version, start, probation, publicKey);
        }

        // How this application was started, as the updater starts it again:
        // the process's executable alone when it is the application (an
        // .exe assembly under .NET Framework, an apphost named as its
        // assembly, a single file), else that runtime (Mono, dotnet) with the
        // entry assembly and this process's arguments.
        static List<string> HostStart()
        {
            string program = Path.GetFullPath(Process.GetCurrentProcess().MainModule.FileName);
            var entry = System.Reflection.Assembly.GetEntryAssembly();
            string assembly = entry != null && !string.IsNullOrEmpty(entry.Location)
                ? Path.GetFullPath(entry.Location) : null;
            var words = new List<string> { program };
            if (assembly != null && IdentityOf(assembly) != IdentityOf(program) &&
                !string.Equals(Path.GetFileNameWithoutExtension(assembly),
                               Path.GetFileNameWithoutExtension(program), StringComparison.OrdinalIgnoreCase))
            {
                words.Add(assembly);
                string[] given = Environment.GetCommandLineArgs();
                for (int i = 1; i < given.Length; i++) words.Add(given[i]);
            }
            foreach (string w in words)
                if (w.Length == 0 || w.Contains("\""))
                    throw new UpdaterRefusedException(
                        "an argument of this application cannot be passed on to its next start " +
                        "(empty, or holding a double quote): " + w);
            return words;
        }

        // The part of inner below outer ("" for outer itself), or null when
        // inner is neither outer nor inside it.  Each folder above inner is
        // compared with outer by identity: spelling (case, 8.3 names,
        // links) decides nothing.
        static string LiesIn(string inner, string outer)
        {
            string want = IdentityOf(outer);
            if (want == null) return null;
            for (string at = inner; at != null; at = Path.GetDirectoryName(at))
                if (IdentityOf(at) == want)
                    return inner.Substring(at.Length).TrimStart(Path.DirectorySeparatorChar, '/');
            return null;
        }

        static bool IsFolder(string path)
        {
            if (Windows)
                return Directory.Exists(path) &&
                       (File.GetAttributes(path) & FileAttributes.ReparsePoint) == 0;
            var buffer = new byte[256];
            const int SymlinkNoFollow = 0x100, TypeMask = 0xF000, Folder = 0x4000;
            return statx(AtCurrentFolder, path, SymlinkNoFollow, StatxBasic, buffer) == 0 &&
                   (BitConverter.ToUInt16(buffer, 28) & TypeMask) == Folder;
        }

        // Windows: volume serial number and file index; Linux: device and
        // inode.  Null when the path cannot be had.
        static string IdentityOf(string path)
        {
            if (Windows)
            {
                const uint ShareAll = 7, OpenExisting = 3, BackupSemantics = 0x02000000;
                IntPtr h = CreateFileW(path, 0, ShareAll, IntPtr.Zero, OpenExisting, BackupSemantics, IntPtr.Zero);
                if (h == new IntPtr(-1)) return null;
                try
                {
                    FileInformation info;
                    if (!GetFileInformationByHandle(h, out info)) return null;
                    return info.volumeSerialNumber + ":" + info.fileIndexHigh + ":" + info.fileIndexLow;
                }
                finally { CloseHandle(h); }
            }
            var buffer = new byte[256];
            if (statx(AtCurrentFolder, path, 0, StatxBasic, buffer) != 0) return null;
            // struct statx: stx_ino at 32, stx_dev_major and _minor at 136.
            return BitConverter.ToUInt32(buffer, 136) + ":" + BitConverter.ToUInt32(buffer, 140) + ":" +
                   BitConverter.ToUInt64(buffer, 32);
        }

        const int AtCurrentFolder = -100;
        const uint StatxBasic = 0x7FF;

        // statx's record has one layout on every architecture, unlike stat's.
        [DllImport("libc", SetLastError = true)]
        static extern int statx(int dirfd, string path, int flags, uint mask, byte[] buffer);

        [StructLayout(LayoutKind.Sequential)]
        struct FileInformation
        {
            public uint attributes;
            public uint creationLow, creationHigh, accessLow, accessHigh, writeLow, writeHigh;
            public uint volumeSerialNumber, sizeHigh, sizeLow, links, fileIndexHigh, fileIndexLow;
        }

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true, ExactSpelling = true)]
        static extern IntPtr CreateFileW(string name, uint access, uint share, IntPtr security,
                                         uint disposition, uint flags, IntPtr template);

        [DllImport("kernel32.dll", SetLastError = true)]
        static extern bool GetFileInformationByHandle(IntPtr file, out FileInformation information);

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

        static void Start(string updater, string first, string second, string version,
                          List<string> hostStart = null, int? probation = null, string publicKey = null)
        {
            string exe = Full(updater);
            var args = new List<string> { first == "RESTART" ? first : Full(first) };
            if (second != null) args.Add(Full(second));
            StringComparison cmp = Windows ? StringComparison.OrdinalIgnoreCase : StringComparison.Ordinal;
            foreach (string a in args)
                if (string.Equals(a, exe, cmp))
                    throw new UpdaterRefusedException("the updater cannot replace or restart itself");
            string started = first == "RESTART" ? args[1] : args[0];
            // A folder's host starts again through its runtime, named below.
            if (!Windows && hostStart == null && IsAssembly(started) && !AssembliesRun())
                throw new UpdaterRefusedException(
                    "on Linux the updater starts " + started + " as a program, and this system has " +
                    "no binfmt_misc handler for .NET assemblies (Debian: install mono-runtime and " +
                    "binfmt-support), so it would not start");
            bool moved = ClearLog(exe);
            try
            {
                WriteAttempt(exe, first, args, version);
                if (Windows) StartWindows(exe, args, hostStart, probation, publicKey);
                else StartLinux(exe, args, hostStart, probation, publicKey);
            }
            catch (Exception e) when (e is Win32Exception || e is UpdaterNotStartedException)
            {
                // Nothing started: everything as it was.  A log that a run
                // made meanwhile stays.
                string dir = Path.GetDirectoryName(exe), log = Path.Combine(dir, LogName);
                try
                {
                    File.Delete(Path.Combine(dir, AttemptName));
                    if (moved && !File.Exists(log)) File.Move(Path.Combine(dir, PreviousName), log);
                }
                catch (Exception again) when (again is IOException || again is UnauthorizedAccessException) { }
                throw;
            }
        }

        // A Windows executable ("MZ"), as a .NET assembly is.
        static bool IsAssembly(string path)
        {
            try
            {
                using (var f = File.OpenRead(path))
                    return f.ReadByte() == 'M' && f.ReadByte() == 'Z';
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException) { return false; }
        }

        // Whether binfmt_misc has an enabled handler for files that begin
        // with "MZ", as Mono's "cli" entry is.
        static bool AssembliesRun()
        {
            const string root = "/proc/sys/fs/binfmt_misc";
            try
            {
                if (!File.Exists(root + "/status") || File.ReadAllText(root + "/status").Trim() != "enabled")
                    return false;
                foreach (string entry in Directory.GetFiles(root))
                {
                    string name = Path.GetFileName(entry);
                    if (name == "status" || name == "register") continue;
                    string text = File.ReadAllText(entry);
                    if (text.StartsWith("enabled", StringComparison.Ordinal) &&
                        text.IndexOf("\nmagic 4d5a", StringComparison.Ordinal) >= 0)
                        return true;
                }
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException) { }
            return false;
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

        const uint CreateUnicodeEnvironment = 0x400;
        public const string HostStartVariable = "UPDATER_HOST_START";
        public const string ProbationVariable = "UPDATER_PROBATION";
        public const string PublicKeyVariable = "UPDATER_PUBLIC_KEY";
        // The publisher's check's refusals: each is the swap's first error line.
        const string Unsigned = "ERROR: Not signed by the publisher: ";
        const string Older = "ERROR: Older than the version installed: ";
        const string NoRecord = "ERROR: The versions installed before cannot be read: ";
        const string ConfirmedName = "updatelog.confirmed.txt";
        const string NotStarted = "ERROR: The new version did not start: ";

        // Words in the updater's own command-line form: each in double
        // quotes, which carries blanks; nothing needs an escape (the updater
        // knows none).
        static string Quoted(IEnumerable<string> words)
        {
            var line = new StringBuilder();
            foreach (string w in words) line.Append(line.Length == 0 ? "\"" : " \"").Append(w).Append('"');
            return line.ToString();
        }

        // This process's environment with the host's start named in it (or
        // left out), as a block for CreateProcessW: sorted, each "name=value"
        // ended by a NUL, and one NUL more.
        static IntPtr EnvironmentBlock(List<string> hostStart, int? probation, string publicKey)
        {
            var names = new SortedDictionary<string, string>(StringComparer.OrdinalIgnoreCase);
            foreach (System.Collections.DictionaryEntry e in Environment.GetEnvironmentVariables())
                names[(string)e.Key] = (string)e.Value;
            names.Remove(HostStartVariable);
            names.Remove(ProbationVariable);
            if (hostStart != null) names[HostStartVariable] = Quoted(hostStart);
            if (probation != null) names[ProbationVariable] = probation.Value.ToString(CultureInfo.InvariantCulture);
            if (publicKey != null) names[PublicKeyVariable] = publicKey;
            var block = new StringBuilder();
            foreach (var pair in names) block.Append(pair.Key).Append('=').Append(pair.Value).Append('\0');
            block.Append('\0');
            return Marshal.StringToHGlobalUni(block.ToString());
        }

        static void StartWindows(string exe, List<string> args, List<string> hostStart, int? probation,
                                 string publicKey)
        {
            var words = new List<string> { exe };
            words.AddRange(args);
            var line = new StringBuilder(Quoted(words));
            var si = new StartupInfo { cb = Marshal.SizeOf(typeof(StartupInfo)) };
            ProcessInformation pi;
            IntPtr environment = EnvironmentBlock(hostStart, probation, publicKey);
            try
            {
                bool ok = CreateProcessW(exe, line, IntPtr.Zero, IntPtr.Zero, false,
                                         CreateBreakawayFromJob | CreateUnicodeEnvironment,
                                         environment, null, ref si, out pi);
                // A job without breakaway refuses the flag: start inside it.
                if (!ok && Marshal.GetLastWin32Error() == ErrorAccessDenied)
                    ok = CreateProcessW(exe, line, IntPtr.Zero, IntPtr.Zero, false, CreateUnicodeEnvironment,
                                        environment, null, ref si, out pi);
                if (!ok) throw new Win32Exception(Marshal.GetLastWin32Error(), "cannot start " + exe);
            }
            finally
            {
                Marshal.FreeHGlobal(environment);
            }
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

        static void StartLinux(string exe, List<string> args, List<string> hostStart, int? probation,
                               string publicKey)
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
            psi.EnvironmentVariables.Remove(HostStartVariable);
            psi.EnvironmentVariables.Remove(ProbationVariable);
            if (hostStart != null) psi.EnvironmentVariables[HostStartVariable] = Quoted(hostStart);
            if (probation != null)
                psi.EnvironmentVariables[ProbationVariable] = probation.Value.ToString(CultureInfo.InvariantCulture);
            if (publicKey != null) psi.EnvironmentVariables[PublicKeyVariable] = publicKey;
            try { psi.EnvironmentVariables["UPDATER_HOST"] = SelfMark(); }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException ||
                                      e is IndexOutOfRangeException || e is ArgumentException)
            {
                psi.EnvironmentVariables.Remove("UPDATER_HOST");
            }
            using (Process.Start(psi)) { }
        }

        // ---- the files beside the log -------------------------------------

        public const string LogName = "updatelog.txt";
        public const string PreviousName = "updatelog.previous.txt";
        public const string AttemptName = "updatelog.attempt.txt";
        public const string FailedName = "updatelog.failed.txt";
        public const string LockName = "updatelog.lock";
        // Refusals that say nothing of the version, but of the run's own
        // setting (the host's program, the key it was given, the user's
        // record of versions): a later try may work.
        static readonly string[] NotTheVersions = {
            ", the host's program is not known", ", UPDATER_PUBLIC_KEY is not a minisign public key" };

        // A run writes a line at least this often; a log without a closing
        // line and younger than this may still be growing.
        static readonly TimeSpan Quiet = TimeSpan.FromSeconds(60);

        static UpdaterNotStartedException NotWritable(Exception e)
        {
            return new UpdaterNotStartedException("not writable",
                "the updater's folder is not writable: no log could be written; install where the " +
                "user can write, or start the updater elevated (" + e.Message + ")");
        }

        // Windows: the log is open in another program, as a running updater
        // holds it (ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION).
        static bool Held(IOException e)
        {
            int code = Marshal.GetHRForException(e) & 0xFFFF;
            return Windows && (code == 32 || code == 33);
        }

        static UpdaterNotStartedException Busy()
        {
            return new UpdaterNotStartedException("busy",
                "another run of the updater is at work (it holds updatelog.lock): try again once " +
                "it has ended");
        }

        [DllImport("libc", EntryPoint = "open", SetLastError = true)]
        static extern int OpenFile(string path, int flags);

        [DllImport("libc", SetLastError = true)]
        static extern int flock(int fd, int operation);

        [DllImport("libc", EntryPoint = "close")]
        static extern int CloseFile(int fd);

        enum LockState { None, Free, Held }

        // Held while a run of the updater holds its lock (the file open
        // sharing nothing on Windows, under an exclusive flock on Linux),
        // Free when the lock is there and no run holds it, None when there
        // is none (an updater that takes none) or it cannot be asked.  Only
        // asked: this process never holds it.
        static LockState LockOf(string exe)
        {
            string lockPath = Path.Combine(Path.GetDirectoryName(exe), LockName);
            if (Windows)
            {
                try
                {
                    using (new FileStream(lockPath, FileMode.Open, FileAccess.Read,
                                          FileShare.ReadWrite | FileShare.Delete)) { }
                }
                catch (IOException e)
                {
                    return (Marshal.GetHRForException(e) & 0xFFFF) == 32 ? LockState.Held : LockState.None;
                }
                catch (UnauthorizedAccessException) { return LockState.None; }
                return LockState.Free;
            }
            const int readOnlyCloseOnExecNonBlocking = 0 | 0x800 | 0x80000;
            const int shared = 1, nonBlocking = 4, wouldBlock = 11;
            if (!File.Exists(lockPath)) return LockState.None;
            int fd = OpenFile(lockPath, readOnlyCloseOnExecNonBlocking);
            if (fd < 0) return LockState.None;
            LockState state = LockState.Free;
            if (flock(fd, shared | nonBlocking) != 0)
                state = Marshal.GetLastWin32Error() == wouldBlock ? LockState.Held : LockState.None;
            CloseFile(fd);
            return state;
        }

        // Moves the previous log aside, so that reading finds this run's log
        // or none; true when there was one to move.  Throws
        // UpdaterNotStartedException when that cannot be done or when an
        // earlier run may still be writing it.
        static bool ClearLog(string exe)
        {
            // No updater, nothing to make room for: the start fails as it
            // should.
            if (!File.Exists(exe) && !Directory.Exists(exe)) return false;
            LockState lockState = LockOf(exe);
            if (lockState == LockState.Held) throw Busy();
            string dir = Path.GetDirectoryName(exe);
            string log = Path.Combine(dir, LogName);
            if (File.Exists(log))
            {
                bool closed = true; // unreadable: nothing tells that a run is alive
                try { closed = Classify(SplitLines(ReadShared(log))).Closed; }
                catch (Exception e) when (e is IOException || e is UnauthorizedAccessException) { }
                TimeSpan age = DateTime.UtcNow - File.GetLastWriteTimeUtc(log);
                // Where the lock is there and free, an unfinished log is a
                // killed run's; without one, only its age tells.
                if (!closed && lockState != LockState.Free && age.Duration() < Quiet)
                    throw new UpdaterNotStartedException("busy",
                        "an earlier run of the updater may still be at work (its log has no closing " +
                        "line and was written less than a minute ago): try again in a minute");
                try
                {
                    string previous = Path.Combine(dir, PreviousName);
                    if (File.Exists(previous)) File.Delete(previous);
                    File.Move(log, previous);
                }
                catch (FileNotFoundException)
                {
                    return false;  // moved meanwhile, by another start
                }
                catch (IOException e) when (Held(e))
                {
                    throw new UpdaterNotStartedException("busy",
                        "the updater's log is held open by another program, perhaps a run of the " +
                        "updater: try again in a minute");
                }
                catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
                {
                    throw NotWritable(e);
                }
                // A run that began meanwhile may have had its log moved: back
                // it goes.
                if (LockOf(exe) == LockState.Held)
                {
                    try
                    {
                        if (!File.Exists(log)) File.Move(Path.Combine(dir, PreviousName), log);
                    }
                    catch (Exception e) when (e is IOException || e is UnauthorizedAccessException) { }
                    throw Busy();
                }
                return true;
            }
            // No log to move: show that one can be made.
            string probe = Path.Combine(dir, "updatelog.probe." + Process.GetCurrentProcess().Id);
            try
            {
                using (new FileStream(probe, FileMode.CreateNew, FileAccess.Write)) { }
                File.Delete(probe);
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                throw NotWritable(e);
            }
            return false;
        }

        // The key under which a failed update is recorded: the version the
        // application gives, or a hash of the new file's bytes.
        static string Identity(string newFile, string version)
        {
            if (version != null)
                return string.Join(" ", version.Split(new[] { ' ', '\t', '\r', '\n' },
                                                      StringSplitOptions.RemoveEmptyEntries));
            // A new folder: its path, for its files are many.
            if (Directory.Exists(newFile)) return "folder:" + newFile;
            try
            {
                using (var f = File.OpenRead(newFile))
                using (var sha = SHA256.Create())
                    return "sha256:" + BitConverter.ToString(sha.ComputeHash(f)).Replace("-", "").ToLowerInvariant();
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                return "missing:" + newFile;
            }
        }

        static void WriteAttempt(string exe, string first, List<string> args, string version)
        {
            string attempt = Path.Combine(Path.GetDirectoryName(exe), AttemptName);
            try
            {
                if (first == "RESTART") File.Delete(attempt);
                else File.WriteAllText(attempt, Identity(args[1], version) + "\n");
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                throw NotWritable(e);
            }
        }

        static HashSet<string> FailedKeys(string dir)
        {
            var keys = new HashSet<string>();
            try
            {
                foreach (string l in File.ReadAllLines(Path.Combine(dir, FailedName)))
                    if (l.Trim().Length > 0) keys.Add(l.Split('\t')[0]);
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException) { }
            return keys;
        }

        // Records the version of an update that failed, once the log tells so.
        static void Settle(string logPath, Outcome o)
        {
            bool failed = Array.IndexOf(Failed, o.Name) >= 0;
            if (!failed && o.Name != "updated") return;
            string dir = Path.GetDirectoryName(Path.GetFullPath(logPath));
            string attempt = Path.Combine(dir, AttemptName);
            try
            {
                if (!File.Exists(attempt)) return;
                bool versions = true;
                foreach (string tail in NotTheVersions)
                    if (o.Line.EndsWith(tail, StringComparison.Ordinal)) versions = false;
                if (o.Line.Contains(NoRecord)) versions = false;
                if (failed && versions)
                {
                    string key = File.ReadAllLines(attempt)[0];
                    if (key.Length > 0 && !FailedKeys(dir).Contains(key))
                        File.AppendAllText(Path.Combine(dir, FailedName), key + "\t" + o.Name + "\n");
                }
                File.Delete(attempt);
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException ||
                                      e is IndexOutOfRangeException) { }
        }

        // True when an update to this version (or, without one, to a file
        // with newFile's bytes) was tried through this helper and did not
        // happen: do not try it again.  Delete "updatelog.failed.txt" beside
        // the updater to forget every such version.
        public static bool FailedBefore(string updater, string newFile, string version = null)
        {
            string dir = Path.GetDirectoryName(Path.GetFullPath(updater));
            ReadOutcome(Path.Combine(dir, LogName));
            return FailedKeys(dir).Contains(Identity(Path.GetFullPath(newFile), version));
        }

        // ---- the log -------------------------------------------------------

        static byte[] ReadShared(string path)
        {
            // Shared for writing: the updater may be at work on it.
            using (var f = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.ReadWrite | FileShare.Delete))
            using (var m = new MemoryStream())
            {
                f.CopyTo(m);
                return m.ToArray();
            }
        }

        static readonly Encoding Latin1 = Encoding.GetEncoding(28591);

        // The lines as Latin-1 strings, so that each byte stays one char.  A
        // line ends at CR LF, at CR or at LF; empty lines are kept, since one
        // ends an owner report.
        static string[] SplitLines(byte[] bytes)
        {
            return Latin1.GetString(bytes).Split(new[] { "\r\n", "\r", "\n" }, StringSplitOptions.None);
        }

        class Facts
        {
            public string Name = "still running", NewFile = "", Target = "", Kept = "", How = "", KeptVersion = "",
                          Why = "", Refusal = "rolled back";
            public int Index = -1;
            public bool Closed, Forced;
        }

        // New file and target from " Updating: <new>, <target>".  A path may
        // hold ", ", so the split is the one that the Parameters line confirms.
        static void RunPaths(string updating, string parameters, Facts f)
        {
            int first = updating.IndexOf(", ", StringComparison.Ordinal);
            for (int i = first; i >= 0; i = updating.IndexOf(", ", i + 1, StringComparison.Ordinal))
            {
                string n = updating.Substring(0, i), t = updating.Substring(i + 2);
                if (parameters.EndsWith(" Param(1) = " + t + " Param(2) = " + n, StringComparison.Ordinal))
                {
                    f.NewFile = n;
                    f.Target = t;
                    return;
                }
            }
            f.NewFile = first < 0 ? updating : updating.Substring(0, first);
            f.Target = first < 0 ? "" : updating.Substring(first + 2);
        }

        const string Kept = "WARNING: Kept old folder: ";
        const string KeptFailed = "SUCCESS: Kept the new version that did not start: ";
        const string KeptTail = ", it holds what the new folder has not: ";

        // The kept folder of "WARNING: Kept old folder: <temp>, it holds ...",
        // rest being what follows its head: the old folder's name of the
        // first rename when the line names it, else the text up to the first
        // tail.
        static string KeptOf(string rest, string temp)
        {
            if (temp != null && rest.StartsWith(temp + KeptTail, StringComparison.Ordinal)) return temp;
            int cut = rest.IndexOf(KeptTail, StringComparison.Ordinal);
            return cut >= 0 ? rest.Substring(0, cut) : "";
        }

        // A path as the log writes one that holds a line break (between
        // double quotes, with \\ \" \n \r inside, and \t \xHH from older
        // logs) back to its characters; any other text as it stands.
        static string Unquote(string text)
        {
            if (!text.StartsWith("\"", StringComparison.Ordinal)) return text;
            var out_ = new StringBuilder();
            int i = 1;
            while (i < text.Length && text[i] != '"')
            {
                if (text[i] == '\\' && i + 1 < text.Length)
                {
                    char e = text[i + 1];
                    int code;
                    i += 2;
                    if (e == 'x' && i + 2 <= text.Length &&
                        int.TryParse(text.Substring(i, 2), System.Globalization.NumberStyles.AllowHexSpecifier,
                                     System.Globalization.CultureInfo.InvariantCulture, out code))
                    {
                        out_.Append((char)code);
                        i += 2;
                    }
                    else out_.Append(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
                }
                else out_.Append(text[i++]);
            }
            return out_.ToString();
        }

        // Each line starts with the date, the time and " : "; the first " : "
        // ends that prefix.  An owner report, after its heading, runs to the
        // first empty line and is not judged: its lines are another
        // program's words.
        static Facts Classify(string[] lines)
        {
            var f = new Facts();
            string mode = null, parameters = "", decided = null, temp = null;
            int renamed = 0, reason = -1, secondRename = -1, last = -1, report = 0, at = -1, notStarted = -1;
            bool failed = false;
            for (int i = 0; i < lines.Length; i++)
            {
                string line = lines[i];
                if (line.Length > 0) last = i;
                int cut = line.IndexOf(" : ", StringComparison.Ordinal);
                if (report == 1)
                {
                    report = cut >= 0 && line.Length > cut + 3 ? 2 : 0;
                    continue;
                }
                if (report == 2)
                {
                    if (line.Length == 0) report = 0;
                    continue;
                }
                if (cut < 0) continue;
                string m = line.Substring(cut + 3);
                if (m.StartsWith("Terminating parent process: ", StringComparison.Ordinal)) f.Forced = true;
                if (m == "ERROR: Processes owning the target file:" || m == "ERROR: Processes owning this file:")
                {
                    report = 1;
                    continue;
                }
                string now = null;
                if (mode == null)
                {
                    if (m == "ERROR: Invalid Parameters specified. Exiting." || m == "ERROR: Update Failed.")
                    {
                        f.Closed = true;
                        now = "not run";
                    }
                    else if (m.StartsWith("ERROR: Process ", StringComparison.Ordinal) &&
                             m.EndsWith(" refuses to die after 10 seconds. Exiting !", StringComparison.Ordinal))
                        now = "not run";
                    else if (m.StartsWith("Parameters: ", StringComparison.Ordinal)) parameters = m;
                    else if (m.StartsWith(" Updating: ", StringComparison.Ordinal))
                    {
                        mode = "update";
                        RunPaths(m.Substring(" Updating: ".Length), parameters, f);
                    }
                    else if (m.StartsWith(" Restarting: ", StringComparison.Ordinal))
                    {
                        mode = "restart";
                        f.Target = m.Substring(" Restarting: ".Length);
                    }
                }
                else if (mode == "restart")
                {
                    if (m == "SUCCESS: Update Complete.") now = "restarted";
                    else if (m.StartsWith("ERROR: ", StringComparison.Ordinal)) now = "restart failed";
                    if (now != null) f.Closed = true;
                }
                else
                {
                    if (m.StartsWith("ERROR: Cant rename: ", StringComparison.Ordinal) &&
                        m.IndexOf(" back to: ", StringComparison.Ordinal) >= 0)
                        now = "needs attention";
                    if (m.StartsWith("SUCCESS: Renamed: ", StringComparison.Ordinal))
                    {
                        string head = "SUCCESS: Renamed: " + f.Target + " to ";
                        if (++renamed == 1 && f.Target.Length > 0 && m.StartsWith(head, StringComparison.Ordinal))
                            temp = m.Substring(head.Length);
                        if (renamed == 2) secondRename = i;
                    }
                    if (m.StartsWith(Kept, StringComparison.Ordinal)) f.Kept = KeptOf(m.Substring(Kept.Length), temp);
                    if (m.StartsWith(KeptFailed, StringComparison.Ordinal))
                    {
                        // "<target> to <temp>": the target the run named,
                        // else the last " to " (a "000" name holds none).
                        string rest = m.Substring(KeptFailed.Length), head = f.Target + " to ";
                        f.KeptVersion = f.Target.Length > 0 && rest.StartsWith(head, StringComparison.Ordinal)
                            ? rest.Substring(head.Length)
                            : rest.Substring(rest.LastIndexOf(" to ", StringComparison.Ordinal) + 4);
                    }
                    if (reason < 0 && renamed < 2 && (m.StartsWith("ERROR: ", StringComparison.Ordinal) ||
                                                      m.StartsWith(" ERROR: ", StringComparison.Ordinal)))
                    {
                        reason = i;
                        if (m.StartsWith(NoRecord, StringComparison.Ordinal)) f.Refusal = Failed[5];
                        foreach (string head in new[] { Unsigned, Older })
                        {
                            if (!m.StartsWith(head, StringComparison.Ordinal)) continue;
                            f.Refusal = head == Older ? Failed[5] : Failed[4];
                            // "<head><new file>, <why>": the new file the run
                            // named, else up to the first ", " (a path seldom
                            // holds one; a reason may).
                            string rest = m.Substring(head.Length);
                            int split = f.NewFile.Length > 0 && rest.StartsWith(f.NewFile + ", ", StringComparison.Ordinal)
                                ? f.NewFile.Length : rest.IndexOf(", ", StringComparison.Ordinal);
                            f.Why = split >= 0 ? rest.Substring(split + 2) : "";
                        }
                    }
                    if (m.StartsWith(NotStarted, StringComparison.Ordinal) && notStarted < 0)
                    {
                        notStarted = i;
                        // The last ", " ends the path: no text of how it
                        // failed holds one.
                        f.How = m.Substring(m.LastIndexOf(", ", StringComparison.Ordinal) + 2);
                    }
                    if (m == " Update failed - attempting restart of original app.") failed = true;
                    if (m == "SUCCESS: Update complete.")
                    {
                        f.Closed = true;
                        if (decided == null && failed && notStarted >= 0)
                        {
                            decided = Failed[1];
                            at = notStarted;
                        }
                        else if (decided == null && failed)
                        {
                            decided = reason >= 0 ? f.Refusal : "rolled back";
                            at = reason >= 0 ? reason : i;
                        }
                        else if (decided == null && secondRename >= 0)
                        {
                            decided = "updated";
                            at = secondRename;
                        }
                    }
                }
                if (now != null && decided == null)
                {
                    decided = now;
                    at = i;
                }
            }
            f.Name = decided ?? "still running";
            f.Index = decided != null ? at : last;
            return f;
        }

        // ---- code pages ----------------------------------------------------

        [DllImport("advapi32.dll", CharSet = CharSet.Unicode, ExactSpelling = true)]
        static extern int RegOpenKeyExW(IntPtr key, string subKey, int options, int sam, out IntPtr result);

        [DllImport("advapi32.dll", CharSet = CharSet.Unicode, ExactSpelling = true)]
        static extern int RegQueryValueExW(IntPtr key, string name, IntPtr reserved, out int type,
                                           StringBuilder data, ref int size);

        [DllImport("advapi32.dll")]
        static extern int RegCloseKey(IntPtr key);

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, ExactSpelling = true)]
        static extern int GetLocaleInfoW(int locale, int type, StringBuilder data, int size);

        // The system's ANSI code page as the updater finds it: the registry's
        // ACP, then the system locale's default.  Not the process's code page
        // (UTF-8 under a UTF-8 manifest), nor the user's format culture.
        static int SystemCodePage()
        {
            IntPtr key;
            if (RegOpenKeyExW(new IntPtr(unchecked((int)0x80000002)),
                              @"SYSTEM\CurrentControlSet\Control\Nls\CodePage", 0, 1, out key) == 0)
            {
                var data = new StringBuilder(16);
                int type, size = 32, cp;
                int status = RegQueryValueExW(key, "ACP", IntPtr.Zero, out type, data, ref size);
                RegCloseKey(key);
                if (status == 0 && int.TryParse(data.ToString(), out cp) && cp > 0) return cp;
            }
            var digits = new StringBuilder(16);
            int fromLocale;
            // LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE
            if (GetLocaleInfoW(0x800, 0x1004, digits, 16) > 0 && int.TryParse(digits.ToString(), out fromLocale))
                return fromLocale;
            return 0;
        }

        static bool providerTried;

        // .NET 5 and later know only a few code pages until the framework's
        // CodePagesEncodingProvider is registered; .NET Framework and Mono
        // know them without.  Found by name, so that this file builds on each.
        static void RegisterCodePages()
        {
            if (providerTried) return;
            providerTried = true;
            try
            {
                Type t = Type.GetType("System.Text.CodePagesEncodingProvider, System.Text.Encoding.CodePages");
                object provider = t == null ? null : t.GetProperty("Instance").GetValue(null, null);
                var register = typeof(Encoding).GetMethod("RegisterProvider");
                if (provider != null && register != null) register.Invoke(null, new[] { provider });
            }
            catch (Exception e) when (e is System.Reflection.TargetInvocationException ||
                                      e is MemberAccessException || e is NullReferenceException) { }
        }

        static Encoding EncodingOf(int codePage)
        {
            if (codePage == 65001) return new UTF8Encoding(false);
            for (int attempt = 0; attempt < 2; attempt++)
            {
                try { return Encoding.GetEncoding(codePage); }
                catch (Exception e) when (e is NotSupportedException || e is ArgumentException)
                {
                    RegisterCodePages();
                }
            }
            return null;
        }

        // The encoding that the locale names (LC_ALL, LC_CTYPE, LANG); UTF-8
        // when it names none.
        static Encoding LocaleEncoding()
        {
            string locale = Environment.GetEnvironmentVariable("LC_ALL");
            if (string.IsNullOrEmpty(locale)) locale = Environment.GetEnvironmentVariable("LC_CTYPE");
            if (string.IsNullOrEmpty(locale)) locale = Environment.GetEnvironmentVariable("LANG");
            int dot = locale == null ? -1 : locale.IndexOf('.');
            if (dot >= 0)
            {
                string charset = locale.Substring(dot + 1).Split('@')[0];
                try { return Encoding.GetEncoding(charset); }
                catch (ArgumentException) { }
            }
            return new UTF8Encoding(false);
        }

        // What the run whose log is logPath ("updatelog.txt" beside the
        // updater) did.  codePage decodes the lines (e.g. 1252, 932, 65001);
        // 0 takes the log's own: on Windows the system's ANSI code page, on
        // Linux the locale's encoding.  Never throws for what the log holds;
        // reading also records a failed update for FailedBefore().
        public static Outcome ReadOutcome(string logPath, int codePage = 0)
        {
            var o = new Outcome { Name = "no log", Line = "", LineBytes = new byte[0], NewFile = "",
                                  Target = "", Decoded = true, KeptFolder = "", How = "",
                                  KeptVersion = "", Why = "" };
            byte[] bytes;
            try
            {
                if (!File.Exists(logPath) && !Directory.Exists(logPath)) return o;
                o.LogTime = File.GetLastWriteTimeUtc(logPath);
                bytes = ReadShared(logPath);
            }
            catch (Exception e) when (e is FileNotFoundException || e is DirectoryNotFoundException)
            {
                return o;
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException ||
                                      e is NotSupportedException || e is ArgumentException)
            {
                o.Name = "unreadable";
                return o;
            }
            string[] lines = SplitLines(bytes);
            Facts f = Classify(lines);
            Encoding enc = codePage != 0 ? EncodingOf(codePage)
                         : Windows ? EncodingOf(SystemCodePage()) : LocaleEncoding();
            o.Decoded = enc != null;
            Func<string, string> text = s => enc == null ? s : enc.GetString(Latin1.GetBytes(s));
            o.Name = f.Name;
            o.LineBytes = Latin1.GetBytes(f.Index >= 0 ? lines[f.Index] : "");
            o.Line = text(f.Index >= 0 ? lines[f.Index] : "");
            o.NewFile = Unquote(text(f.NewFile));
            o.Target = Unquote(text(f.Target));
            o.KeptFolder = Unquote(text(f.Kept));
            o.How = f.Name == Failed[1] ? text(f.How) : "";
            o.KeptVersion = f.Name == Failed[1] ? Unquote(text(f.KeptVersion)) : "";
            o.Why = Array.IndexOf(Failed, f.Name) >= 4 ? text(f.Why) : "";
            o.Forced = f.Forced;
            o.Closed = f.Closed;
            Settle(logPath, o);
            return o;
        }
    }
}
