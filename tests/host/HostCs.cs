// A host application reduced to what tests/host/drive.sh asks of every
// helper, here through host/csharp/UpdaterHost.cs (see tools/host_c.cpp).
using System;
using System.ComponentModel;
using System.IO;
using System.Text;
using System.Threading;
using Updater;

static class HostCs
{
    static int Main(string[] a)
    {
        try
        {
            if ((a.Length == 4 || a.Length == 5) && a[0] == "start-update")
                UpdaterHost.StartUpdate(a[1], a[2], a[3], a.Length == 5 ? a[4] : null);
            else if (a.Length == 3 && a[0] == "start-restart") UpdaterHost.StartRestart(a[1], a[2]);
            else if ((a.Length == 4 || a.Length == 5) && a[0] == "start-folder-update")
                UpdaterHost.StartFolderUpdate(a[1], a[2], a[3], a.Length == 5 ? a[4] : null);
            else if ((a.Length == 2 || a.Length == 3) && a[0] == "outcome")
            {
                Outcome o = UpdaterHost.ReadOutcome(a[1], a.Length == 3 ? int.Parse(a[2]) : 0);
                string time = o.LogTime.HasValue
                    ? ((long)(o.LogTime.Value - new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc)).TotalSeconds).ToString()
                    : "none";
                Write(o.Name, o.Line, Shown(o.NewFile), Shown(o.Target), o.Forced ? "yes" : "no",
                      o.Closed ? "yes" : "no", time, Shown(o.KeptFolder));
                return 0;
            }
            else if ((a.Length == 3 || a.Length == 4) && a[0] == "failed-before")
            {
                Write(UpdaterHost.FailedBefore(a[1], a[2], a.Length == 4 ? a[3] : null) ? "yes" : "no");
                return 0;
            }
            else
            {
                Console.Error.WriteLine("usage: HostCs start-update U T N [V] | start-restart U F | outcome LOG [CP] | failed-before U N [V] | start-folder-update U APP NEW [V]");
                return 64;
            }
        }
        catch (UpdaterRefusedException e) { Console.Error.WriteLine(e.Message); return 1; }
        catch (UpdaterNotStartedException e) { Console.Error.WriteLine(e.Message); return 3; }
        catch (Win32Exception e) { Console.Error.WriteLine(e.Message); return 2; }
        Thread.Sleep(500); // shutting down, as an application does
        return 0;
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
