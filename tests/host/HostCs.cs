// A host application reduced to what tests/host/drive.sh asks of every
// helper, here through host/csharp/UpdaterHost.cs (see tools/host_c.cpp).
using System;
using System.ComponentModel;
using System.Threading;
using Updater;

static class HostCs
{
    static int Main(string[] a)
    {
        try
        {
            if (a.Length == 4 && a[0] == "start-update") UpdaterHost.StartUpdate(a[1], a[2], a[3]);
            else if (a.Length == 3 && a[0] == "start-restart") UpdaterHost.StartRestart(a[1], a[2]);
            else if (a.Length == 2 && a[0] == "outcome")
            {
                Outcome o = UpdaterHost.ReadOutcome(a[1]);
                Console.Out.Write(o.Name + "\n" + o.Line + "\n");
                return 0;
            }
            else
            {
                Console.Error.WriteLine("usage: HostCs start-update U T N | start-restart U F | outcome LOG");
                return 64;
            }
        }
        catch (UpdaterRefusedException e) { Console.Error.WriteLine(e.Message); return 1; }
        catch (Win32Exception e) { Console.Error.WriteLine(e.Message); return 2; }
        Thread.Sleep(500); // shutting down, as an application does
        return 0;
    }
}
