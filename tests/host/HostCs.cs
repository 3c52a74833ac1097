// A host application reduced to what tests/host/drive.sh asks of every
// helper, here through host/csharp/UpdaterHost.cs (see tools/host_c.cpp,
// also for HOST_LINGER_MS, HOST_TWICE_MS and HOST_RECORD).
using System;
using System.ComponentModel;
using System.IO;
using System.Text;
using System.Threading;
using Updater;

static class HostCs
{
    static void Record(string line)
    {
        string path = Environment.GetEnvironmentVariable("HOST_RECORD");
        if (!string.IsNullOrEmpty(path)) File.AppendAllText(path, line + "\n");
    }

    static void RecordStart(string[] a)
    {
        string version = "-";
        string dir = Path.GetDirectoryName(System.Reflection.Assembly.GetEntryAssembly().Location);
        try { version = File.ReadAllLines(Path.Combine(dir, "version"))[0]; }
        catch (Exception e) when (e is IOException || e is IndexOutOfRangeException) { }
        Record("start|" + version + (a.Length > 0 ? "|" + string.Join("|", a) : ""));
    }

    // The start call, made twice HOST_TWICE_MS apart when that is set; the
    // first call's error counts, each result is recorded.
    static void StartCall(Action start)
    {
        Func<Exception> one = () =>
        {
            try { start(); }
            catch (UpdaterRefusedException e) { Record("call|1"); return e; }
            catch (UpdaterNotStartedException e) { Record("call|" + (e.Reason == "busy" ? 4 : 3)); return e; }
            catch (Win32Exception e) { Record("call|2"); return e; }
            Record("call|0");
            return null;
        };
        Exception first = one();
        string twice = Environment.GetEnvironmentVariable("HOST_TWICE_MS");
        if (!string.IsNullOrEmpty(twice))
        {
            Thread.Sleep(int.Parse(twice));
            one();
        }
        if (first != null) throw first;
    }

    static int Main(string[] a)
    {
        RecordStart(a);
        // Started again by the updater: only that start is recorded (see
        // tools/host_c.cpp).
        if (!string.IsNullOrEmpty(Environment.GetEnvironmentVariable("HOST_RESTARTED"))) return 0;
        Environment.SetEnvironmentVariable("HOST_RESTARTED", "1");
        try
        {
            // The publisher's key, when the test gives one.
            string key = Environment.GetEnvironmentVariable("HOST_PUBLIC_KEY");
            if (string.IsNullOrEmpty(key)) key = null;
            if ((a.Length == 4 || a.Length == 5) && a[0] == "start-update")
                StartCall(() => UpdaterHost.StartUpdate(a[1], a[2], a[3], a.Length == 5 ? a[4] : null, publicKey: key));
            else if (a.Length == 6 && a[0] == "start-update-probation")
                StartCall(() => UpdaterHost.StartUpdate(a[1], a[2], a[3], a[4], int.Parse(a[5]), key));
            else if (a.Length == 2 && a[0] == "confirm")
            {
                UpdaterHost.ConfirmUpdate(a[1]);
                return 0;
            }
            else if (a.Length == 3 && a[0] == "start-restart") UpdaterHost.StartRestart(a[1], a[2]);
            else if ((a.Length == 4 || a.Length == 5) && a[0] == "start-folder-update")
                StartCall(() => UpdaterHost.StartFolderUpdate(a[1], a[2], a[3], a.Length == 5 ? a[4] : null,
                                                              publicKey: key));
            else if ((a.Length == 2 || a.Length == 3) && a[0] == "outcome")
            {
                Write(Fields(UpdaterHost.ReadOutcome(a[1], a.Length == 3 ? int.Parse(a[2]) : 0)));
                return 0;
            }
            else if (a.Length == 3 && a[0] == "outcome-all")
            {
                OutcomeAll(a[1], a[2]);
                return 0;
            }
            else if ((a.Length == 3 || a.Length == 4) && a[0] == "failed-before")
            {
                Write(UpdaterHost.FailedBefore(a[1], a[2], a.Length == 4 ? a[3] : null) ? "yes" : "no");
                return 0;
            }
            else
            {
                Console.Error.WriteLine("usage: HostCs start-update U T N [V] | start-restart U F | outcome LOG [CP] | failed-before U N [V] | start-folder-update U APP NEW [V] | outcome-all DIR OUT");
                return 64;
            }
        }
        catch (UpdaterRefusedException e) { Console.Error.WriteLine(e.Message); return 1; }
        catch (UpdaterNotStartedException e) { Console.Error.WriteLine(e.Message); return 3; }
        catch (Win32Exception e) { Console.Error.WriteLine(e.Message); return 2; }
        // Shutting down, as an application does.  With HOST_WAIT_FOR_LOG set
        // to a log's path: until that log holds two lines (the updater has
        // looked for its parent), 30 s at most, so that the updater finds
        // this process alive however slow the machine is.
        string log = Environment.GetEnvironmentVariable("HOST_WAIT_FOR_LOG");
        if (!string.IsNullOrEmpty(log))
        {
            for (int waited = 0; waited < 30000 && LinesIn(log) < 2; waited += 100) Thread.Sleep(100);
            return 0;
        }
        string linger = Environment.GetEnvironmentVariable("HOST_LINGER_MS");
        Thread.Sleep(string.IsNullOrEmpty(linger) ? 500 : int.Parse(linger));
        return 0;
    }

    // The outcome's fields, as drive.sh compares them.
    static string[] Fields(Outcome o)
    {
        string time = o.LogTime.HasValue
            ? ((long)(o.LogTime.Value - new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc)).TotalSeconds).ToString()
            : "none";
        return new[] { o.Name, o.Line, Shown(o.NewFile), Shown(o.Target), o.Forced ? "yes" : "no",
                       o.Closed ? "yes" : "no", time, Shown(o.KeptFolder), Shown(o.KeptVersion), o.Why };
    }

    // Every sample of DIR/index (tests/host/host_samples.cpp) read in this
    // one process, each in the code page its row names: a row of fields
    // apart by the byte 1F each, as host_node.js writes them.
    static void OutcomeAll(string dir, string outPath)
    {
        var rows = new StringBuilder();
        foreach (string row in File.ReadAllText(Path.Combine(dir, "index"), new UTF8Encoding(false)).Split('\n'))
        {
            if (row.Length == 0) continue;
            string[] f = row.Split('\x1f');
            Outcome o = UpdaterHost.ReadOutcome(Path.Combine(dir, f[0]), f[2] == "0" ? 0 : int.Parse(f[2]));
            rows.Append(f[0]).Append('\x1f').Append(string.Join("\x1f", Fields(o))).Append('\n');
        }
        File.WriteAllBytes(outPath, new UTF8Encoding(false).GetBytes(rows.ToString()));
    }

    static int LinesIn(string path)
    {
        try
        {
            int lines = 0;
            foreach (byte b in File.ReadAllBytes(path)) if (b == (byte)'\n') lines++;
            return lines;
        }
        catch (IOException) { return 0; }
        catch (UnauthorizedAccessException) { return 0; }
    }

    // A path on one line: backslash, LF and CR as two characters each.
    static string Shown(string path)
    {
        return path.Replace("\\", "\\\\").Replace("\n", "\\n").Replace("\r", "\\r");
    }

    // UTF-8, whatever the console's encoding.
    static void Write(params string[] lines)
    {
        byte[] bytes = new UTF8Encoding(false).GetBytes(string.Join("\n", lines) + "\n");
        using (Stream stdout = Console.OpenStandardOutput()) stdout.Write(bytes, 0, bytes.Length);
    }
}
