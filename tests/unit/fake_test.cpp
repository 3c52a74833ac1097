// The fake world keeps the Win32 contracts that the other tests lean on; a
// fake that drifts from them would let faults through.
#include <cstring>
#include <new>

#include "world.h"

namespace fake_test {

using namespace os;

class Fake : public unit::World {};

// Swapping a with b is refused without MOVEFILE_REPLACE_EXISTING, and the refusal leaves both
// files as they were. The same move with the flag succeeds, drops the source name and gives b the
// bytes of a.
TEST_F(Fake, MovesFollowWin32Rules) {
  fake::AddFile("C:\\d\\a", "A");
  fake::AddFile("C:\\d\\b", "B");
  EXPECT_FALSE(MoveFileExA("C:\\d\\a", "C:\\d\\b", 0));  // never replaces
  EXPECT_EQ(fake::Content("C:\\d\\a"), "A");
  EXPECT_EQ(fake::Content("C:\\d\\b"), "B");
  EXPECT_TRUE(MoveFileExA("C:\\d\\a", "C:\\d\\b", MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(fake::Exists("C:\\d\\a"));
  EXPECT_EQ(fake::Content("C:\\d\\b"), "A");
  EXPECT_FALSE(MoveFileExA("C:\\d\\missing", "C:\\d\\c", 0));

  // Read-only: moves work, deletion does not.
  fake::AddFile("C:\\d\\ro", "R").readOnly = true;
  EXPECT_FALSE(DeleteFileA("C:\\d\\ro"));
  EXPECT_TRUE(MoveFileExA("C:\\d\\ro", "C:\\d\\ro2", 0));
  // A read-only file can be moved away, but it cannot be replaced as a target, even with
  // MOVEFILE_REPLACE_EXISTING.
  EXPECT_FALSE(MoveFileExA("C:\\d\\b", "C:\\d\\ro2", MOVEFILE_REPLACE_EXISTING));

  // Held by another process: neither moves nor deletion.
  fake::AddFile("C:\\d\\held").HeldBy(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  // A move or a delete opens the file for deletion. A holder that shares reading and writing but
  // not deletion therefore blocks both.
  EXPECT_FALSE(MoveFileExA("C:\\d\\held", "C:\\d\\x", MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(DeleteFileA("C:\\d\\held"));

  // With a null target and MOVEFILE_DELAY_UNTIL_REBOOT, the call succeeds despite the holder. It
  // only queues the path for deletion, so the file stays in place.
  EXPECT_TRUE(MoveFileExA("C:\\d\\held", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(fake::PendingDeletions(), std::vector<std::string>{"C:\\d\\held"});
  EXPECT_TRUE(fake::Exists("C:\\d\\held"));
  EXPECT_TRUE(DeleteFileA("C:\\d\\b"));
  // The first delete removed b, so a second delete of the same name fails.
  EXPECT_FALSE(DeleteFileA("C:\\d\\b"));
}

TEST_F(Fake, CreateFileHonoursDispositionsAndSharing) {
  EXPECT_EQ(CreateFileA("C:\\f", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            OS_INVALID_HANDLE_VALUE);
  fake::AddFile("C:\\f", "old");
  HANDLE a = CreateFileA("C:\\f", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(a, OS_INVALID_HANDLE_VALUE);
  // The pointer moves to the end of "old", so the new position is 3 and the write that follows
  // appends to it.
  EXPECT_EQ(SetFilePointer(a, 0, nullptr, FILE_END), 3u);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(a, "+new", 4, &written, nullptr));
  EXPECT_EQ(written, 4u);
  // A second writer is refused while a shares only reading; a reader is not.
  EXPECT_EQ(CreateFileA("C:\\f", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            OS_INVALID_HANDLE_VALUE);
  HANDLE r = CreateFileA("C:\\f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(r, OS_INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA("C:\\f"));  // open handles share no deletion
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(r));
  // Each handle closes once: a second CloseHandle on a fails.
  EXPECT_FALSE(CloseHandle(a));
  // The append went through a, which is now closed: "old" plus "+new".
  EXPECT_EQ(fake::Content("C:\\f"), "old+new");

  // CREATE_ALWAYS on an existing file truncates it at the moment it opens, before any write.
  HANDLE t = CreateFileA("C:\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(t, OS_INVALID_HANDLE_VALUE);
  EXPECT_EQ(fake::Content("C:\\f"), "");
  CloseHandle(t);

  fake::AddDirectory("C:\\dir\\");
  // A directory cannot be opened as a file with CREATE_ALWAYS.
  EXPECT_EQ(CreateFileA("C:\\dir", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            OS_INVALID_HANDLE_VALUE);
  fake::AddFile("C:\\ro").readOnly = true;
  // A read-only file refuses an open that asks for write access.
  EXPECT_EQ(CreateFileA("C:\\ro", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            OS_INVALID_HANDLE_VALUE);
  // Handles a, r and t were closed, and the failed opens made none, so no handle is left.
  EXPECT_EQ(fake::OpenHandleCount(), 0);
}

TEST_F(Fake, TempNamesAreFreshAndCreated) {
  char name[260];
  // Number 1 is taken, so the fake moves on to 2. The name is "000" + "0002" + ".tmp", the call
  // returns the number it used, and the file is created empty.
  fake::AddFile("C:\\d\\0000001.tmp");
  EXPECT_EQ(GetTempFileNameA("C:\\d\\", "000", 0, name), 2u);
  EXPECT_STREQ(name, "C:\\d\\0000002.tmp");
  EXPECT_EQ(fake::Content(name), "");
  // 0xABC is written as four hex digits, "0ABC". With an empty path the name has no folder: "000"
  // + "0ABC" + ".tmp".
  fake::SetNextTempNumber(0xABC);
  EXPECT_NE(GetTempFileNameA("", "0001234", 0, name), 0u);
  EXPECT_STREQ(name, "0000ABC.tmp") << "prefix cut to three characters, four upper-case hex digits";
  // Index 1 is the second GetTempFileNameA call. String arguments are logged in quotes and numbers
  // as plain digits.
  EXPECT_EQ(fake::CallsTo("GetTempFileNameA")[1].args,
            (std::vector<std::string>{"\"\"", "\"0001234\"", "0"}));
}

TEST_F(Fake, DosDatesCoverOnly1980To2107) {
  struct Case {
    FILETIME time;
    bool ok;
  } cases[] = {
      {fake::FileTime(1979, 12, 31, 23, 59, 59), false},
      {fake::FileTime(1980, 1, 1), true},
      {fake::FileTime(2107, 12, 31, 23, 59, 59), true},
      {fake::FileTime(2108, 1, 1), false},
      {fake::FileTime(1601, 1, 1), false},
  };
  // A DOS date keeps the year as an offset from 1980 in seven bits. Only 1980 to 2107 fit, and
  // 1601, where FILETIME starts, falls outside.
  for (const Case &c : cases) {
    WORD date = 0, time = 0;
    EXPECT_EQ(FileTimeToDosDateTime(&c.time, &date, &time) != 0, c.ok);
  }
  FILETIME t = fake::FileTime(2026, 1, 15, 13, 45, 31);
  WORD date = 0, time = 0;
  ASSERT_TRUE(FileTimeToDosDateTime(&t, &date, &time));
  // Year offset 46 goes in bits 9 to 15, month 1 in bits 5 to 8 and day 15 in bits 0 to 4.
  EXPECT_EQ(date, ((2026 - 1980) << 9) | (1 << 5) | 15);
  // DOS time keeps seconds halved: 31 s becomes 15, and the odd second is lost.
  EXPECT_EQ(time, (13 << 11) | (45 << 5) | 15);

  // With a bias of -90 the fake puts local time 90 minutes behind UTC, so 13:45:31 becomes
  // 12:15:31.
  fake::SetLocalTimeBias(-90);
  FILETIME local = {};
  ASSERT_TRUE(FileTimeToLocalFileTime(&t, &local));
  EXPECT_EQ(fake::Ticks(local), fake::Ticks(fake::FileTime(2026, 1, 15, 12, 15, 31)));
}

TEST_F(Fake, ModuleFileNameTruncatesAsWin32) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  fake::SetModulePath("C:\\a.exe");  // 8 characters
  // When the 8-character path does not fit with its NUL, the fake writes 7 characters plus a NUL
  // and returns the buffer size, 8.
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 8), 8u);
  EXPECT_STREQ(buffer, "C:\\a.ex");
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 7), 7u);
  EXPECT_STREQ(buffer, "C:\\a.e");
  char room[9];
  // With room for the NUL, the whole path is copied and the result is its length, not counting the
  // NUL.
  EXPECT_EQ(GetModuleFileNameA(nullptr, room, 9), 8u);
  EXPECT_STREQ(room, "C:\\a.exe");
}

TEST_F(Fake, InjectedFailureChangesNothing) {
  fake::AddFile("C:\\a", "A");
  // Only the second MoveFileExA call fails. The first and third run normally, and the failed one
  // leaves b where it was.
  fake::FailCall("MoveFileExA", 2);
  EXPECT_TRUE(MoveFileExA("C:\\a", "C:\\b", 0));
  EXPECT_FALSE(MoveFileExA("C:\\b", "C:\\c", 0));
  EXPECT_TRUE(fake::Exists("C:\\b"));
  EXPECT_TRUE(MoveFileExA("C:\\b", "C:\\c", 0));
  EXPECT_TRUE(fake::CallsTo("MoveFileExA")[1].injected);

  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, fake::Own().pid);
  fake::FailCall("CloseHandle");
  // The injected failure leaves the handle open, so it is still counted.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(fake::OpenHandleCount(), 1);

  // GetTickCount has no failure result, so FailCall refuses it. MoveFileW is refused too, here and
  // by ThrowFrom below.
  EXPECT_THROW(fake::FailCall("GetTickCount"), std::invalid_argument);
  EXPECT_THROW(fake::FailCall("MoveFileW"), std::invalid_argument);
}

TEST_F(Fake, ProcessesWaitEndAndAccount) {
  fake::Process &p = fake::AddProcess(50, 1, "C:\\p.exe");
  // The process ends on its third completed wait.
  p.endsAfterWaits = 3;
  // OpenProcess reports failure with a null handle, not OS_INVALID_HANDLE_VALUE.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  HANDLE noSync = OpenProcess(PROCESS_TERMINATE, FALSE, 50);
  // A wait needs SYNCHRONIZE on the handle. This one only has PROCESS_TERMINATE, so the wait fails
  // and does not count toward the three.
  EXPECT_EQ(WaitForSingleObject(noSync, 200), WAIT_FAILED);
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, 50);
  long long start = fake::Now();
  EXPECT_EQ(WaitForSingleObject(h, 200), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, 200), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, 200), WAIT_OBJECT_0);
  EXPECT_EQ(fake::Now() - start, 500);
  // A new open of an ended process fails. Handles opened before it ended stay valid and counted,
  // as the next checks show.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 50), nullptr);  // gone
  // A null handle is not closable and does not change the count.
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(fake::OpenHandleCount(), 2);
  CloseHandle(h);
  CloseHandle(noSync);
  EXPECT_EQ(fake::OpenHandleCount(), 0);

  fake::Process &stuck = fake::AddProcess(60, 1);
  // TerminateProcess reports success, but the process keeps running, so waits time out.
  stuck.survivesTerminate = true;
  HANDLE s = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, 60);
  EXPECT_TRUE(TerminateProcess(s, 0));
  EXPECT_EQ(WaitForSingleObject(s, 200), WAIT_TIMEOUT);
  // An INFINITE wait on a process that never ends throws fake::Hang rather than blocking the test.
  EXPECT_THROW(WaitForSingleObject(s, INFINITE), fake::Hang);
  CloseHandle(s);
}

TEST_F(Fake, SnapshotListsLiveProcessesInOrder) {
  fake::AddParent(300, "C:\\host.exe");
  // 301 is marked dead, so the snapshot skips it even though the order lists it.
  fake::AddProcess(301, 300).alive = false;
  fake::SetSnapshotOrder({300, 301, 4242});
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 e = {};
  EXPECT_FALSE(Process32First(snap, &e)) << "dwSize must be set";
  e.dwSize = sizeof e;
  ASSERT_TRUE(Process32First(snap, &e));
  EXPECT_EQ(e.th32ProcessID, 300u);
  // szExeFile holds only the file name, without its folder.
  EXPECT_STREQ(e.szExeFile, "host.exe");
  ASSERT_TRUE(Process32Next(snap, &e));
  // 4242 is not added in this test, yet the snapshot reports it, with parent 300.
  EXPECT_EQ(e.th32ProcessID, 4242u);
  EXPECT_EQ(e.th32ParentProcessID, 300u);
  EXPECT_FALSE(Process32Next(snap, &e));
  CloseHandle(snap);
  fake::SetSnapshotMode(fake::SnapshotMode::Unavailable);
  EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), nullptr);
}

TEST_F(Fake, ChildOutputReachesThePipe) {
  // bInheritHandle is TRUE so the child can inherit the pipe's write end.
  SECURITY_ATTRIBUTES sa = {12, nullptr, TRUE};
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  char buffer[4096];
  DWORD got = 0;
  // CreateProcessA may write into its command line, so it must be a writable array, not a literal.
  char cmd[] = "cmd /C \"x\"";

  // More than one read's worth, then the child ends: the read gets the first
  // 4096 bytes, later reads the rest, then the pipe is broken.
  fake::QueueChild(fake::Child::WritesAndEnds(std::string(5000, 'a') + "b"));
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  si.hStdOutput = si.hStdError = wr;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  // The parent must drop its own write end. Otherwise the pipe keeps a writer after the child ends
  // and the final read never fails.
  CloseHandle(wr);
  ASSERT_TRUE(ReadFile(rd, buffer, sizeof buffer, &got, nullptr));
  // A read returns at most the buffer's 4096 bytes.
  EXPECT_EQ(got, 4096u);
  ASSERT_TRUE(ReadFile(rd, buffer, sizeof buffer, &got, nullptr));
  // 5001 bytes less the first 4096 leaves 905: 904 'a' and the 'b'.
  EXPECT_EQ(std::string(buffer, got), std::string(904, 'a') + "b");
  // Every byte has been read and no write end remains, so the read fails.
  EXPECT_FALSE(ReadFile(rd, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
  for (HANDLE h : {rd, pi.hThread, pi.hProcess}) CloseHandle(h);

  // A silent child keeps its inherited write end: a peek says "nothing yet",
  // a read would block for ever.
  fake::QueueChild(fake::Child::Silent());
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  si.hStdOutput = si.hStdError = wr;
  ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(wr);
  DWORD avail = 99;
  EXPECT_TRUE(PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u);
  EXPECT_THROW(ReadFile(rd, buffer, sizeof buffer, &got, nullptr), fake::Hang);
  // The silent child never ends, so its thread handle times out as well.
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 5000), WAIT_TIMEOUT);
  for (HANDLE h : {rd, pi.hThread, pi.hProcess}) CloseHandle(h);

  // A child that cannot start leaves the process information alone; once the
  // only write end is closed the read returns at once with nothing.
  fake::QueueChild(fake::Child::FailsToStart());
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  PROCESS_INFORMATION none = {};
  // The failed start leaves none untouched, so there is no process handle to close.
  EXPECT_FALSE(CreateProcessA(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &none));
  EXPECT_EQ(none.hProcess, nullptr);
  CloseHandle(wr);
  // The failed child never took a copy of the write end. Closing the parent's copy therefore
  // breaks the pipe at once.
  EXPECT_FALSE(ReadFile(rd, buffer, sizeof buffer, &got, nullptr));
  CloseHandle(rd);
  EXPECT_EQ(fake::OpenHandleCount(), 0);
  // The log holds all three queued children, including the one that failed to start, each with the
  // command line it was given.
  EXPECT_EQ(fake::StartedChildren().size(), 3u);
  EXPECT_EQ(fake::StartedChildren()[0].commandLine, "cmd /C \"x\"");
}

TEST_F(Fake, ProcessItselfAndLocale) {
  fake::SetCodePage(932);
  const char text[] = "\x81\"a\x81";
  // In code page 932, 0x81 is a lead byte, so CharNextA steps over it and the '"' after it as one
  // character.
  EXPECT_EQ(CharNextA(text), text + 2);
  EXPECT_EQ(CharNextA(text + 3), text + 4) << "a lead byte before the NUL stands alone";
  EXPECT_EQ(CharNextA(text + 4), text + 4);
  fake::SetCodePage(1252);
  // Code page 1252 has no lead bytes, so every character is one byte.
  EXPECT_EQ(CharNextA(text), text + 1);

  char value[8];
  // With no buffer, or one too small, the call returns the size needed, 28, NUL included. The name
  // is matched whatever its case.
  EXPECT_EQ(GetEnvironmentVariableA("COMSPEC", nullptr, 0), 28u);
  EXPECT_EQ(GetEnvironmentVariableA("ComSpec", value, sizeof value), 28u);
  fake::UnsetEnv("comspec");
  // Unsetting "comspec" in lower case removes ComSpec, so the lookup now finds nothing and returns
  // 0.
  EXPECT_EQ(GetEnvironmentVariableA("ComSpec", value, sizeof value), 0u);

  char item[4];
  // The count includes the NUL: "AM" gives 3.
  EXPECT_EQ(GetLocaleInfoA(0x409, LOCALE_S1159, item, sizeof item), 3);
  EXPECT_STREQ(item, "AM");
  EXPECT_EQ(GetLocaleInfoA(0x409, LOCALE_SSHORTDATE, item, sizeof item), 0) << "too small";
  fake::SetLocaleItemUnreadable(LOCALE_S1159);
  // Marking the item unreadable makes a lookup that fit before return 0.
  EXPECT_EQ(GetLocaleInfoA(0x409, LOCALE_S1159, item, sizeof item), 0);

  // Each GetLocalTime call takes the next queued reading. wDayOfWeek is derived from the date,
  // with Sunday as 0.
  fake::SetLocalTimes({fake::LocalTime(2026, 2, 1, 0, 0, 1), fake::LocalTime(2026, 2, 2, 0, 0, 2)});
  SYSTEMTIME t[3];
  for (SYSTEMTIME &each : t) GetLocalTime(&each);
  EXPECT_EQ(t[0].wDay, 1);
  EXPECT_EQ(t[0].wDayOfWeek, 0) << "1 February 2026 is a Sunday";
  EXPECT_EQ(t[1].wDay, 2);
  EXPECT_EQ(t[2].wDay, 2) << "the last reading repeats";

  // ExitProcess throws fake::ProcessExit instead of ending the test, and the log keeps its code as
  // "3".
  EXPECT_THROW(ExitProcess(3), fake::ProcessExit);
  EXPECT_EQ(fake::CallsTo("ExitProcess")[0].args[0], "3");
}

TEST_F(Fake, AfterHookRunsBetweenCalls) {
  fake::AddFile("C:\\a");
  // The hook is due after the first DeleteFileA, but it runs only when the next fake call begins.
  fake::After("DeleteFileA", 1, [] { fake::AddFile("C:\\a"); });
  EXPECT_TRUE(DeleteFileA("C:\\a"));
  EXPECT_FALSE(fake::Exists("C:\\a"));  // not yet: no call since
  // This call runs the hook first, which puts the file back, so the delete succeeds. The next one
  // finds nothing.
  EXPECT_TRUE(DeleteFileA("C:\\a"));
  EXPECT_FALSE(DeleteFileA("C:\\a"));
}

TEST_F(Fake, ThrowFromThrowsOnceAtTheNthCallBeforeItActs) {
  fake::AddFile("C:\\a", "A");
  fake::ThrowFrom("MoveFileExA", 2);
  EXPECT_TRUE(MoveFileExA("C:\\a", "C:\\b", 0));
  // The throw comes before the move acts, so b stays. The log records the throw as the call's
  // result.
  EXPECT_THROW(MoveFileExA("C:\\b", "C:\\c", 0), std::bad_alloc);
  EXPECT_TRUE(fake::Exists("C:\\b"));
  EXPECT_EQ(fake::CallsTo("MoveFileExA")[1].result, "threw std::bad_alloc");
  // The throw happens once: the third call moves b to c with its bytes intact.
  EXPECT_TRUE(MoveFileExA("C:\\b", "C:\\c", 0));
  EXPECT_EQ(fake::Content("C:\\c"), "A");
  fake::ThrowFrom("GetTickCount", 1);  // calls that cannot fail can still throw
  EXPECT_THROW(GetTickCount(), std::bad_alloc);
  EXPECT_THROW(fake::ThrowFrom("MoveFileW", 1), std::invalid_argument);
  // Call counts start at 1, so 0 is refused.
  EXPECT_THROW(fake::ThrowFrom("MoveFileExA", 0), std::invalid_argument);
}

TEST_F(Fake, AReusedIdNamesTheNewHolderButOldHandlesKeepTheOldProcess) {
  fake::AddProcess(50, 1, "C:\\old.exe");
  HANDLE old = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, 50);
  // The id now names the new process, whose creation time is later than the test process's own.
  fake::Process &next = fake::ReuseId(50, "C:\\new.exe");
  EXPECT_EQ(fake::FindProcess(50), &next);
  EXPECT_GT(fake::Ticks(next.creation), fake::Ticks(fake::Own().creation));
  // The old handle still refers to the old process, which has ended. The wait returns at once and
  // counts nothing against the new process.
  EXPECT_EQ(WaitForSingleObject(old, 200), WAIT_OBJECT_0) << "the old process has ended";
  EXPECT_EQ(next.waits, 0);
  HANDLE fresh = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, 50);
  char path[260] = {};
  // A handle opened after the reuse reports the new process's path and creation time.
  ASSERT_GT(GetModuleFileNameExA(fresh, nullptr, path, sizeof path), 0u);
  EXPECT_STREQ(path, "C:\\new.exe");
  FILETIME created = {}, exit = {}, kernel = {}, user = {};
  ASSERT_TRUE(GetProcessTimes(fresh, &created, &exit, &kernel, &user));
  EXPECT_EQ(fake::Ticks(created), fake::Ticks(next.creation));
  CloseHandle(old);
  CloseHandle(fresh);
}

}  // namespace fake_test
