// What the updater's logic relies on from each operation of the platform
// seam, one promise each, with the Windows answer beside it.  A PROMISE runs
// against the fake, the Linux backend and the Win32 backend under Wine.
// Where Linux differs in kind the logic has a pair of files and asks other
// things of each side: a WINDOWS_PROMISE holds what its Windows way relies
// on (the fake and Wine), a LINUX_PROMISE what the Linux way relies on,
// the logic's Linux files among it (Linux).
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run_lock.h"
#include "check.h"
#include "common/paths.h"
#include "common/text.h"
#include "files/identity.h"
#include "files/journal.h"
#include "files/owners.h"
#include "files/presence.h"
#include "log/date_time.h"
#include "log/log.h"
#include "log/log_file.h"
#include "platform/civil_date.h"
#include "platform/platform.h"
#include "process/lingering.h"
#include "process/parent_proof.h"
#include "process/program_start.h"
#include "world.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif
#ifdef CONTRACT_LINUX_BACKEND
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/handle_linux.h"
#include "process/program_tree.h"
#endif

using namespace contract;

namespace {

std::string dir;  // the promise's scratch folder, with its separator

std::string At(const std::string &name) { return dir + name; }

os::HANDLE Open(const std::string &path, os::DWORD access, os::DWORD share,
                os::DWORD disposition = os::OPEN_EXISTING,
                os::DWORD flags = os::FILE_ATTRIBUTE_NORMAL, os::HANDLE model = nullptr) {
  return os::CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, model);
}
bool Valid(os::HANDLE h) { return h != OS_INVALID_HANDLE_VALUE && h != nullptr; }

// A list as one text, each item in brackets, for a message.
std::string Joined(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items) text += "[" + item + "]";
  return text;
}

const os::DWORD kShareAll = os::FILE_SHARE_READ | os::FILE_SHARE_WRITE | os::FILE_SHARE_DELETE;
const os::DWORD kRW = os::GENERIC_READ | os::GENERIC_WRITE;

bool Move(const std::string &from, const std::string &to, os::DWORD flags) {
  return os::MoveFileExA(from.c_str(), to.c_str(), flags) != 0;
}
bool Delete(const std::string &path) { return os::DeleteFileA(path.c_str()) != 0; }

// A path of MAX_PATH characters or more inside the scratch folder.
std::string LongPath() { return At(std::string(260, 'x')); }

struct Identity {
  os::DWORD volume = 0, high = 0, low = 0;
  bool operator==(const Identity &o) const {
    return volume == o.volume && high == o.high && low == o.low;
  }
};
bool IdentityOf(const std::string &path, Identity *id) {
  os::HANDLE h = Open(path, 0, kShareAll, os::OPEN_EXISTING, os::FILE_FLAG_BACKUP_SEMANTICS);
  if (!Valid(h)) return false;
  os::BY_HANDLE_FILE_INFORMATION info = {};
  bool ok = os::GetFileInformationByHandle(h, &info) != 0;
  os::CloseHandle(h);
  id->volume = info.dwVolumeSerialNumber;
  id->high = info.nFileIndexHigh;
  id->low = info.nFileIndexLow;
  return ok;
}

// Every promise starts from an empty scratch folder.
struct Start {
  Start() { dir = Scratch(); }
};
#define SCRATCH Start start_

std::ostream &operator<<(std::ostream &out, const Identity &id) {
  return out << id.volume << ":" << id.high << ":" << id.low;
}

}  // namespace

// ---- CreateFileA ------------------------------------------------------------

// Windows: INVALID_HANDLE_VALUE (ERROR_FILE_NOT_FOUND).
PROMISE(OpenExistingOfMissingFileFails) {
  SCRATCH;
  CHECK(!Valid(Open(At("missing"), os::GENERIC_READ, os::FILE_SHARE_READ)));
  CHECK(!Present(At("missing")));
}

// Windows: a new empty file; the handle writes.
PROMISE(CreateNewMakesAnEmptyFile) {
  SCRATCH;
  os::HANDLE h = Open(At("new"), os::GENERIC_WRITE, 0, os::CREATE_NEW);
  REQUIRE(Valid(h));
  os::DWORD put = 0;
  CHECK(os::WriteFile(h, "abc", 3, &put, nullptr) != 0);
  CHECK_EQ(put, 3u);
  CHECK(os::CloseHandle(h) != 0);
  CHECK_EQ(Read(At("new")), std::string("abc"));
}

// Windows: ERROR_FILE_EXISTS; the file is left as it was.
PROMISE(CreateNewRefusesAnExistingFile) {
  SCRATCH;
  PutFile(At("taken"), "old");
  CHECK(!Valid(Open(At("taken"), os::GENERIC_WRITE, 0, os::CREATE_NEW)));
  CHECK_EQ(Read(At("taken")), std::string("old"));
}

// Windows: fails (ERROR_ALREADY_EXISTS or access denied) on a folder.
PROMISE(CreateNewRefusesAFolder) {
  SCRATCH;
  PutFolder(At("folder"));
  CHECK(!Valid(Open(At("folder"), os::GENERIC_WRITE, 0, os::CREATE_NEW)));
}

// Windows: CREATE_ALWAYS empties an existing file.
PROMISE(CreateAlwaysEmptiesTheFile) {
  SCRATCH;
  PutFile(At("log"), "old lines");
  os::HANDLE h = Open(At("log"), os::GENERIC_WRITE, os::FILE_SHARE_READ, os::CREATE_ALWAYS);
  REQUIRE(Valid(h));
  os::CloseHandle(h);
  CHECK_EQ(Read(At("log")), std::string());
}

// Windows: a folder opens without FILE_FLAG_BACKUP_SEMANTICS never; with
// it and OPEN_EXISTING, it does (for flushing and identity).
PROMISE(FolderOpensOnlyWithBackupSemantics) {
  SCRATCH;
  PutFolder(At("folder"));
  CHECK(!Valid(Open(At("folder"), os::GENERIC_READ, kShareAll)));
  os::HANDLE h = Open(At("folder"), 0, kShareAll, os::OPEN_EXISTING, os::FILE_FLAG_BACKUP_SEMANTICS);
  CHECK(Valid(h));
  if (Valid(h)) os::CloseHandle(h);
}

// Windows: ERROR_ACCESS_DENIED for writing a read-only file.
PROMISE(ReadOnlyFileDoesNotOpenForWriting) {
  SCRATCH;
  PutFile(At("ro"), "kept");
  MakeUnwritable(At("ro"));
  CHECK(!Valid(Open(At("ro"), kRW, os::FILE_SHARE_READ)));
  CHECK_EQ(Read(At("ro")), std::string("kept"));
}

// Windows: the 8-bit calls refuse a path of MAX_PATH characters or more.
PROMISE(LongPathDoesNotOpen) {
  SCRATCH;
  CHECK(!Valid(Open(LongPath(), os::GENERIC_WRITE, 0, os::CREATE_NEW)));
  CHECK(!Present(LongPath()));
}

// Windows: CREATE_NEW fails (ERROR_FILE_EXISTS) where a link stands, even
// one to nothing, and never creates the file it points to.
PROMISE(CreateNewRefusesALink) {
  SCRATCH;
  PutFile(At("target"), "kept");
  if (!PutLink(At("to file"), At("target")) || !PutLink(At("to nothing"), At("absent")))
    SKIP("this world makes no links (the fake has none; Wine lets a Windows program make none)");
  CHECK(!Valid(Open(At("to file"), os::GENERIC_WRITE, 0, os::CREATE_NEW)));
  CHECK(!Valid(Open(At("to nothing"), os::GENERIC_WRITE, 0, os::CREATE_NEW)));
  CHECK_EQ(Read(At("target")), std::string("kept"));
  CHECK(!Present(At("absent")));
}

// Windows: a template handle open for reading gives a file the call
// creates the template's attributes; a normal template, a normal file that
// the handle writes.
PROMISE(TemplateGivesACreatedFileItsAttributes) {
  SCRATCH;
  PutFile(At("model"), "m");
  os::HANDLE model = Open(At("model"), os::GENERIC_READ, os::FILE_SHARE_READ);
  REQUIRE(Valid(model));
  os::HANDLE copy = Open(At("copy"), os::GENERIC_WRITE, 0, os::CREATE_NEW,
                         os::FILE_ATTRIBUTE_NORMAL, model);
  os::CloseHandle(model);
  REQUIRE(Valid(copy));
  os::DWORD put = 0;
  CHECK(os::WriteFile(copy, "abc", 3, &put, nullptr) != 0);
  os::CloseHandle(copy);
  CHECK_EQ(Read(At("copy")), std::string("abc"));
  os::WIN32_FIND_DATAA data;
  os::HANDLE find = os::FindFirstFileA(At("copy").c_str(), &data);
  REQUIRE(find != OS_INVALID_HANDLE_VALUE);
  os::FindClose(find);
  CHECK_EQ(data.dwFileAttributes & os::FILE_ATTRIBUTE_READONLY, 0u);
}

// Windows: a read-only template gives the file the call creates the
// read-only attribute, and the new handle writes all the same (Linux: the
// template's mode, 0444 kept).  Wine gives the copy no read-only attribute
// (docs/durable-swap.md): a staged copy there is writable.
PROMISE(ReadOnlyTemplateGivesAReadOnlyFileTheHandleWrites) {
  SCRATCH;
  if (IsWine()) SKIP("Wine gives a created file no read-only attribute from its template");
  PutFile(At("model"), "m");
  MakeReadOnly(At("model"));
  os::HANDLE model = Open(At("model"), os::GENERIC_READ, os::FILE_SHARE_READ);
  REQUIRE(Valid(model));
  os::HANDLE copy = Open(At("copy"), os::GENERIC_WRITE, 0, os::CREATE_NEW,
                         os::FILE_ATTRIBUTE_NORMAL, model);
  os::CloseHandle(model);
  REQUIRE(Valid(copy));
  os::DWORD put = 0;
  CHECK(os::WriteFile(copy, "abc", 3, &put, nullptr) != 0);
  CHECK_EQ(put, 3u);
  os::CloseHandle(copy);
  CHECK_EQ(Read(At("copy")), std::string("abc"));
  const os::DWORD attributes = os::GetFileAttributesA(At("copy").c_str());
  CHECK(attributes != os::INVALID_FILE_ATTRIBUTES &&
        (attributes & os::FILE_ATTRIBUTE_READONLY) != 0);
#ifndef _WIN32
  if (IsLinux()) {
    struct stat st;
    CHECK(stat(At("copy").c_str(), &st) == 0 && (st.st_mode & 0777) == 0444);
  }
#endif
  CHECK(os::SetFileAttributesA(At("copy").c_str(), os::FILE_ATTRIBUTE_NORMAL) != 0);
  CHECK(Delete(At("copy")));
}

// ---- share modes ------------------------------------------------------------
// Windows and the fake.  Linux has no share modes, and a stand-in that
// others' locks could trip would let any user who can read a file keep the
// updater out of it: there only the updater's own handles that share
// nothing keep each other out (LINUX_PROMISEs below).

// Windows: ERROR_SHARING_VIOLATION for a writer while another handle
// shares only reading; another reader opens.
WINDOWS_PROMISE(ReaderSharingReadKeepsWritersOut) {
  SCRATCH;
  PutFile(At("f"), "x");
  os::HANDLE reader = Open(At("f"), os::GENERIC_READ, os::FILE_SHARE_READ);
  REQUIRE(Valid(reader));
  CHECK(!Valid(Open(At("f"), kRW, os::FILE_SHARE_READ)));
  os::HANDLE second = Open(At("f"), os::GENERIC_READ, os::FILE_SHARE_READ);
  CHECK(Valid(second));
  if (Valid(second)) os::CloseHandle(second);
  os::CloseHandle(reader);
}

// Windows: a writer that shares only reading keeps a second writer out,
// the log's own exclusive append.
WINDOWS_PROMISE(WriterSharingReadKeepsWritersOut) {
  SCRATCH;
  PutFile(At("log"), "x");
  os::HANDLE writer = Open(At("log"), kRW, os::FILE_SHARE_READ);
  REQUIRE(Valid(writer));
  CHECK(!Valid(Open(At("log"), kRW, os::FILE_SHARE_READ)));
  os::CloseHandle(writer);
  os::HANDLE again = Open(At("log"), kRW, os::FILE_SHARE_READ);
  CHECK(Valid(again));  // closing a handle ends its hold
  if (Valid(again)) os::CloseHandle(again);
}

// Windows: a reader that shares reading and writing and a writer that shares
// reading stand together, whichever opens first: each one's share mode
// allows the other's access.  The writer still keeps a second writer out.
WINDOWS_PROMISE(ReaderSharingWriteLetsAWriterSharingReadIn) {
  SCRATCH;
  PutFile(At("f"), "x");
  const os::DWORD kShareReadWrite = os::FILE_SHARE_READ | os::FILE_SHARE_WRITE;
  for (bool readerFirst : {true, false}) {
    os::HANDLE reader = nullptr, writer = nullptr;
    if (readerFirst) reader = Open(At("f"), os::GENERIC_READ, kShareReadWrite);
    writer = Open(At("f"), os::GENERIC_WRITE, os::FILE_SHARE_READ);
    if (!readerFirst) reader = Open(At("f"), os::GENERIC_READ, kShareReadWrite);
    CHECK_EQ(std::string(readerFirst ? "reader first" : "writer first") +
                 (Valid(reader) ? ": reader in" : ": reader out") +
                 (Valid(writer) ? ", writer in" : ", writer out"),
             std::string(readerFirst ? "reader first" : "writer first") + ": reader in, writer in");
    if (Valid(writer)) {
      os::HANDLE second = Open(At("f"), os::GENERIC_WRITE, kShareReadWrite);
      CHECK(!Valid(second));
      if (Valid(second)) os::CloseHandle(second);
    }
    if (Valid(reader)) os::CloseHandle(reader);
    if (Valid(writer)) os::CloseHandle(writer);
  }
}

// Windows: ERROR_SHARING_VIOLATION: no move, no deletion of a file that a
// handle holds without FILE_SHARE_DELETE.
WINDOWS_PROMISE(HandleWithoutDeleteSharingStopsMoveAndDelete) {
  SCRATCH;
  PutFile(At("held"), "x");
  os::HANDLE h = Open(At("held"), os::GENERIC_READ, os::FILE_SHARE_READ);
  REQUIRE(Valid(h));
  CHECK(!Move(At("held"), At("moved"), 0));
  CHECK(!Delete(At("held")));
  os::CloseHandle(h);
  CHECK_EQ(Read(At("held")), std::string("x"));
  CHECK(!Present(At("moved")));
}

// A file held open for reading, shared with readers and deletion but not
// writers, still moves: a signed update holds the new file so, from its
// hash until move 2 has renamed it into place.
PROMISE(DeleteSharingLetsAHeldFileMove) {
  SCRATCH;
  PutFile(At("held"), "x");
  os::HANDLE h = Open(At("held"), os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_DELETE);
  REQUIRE(Valid(h));
  CHECK(Move(At("held"), At("moved"), 0));
  os::CloseHandle(h);
  CHECK_EQ(Read(At("moved")), std::string("x"));
  CHECK(!Present(At("held")));
}

// Windows: a file or an empty folder goes while every handle on it shares
// deletion (it is gone for good once the last one closes); Linux: as ever.
// The walk of a tree deletes so, holding the entry it has checked.
PROMISE(DeleteSharingLetsAHeldFileOrFolderGo) {
  SCRATCH;
  PutFile(At("held"), "x");
  PutFolder(At("folder"));
  os::HANDLE file = Open(At("held"), 0, kShareAll, os::OPEN_EXISTING,
                         os::FILE_FLAG_OPEN_REPARSE_POINT);
  os::HANDLE folder = Open(At("folder"), 0, kShareAll, os::OPEN_EXISTING,
                           os::FILE_FLAG_BACKUP_SEMANTICS | os::FILE_FLAG_OPEN_REPARSE_POINT);
  REQUIRE(Valid(file));
  REQUIRE(Valid(folder));
  CHECK(Delete(At("held")));
#ifdef CONTRACT_LINUX_BACKEND
  // The Linux walk removes a folder through the one above it, as rmdir does.
  CHECK(unlinkat(AT_FDCWD, At("folder").c_str(), AT_REMOVEDIR) == 0);
#else
  CHECK(os::RemoveDirectoryA(At("folder").c_str()) != 0);
#endif
  os::CloseHandle(file);
  os::CloseHandle(folder);
  CHECK(!Present(At("held")));
  CHECK(os::GetFileAttributesA(At("folder").c_str()) == os::INVALID_FILE_ATTRIBUTES);
}

// Windows: a folder held for reading does not open sharing nothing: a
// live run's hold on the copy it writes keeps another run's clean-up out.
WINDOWS_PROMISE(HeldFolderDoesNotOpenSharingNothing) {
  SCRATCH;
  PutFolder(At("folder"));
  os::HANDLE held = Open(At("folder"), os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                         os::OPEN_EXISTING, os::FILE_FLAG_BACKUP_SEMANTICS);
  REQUIRE(Valid(held));
  os::HANDLE other = Open(At("folder"), os::GENERIC_READ, 0, os::OPEN_EXISTING,
                          os::FILE_FLAG_BACKUP_SEMANTICS);
  CHECK(!Valid(other));
  if (Valid(other)) os::CloseHandle(other);
  os::CloseHandle(held);
  other = Open(At("folder"), os::GENERIC_READ, 0, os::OPEN_EXISTING, os::FILE_FLAG_BACKUP_SEMANTICS);
  CHECK(Valid(other));
  if (Valid(other)) os::CloseHandle(other);
}

// Windows: the same for a reader that shares reading and writing, but not
// deletion.
WINDOWS_PROMISE(ReaderSharingReadWriteStillStopsMoveAndDelete) {
  SCRATCH;
  PutFile(At("held"), "x");
  os::HANDLE h = Open(At("held"), os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE);
  REQUIRE(Valid(h));
  CHECK(!Move(At("held"), At("moved"), 0));
  CHECK(!Delete(At("held")));
  os::CloseHandle(h);
  CHECK_EQ(Read(At("held")), std::string("x"));
  CHECK(Move(At("held"), At("moved"), 0));  // free again once closed
}

// Windows: the replaced target must not be held either.
WINDOWS_PROMISE(HeldTargetIsNotReplaced) {
  SCRATCH;
  PutFile(At("old"), "old");
  PutFile(At("new"), "new");
  os::HANDLE h = Open(At("old"), os::GENERIC_READ, os::FILE_SHARE_READ);
  REQUIRE(Valid(h));
  CHECK(!Move(At("new"), At("old"), os::MOVEFILE_REPLACE_EXISTING));
  os::CloseHandle(h);
  CHECK_EQ(Read(At("old")), std::string("old"));
  CHECK_EQ(Read(At("new")), std::string("new"));
}

// Windows: the run's lock.  A handle that shares nothing keeps the next
// such open out with ERROR_SHARING_VIOLATION, and the file as it was (a
// failed CREATE_ALWAYS empties nothing); asking its owner needs no sharing
// (READ_CONTROL alone) and finds the user; closing ends the hold.
WINDOWS_PROMISE(HandleSharingNothingIsTheRunsLock) {
  SCRATCH;
  PutFile(At("lock"), "x");
  os::HANDLE first = Open(At("lock"), kRW, 0);
  REQUIRE(Valid(first));
  os::HANDLE second = Open(At("lock"), kRW, 0, os::CREATE_ALWAYS);
  const os::DWORD error = os::GetLastError();
  CHECK(!Valid(second));
  CHECK_EQ(error, os::ERROR_SHARING_VIOLATION);
  if (Valid(second)) os::CloseHandle(second);
  os::HANDLE query = Open(At("lock"), os::READ_CONTROL, kShareAll);
  CHECK(Valid(query));
  if (Valid(query)) {
    CHECK(OwnerOfFile(query) == FileOwner::Self);
    os::CloseHandle(query);
  }
  os::CloseHandle(first);
  CHECK_EQ(Read(At("lock")), std::string("x"));
  os::HANDLE again = Open(At("lock"), kRW, 0, os::CREATE_ALWAYS);
  CHECK(Valid(again));
  if (Valid(again)) os::CloseHandle(again);
}

#ifdef CONTRACT_LINUX_BACKEND
// Linux: a tree held from before its program starts ends whole, a
// grandchild that left its session and lost its parent included; one that
// is let go runs on.
LINUX_PROMISE(ATreeEndsWholeOrIsLetGo) {
  SCRATCH;
  for (const bool end : {true, false}) {
    ProgramTree tree;
    HoldTree(&tree);
    int report[2];
    REQUIRE(pipe(report) == 0);
    const pid_t program = fork();
    if (program == 0) {
      setsid();
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        for (;;) pause();
      }
      (void)!write(report[1], &grandchild, sizeof grandchild);
      _exit(1);
    }
    close(report[1]);
    pid_t grandchild = -1;
    CHECK(read(report[0], &grandchild, sizeof grandchild) == static_cast<ssize_t>(sizeof grandchild));
    close(report[0]);
    int status = 0;
    CHECK(waitpid(program, &status, 0) == program);
    if (grandchild <= 0) continue;
    if (end) {
      EndTree(&tree);
      CHECK_EQ(std::string(kill(grandchild, 0) == 0 ? "runs" : "gone"), std::string("gone"));
    } else {
      LetTreeGo(&tree);
      CHECK_EQ(std::string(kill(grandchild, 0) == 0 ? "runs" : "gone"), std::string("runs"));
      kill(grandchild, SIGKILL);
      waitpid(grandchild, &status, 0);  // it came to us while the tree was held
    }
  }
}
#endif

// Linux: the run's lock is a file of the user's own, locked by one holder
// at a time, in this process or another; a lock that another user could
// hold (a file planted at the name or one others may open) keeps no run
// out, and nothing planted is followed or written.
LINUX_PROMISE(RunLockIsTheUsersAlone) {
  SCRATCH;
  RunLock first = kNoRunLock, second = kNoRunLock;
  bool busy = !LockRunAt(At("lock"), &first);
  CHECK(first != kNoRunLock && !busy);
#ifndef _WIN32
  struct stat st;
  CHECK(::stat(At("lock").c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
#endif
  busy = !LockRunAt(At("lock"), &second);
  CHECK(second == kNoRunLock && busy);
  if (first != kNoRunLock) ReleaseRun(first);
  busy = !LockRunAt(At("lock"), &first);
  CHECK(first != kNoRunLock && !busy);  // releasing gives it back
  if (first != kNoRunLock) ReleaseRun(first);
  REQUIRE(LockAsAnother(At("lock")));
  busy = !LockRunAt(At("lock"), &second);
  CHECK(second == kNoRunLock && busy);  // another process of the user's

  struct Case {
    const char *what;
    bool (*plant)(const std::string &path);
  };
  static std::string other;
  const Case cases[] = {
      {"a link to the user's file", [](const std::string &p) { return PutLink(p, other); }},
      {"a second name of the user's file", [](const std::string &p) { return PutHardLink(p, other); }},
      {"a FIFO", [](const std::string &p) { return PutFifo(p); }},
      {"a folder", [](const std::string &p) { return PutFolder(p), true; }},
      {"a lock others may open, held",
       [](const std::string &p) {
         PutFile(p, "");
#ifndef _WIN32
         ::chmod(p.c_str(), 0644);
#endif
         return LockAsAnother(p);
       }},
      {"another user's file, held",
       [](const std::string &p) {
         PutFile(p, "");
         return LockAsAnother(p) && GiveAway(p);
       }},
  };
  other = At("private");
  PutFile(other, "private");
  LockAsAnother(other);
  for (const Case &c : cases) {
    const std::string lock = At(c.what);
    if (!c.plant(lock) && std::string(c.what) == "another user's file, held")
      SKIP("handing a file to another user needs root");
    RunLock h = kNoRunLock;
    busy = !LockRunAt(lock, &h);
    CHECK_EQ(std::string(c.what) + (h != kNoRunLock ? ": held" : ": not held") +
                 (busy ? ", busy" : ""),
             std::string(c.what) + ": not held");
    if (h != kNoRunLock) ReleaseRun(h);
    CHECK_EQ(Read(other), std::string("private"));
  }
#ifndef _WIN32
  CHECK(::stat(At("a lock others may open, held").c_str(), &st) == 0 &&
        (st.st_mode & 07777) == 0600);  // the next run's to trust
#endif
}

// Linux: the record of a run's moves and the list of kept versions are
// files of the user's own state folder, written whole with mode 0600 and
// read back; what is planted at a name (a link, a second name, another
// user's file) is never read, and removing the name removes it alone; a
// state folder that others may write is neither read nor written.
LINUX_PROMISE(StateFilesAreTheUsersAlone) {
  SCRATCH;
#ifndef _WIN32
  // The state folder of this promise, given back however it ends.
  struct StateHome {
    bool had;
    std::string before;
    StateHome() : had(std::getenv("XDG_STATE_HOME") != nullptr) {
      if (had) before = std::getenv("XDG_STATE_HOME");
    }
    ~StateHome() {
      if (had)
        ::setenv("XDG_STATE_HOME", before.c_str(), 1);
      else
        ::unsetenv("XDG_STATE_HOME");
    }
  } home;
  ::setenv("XDG_STATE_HOME", At("state").c_str(), 1);
  std::string text;
  CHECK(ReadStateFile("record", 100, &text) == StateRead::Missing);
  CHECK(WriteStateFile("record", "record.new", "whole\n"));
  struct stat st;
  CHECK(::stat(At("state/updater/record").c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
  CHECK(::stat(At("state/updater").c_str(), &st) == 0 && (st.st_mode & 077) == 0);
  CHECK(ReadStateFile("record", 100, &text) == StateRead::Read && text == "whole\n");
  CHECK(ReadStateFile("record", 3, &text) == StateRead::Unusable);  // larger than asked
  CHECK(RemoveStateFile("record") && Read(At("state/updater/record")) == "<missing>");

  CHECK(WriteStateFile("record", "record.new", "whole\n"));
  ::chmod(At("state/updater").c_str(), 0777);
  CHECK(ReadStateFile("record", 100, &text) == StateRead::Unusable);
  CHECK(!WriteStateFile("record", "record.new", "other\n"));
  ::chmod(At("state/updater").c_str(), 0700);
  CHECK(ReadStateFile("record", 100, &text) == StateRead::Read && text == "whole\n");
  PutFile(At("private"), "private");
  struct Case {
    const char *what;
    bool (*plant)(const std::string &path, const std::string &other);
  };
  const Case cases[] = {
      {"a link", [](const std::string &p, const std::string &o) { return PutLink(p, o); }},
      {"a second name", [](const std::string &p, const std::string &o) { return PutHardLink(p, o); }},
      {"another user's file",
       [](const std::string &p, const std::string &) { return PutFile(p, "theirs"), GiveAway(p); }},
  };
  for (const Case &c : cases) {
    const std::string name = At("state/updater/planted");
    if (!c.plant(name, At("private")) && std::string(c.what) == "another user's file")
      SKIP("handing a file to another user needs root");
    CHECK_EQ(std::string(c.what) + (ReadStateFile("planted", 100, &text) == StateRead::Unusable
                                         ? ": not read"
                                         : ": read"),
             std::string(c.what) + ": not read");
    CHECK(RemoveStateFile("planted") && Read(name) == "<missing>");
    CHECK_EQ(Read(At("private")), std::string("private"));
  }
#endif
}

// Linux: no lock of another process's (an exclusive flock and OFD lock of
// the whole file) keeps the updater from opening, writing, moving,
// replacing or deleting a file.
LINUX_PROMISE(NoStrangersLockStopsAnything) {
  SCRATCH;
  for (const char *name : {"held", "target"}) PutFile(At(name), name);
  PutFile(At("new"), "new");
  REQUIRE(LockAsAnother(At("held")) && LockAsAnother(At("target")));
  os::HANDLE h = Open(At("held"), kRW, os::FILE_SHARE_READ);
  CHECK(Valid(h));
  if (Valid(h)) os::CloseHandle(h);
  CHECK(Move(At("new"), At("target"), os::MOVEFILE_REPLACE_EXISTING));
  CHECK_EQ(Read(At("target")), std::string("new"));
  CHECK(Move(At("held"), At("moved"), 0));
  CHECK(Delete(At("moved")));
  CHECK(!Present(At("held")) && !Present(At("moved")));
}

// Linux: a handle that shares nothing (the updater's staging copy while it
// is written, and the clean-up of such a copy) keeps another such handle
// out, also across processes; handles that share anything open beside it.
LINUX_PROMISE(HandlesSharingNothingKeepEachOtherOut) {
  SCRATCH;
  PutFile(At("copy"), "x");
  os::HANDLE first = Open(At("copy"), kRW, 0);
  REQUIRE(Valid(first));
  os::HANDLE second = Open(At("copy"), kRW, 0);
  CHECK(!Valid(second));
  if (Valid(second)) os::CloseHandle(second);
  os::HANDLE reader = Open(At("copy"), os::GENERIC_READ, kShareAll);
  CHECK(Valid(reader));
  if (Valid(reader)) os::CloseHandle(reader);
  os::CloseHandle(first);
  os::HANDLE again = Open(At("copy"), kRW, 0);
  CHECK(Valid(again));  // closing ends the hold
  if (Valid(again)) os::CloseHandle(again);
}

// ---- reading, writing, the file pointer ------------------------------------

// Windows: FILE_END puts the next write after the last byte.  (Linux's
// log appends through O_APPEND: LogOpensOnlyTheUsersOwnPlainFile.)
WINDOWS_PROMISE(WriteAfterSeekToEndAppends) {
  SCRATCH;
  PutFile(At("log"), "one\r\n");
  os::HANDLE h = Open(At("log"), kRW, os::FILE_SHARE_READ);
  REQUIRE(Valid(h));
  CHECK_EQ(os::SetFilePointer(h, 0, nullptr, os::FILE_END), 5u);
  os::DWORD put = 0;
  CHECK(os::WriteFile(h, "two\r\n", 5, &put, nullptr) != 0);
  os::CloseHandle(h);
  CHECK_EQ(Read(At("log")), std::string("one\r\ntwo\r\n"));
}

// Windows: ReadFile gives what there is, then TRUE with 0 bytes at the end.
PROMISE(ReadGivesTheBytesThenZeroAtTheEnd) {
  SCRATCH;
  PutFile(At("f"), "abc");
  os::HANDLE h = Open(At("f"), os::GENERIC_READ, os::FILE_SHARE_READ);
  REQUIRE(Valid(h));
  char buffer[16] = {};
  os::DWORD got = 99;
  CHECK(os::ReadFile(h, buffer, sizeof buffer, &got, nullptr) != 0);
  CHECK_EQ(std::string(buffer, got), std::string("abc"));
  CHECK(os::ReadFile(h, buffer, sizeof buffer, &got, nullptr) != 0);
  CHECK_EQ(got, 0u);
  os::CloseHandle(h);
}

// Windows: a handle open for writing flushes; non-zero.
PROMISE(FlushOfAWrittenFileSucceeds) {
  SCRATCH;
  os::HANDLE h = Open(At("copy"), os::GENERIC_WRITE, 0, os::CREATE_NEW);
  REQUIRE(Valid(h));
  os::DWORD put = 0;
  os::WriteFile(h, "data", 4, &put, nullptr);
  CHECK(os::FlushFileBuffers(h) != 0);
  os::CloseHandle(h);
}

// Windows: a folder's handle opened for writing with backup semantics
// flushes (the Win32 backend counts a refusal as done: Windows has no other
// way to ask).
PROMISE(FlushOfAFolderSucceeds) {
  SCRATCH;
  os::HANDLE h = Open(dir, os::GENERIC_WRITE, kShareAll, os::OPEN_EXISTING,
                      os::FILE_FLAG_BACKUP_SEMANTICS);
  REQUIRE(Valid(h));
  CHECK(os::FlushFileBuffers(h) != 0);
  os::CloseHandle(h);
}

// Windows: the flush wants GENERIC_WRITE; a reader's handle gives 0, which
// is why the logic opens what it flushes for writing.  (Linux's fsync works
// on any descriptor; the logic never asks it of a reader's.)
PROMISE(FlushOfAReadOnlyHandleFails) {
  SCRATCH;
  PutFile(At("f"), "x");
  os::HANDLE h = Open(At("f"), os::GENERIC_READ, os::FILE_SHARE_READ);
  REQUIRE(Valid(h));
  bool flushed = os::FlushFileBuffers(h) != 0;
  os::CloseHandle(h);
  // Linux choice: fsync(2) works on any descriptor, and the swap relies on
  // it for a new file it cannot open for writing; where this gives 0 it
  // copies the file instead.
  CHECK_EQ(flushed, IsLinux());
}

// ---- file identity -----------------------------------------------------------

// Windows: volume serial and file index name one file, whatever its name:
// the same after a rename within the folder, different for another file.
PROMISE(IdentityFollowsTheFileNotTheName) {
  SCRATCH;
  PutFile(At("a"), "a");
  PutFile(At("b"), "b");
  Identity a, b, moved;
  REQUIRE(IdentityOf(At("a"), &a));
  REQUIRE(IdentityOf(At("b"), &b));
  CHECK(!(a == b));
  REQUIRE(Move(At("a"), At("c"), 0));
  REQUIRE(IdentityOf(At("c"), &moved));
  CHECK_EQ(moved, a);
}

// Windows: a folder has an identity too, on the same volume as its files.
PROMISE(FolderIdentitySharesTheVolume) {
  SCRATCH;
  PutFile(At("f"), "x");
  Identity folder, file;
  REQUIRE(IdentityOf(dir, &folder));
  REQUIRE(IdentityOf(At("f"), &file));
  CHECK_EQ(folder.volume, file.volume);
  CHECK(!(folder == file));
}

// Linux: a name's identity is what stands there once a link at it is
// followed, the device and inode GetFileInformationByHandle tells too (the
// shared logic holds the one against the other); "stands at" and "a plain
// file" look at the name itself, a link never followed.
LINUX_PROMISE(IdentityOfANameIsWhatStandsThere) {
  SCRATCH;
  PutFile(At("file"), "x");
  PutFolder(At("folder"));
  REQUIRE(PutLink(At("file link"), At("file")));
  REQUIRE(PutLink(At("folder link"), At("folder")));
#ifdef CONTRACT_LINUX_BACKEND
  REQUIRE(mkfifo(At("fifo").c_str(), 0600) == 0);
#endif
  FileIdentity file, folder;
  REQUIRE(::IdentityOf(At("file"), &file));
  REQUIRE(::IdentityOf(At("folder"), &folder));
  Identity handles;
  REQUIRE(IdentityOf(At("file"), &handles));
  CHECK_EQ(Show(file.volume) + ":" + Show(file.indexHigh) + ":" + Show(file.indexLow),
           Show(handles));
  struct Case {
    const char *name;
    std::string path;
    bool identity;   // IdentityOf gives one, and it is the file's or the folder's
    bool standsAt;   // StandsAt the file's or the folder's identity
    bool plainFile;  // IsPlainFile, with the file's identity
  } cases[] = {
      {"a file", At("file"), true, true, true},
      {"a folder", At("folder"), true, true, false},
      {"a folder named with its '/'", At("folder") + "/", true, true, false},
      {"a link to the file", At("file link"), true, false, false},
      {"a link to the folder", At("folder link"), true, false, false},
      {"a file named as a folder", At("file") + "/", false, false, false},
      {"a FIFO", At("fifo"), false, false, false},
      {"nothing", At("missing"), false, false, false},
      {"an empty name", "", false, false, false},
  };
  for (const Case &c : cases) {
    const bool isFolder = std::string(c.name).find("folder") != std::string::npos &&
                          std::string(c.name).find("file named") == std::string::npos;
    const FileIdentity &expected = isFolder ? folder : file;
    FileIdentity got, plain;
    const bool identity = ::IdentityOf(c.path, &got) && SameFile(got, expected);
    const bool plainFile = IsPlainFile(c.path, &plain) && SameFile(plain, file);
    const std::string said = std::string(c.name) + ":" + (identity ? " identity" : "") +
                             (StandsAt(c.path, expected) ? " stands" : "") +
                             (plainFile ? " plain" : "");
    const std::string promised = std::string(c.name) + ":" + (c.identity ? " identity" : "") +
                                 (c.standsAt ? " stands" : "") + (c.plainFile ? " plain" : "");
    CHECK_EQ(said, promised);
  }
  // A rename keeps the identity and takes it from the old name.
  REQUIRE(Move(At("file"), At("moved"), 0));
  CHECK(StandsAt(At("moved"), file));
  CHECK(!StandsAt(At("file"), file));
}

// Linux: the final path is the kernel's own name of what the path leads
// to, every link on the way resolved; nothing for a name that leads
// nowhere.
LINUX_PROMISE(FinalPathOfANameIsTheKernelsOwn) {
  SCRATCH;
  PutFolder(At("real"));
  PutFile(At("real") + "/f", "x");
  REQUIRE(PutLink(At("link"), At("real")));
  std::string direct, through, missing;
  REQUIRE(FinalPathOf(At("real") + "/f", &direct));
  REQUIRE(FinalPathOf(At("link") + "/f", &through));
  CHECK_EQ(through, direct);
  CHECK(through.find("/link/") == std::string::npos);
  FileIdentity named, final;
  CHECK(::IdentityOf(At("real") + "/f", &named) && ::IdentityOf(through, &final) &&
        SameFile(named, final));
  CHECK(!FinalPathOf(At("dangling"), &missing));
  REQUIRE(PutLink(At("dangling"), At("nowhere")));
  CHECK(!FinalPathOf(At("dangling"), &missing));
}

// Linux: "inside" is decided by identity, walking up from where a path
// really is through each folder's "..": a path through a link into the
// folder lies inside it, with the part below it as the kernel names it;
// the folder itself lies inside with nothing below; a folder beside it or
// above it does not.
LINUX_PROMISE(InsideIsDecidedUpThroughTheFoldersAbove) {
  SCRATCH;
  PutFolder(At("app"));
  PutFolder(At("app") + "/sub");
  PutFile(At("app") + "/sub/f", "x");
  PutFolder(At("other"));
  PutFile(At("other") + "/f", "x");
  REQUIRE(PutLink(At("way in"), At("app") + "/sub"));
  FileIdentity app;
  REQUIRE(::IdentityOf(At("app"), &app));
  struct Case {
    const char *name;
    std::string path;
    bool inside;
    std::string below;
  } cases[] = {
      {"the folder itself", At("app"), true, ""},
      {"a file below it", At("app") + "/sub/f", true, "sub/f"},
      {"a folder below it", At("app") + "/sub", true, "sub"},
      {"a file through a link into it", At("way in") + "/f", true, "sub/f"},
      {"a file beside it", At("other") + "/f", false, ""},
      {"the folder above it", dir, false, ""},
      {"nothing", At("app") + "/missing", false, ""},
  };
  for (const Case &c : cases) {
    std::string below = "<untouched>";
    const bool inside = LiesInside(c.path, app, &below);
    CHECK_EQ(std::string(c.name) + (inside ? ": inside, below " + below : ": not inside"),
             std::string(c.name) + (c.inside ? ": inside, below " + c.below : ": not inside"));
  }
}

// Linux: a folder as /proc names it (the kernel's own path) is asked as it
// stands; the answers kept for each folder met serve the later questions
// without changing them; a name that cannot be opened (a folder deleted
// since, which /proc names with " (deleted)") says nothing, and the walk
// goes on from the folder its text names above it.
LINUX_PROMISE(AFolderAsTheSystemNamesItIsAskedAsItStands) {
  SCRATCH;
  PutFolder(At("app"));
  PutFolder(At("app") + "/sub");
  PutFolder(At("app") + "/sub/deeper");
  PutFolder(At("other"));
  PutFolder(At("other") + "/more");
  REQUIRE(PutLink(At("way in"), At("app")));
  FileIdentity app;
  REQUIRE(::IdentityOf(At("app"), &app));
  const std::string scratch = WithoutTrailingSeparators(dir);
  struct Case {
    const char *name;
    std::string named;
    bool inside;
  } cases[] = {
      {"a folder two below", At("app") + "/sub/deeper", true},
      {"a folder beside", At("other"), false},
      {"the folder itself", At("app"), true},
      {"the folder above", scratch, false},
      {"a folder below one met", At("other") + "/more", false},
      {"a folder met on the way up", At("app") + "/sub", true},
      {"a folder deleted since", At("app") + "/sub/gone (deleted)", true},
      {"a link to the folder, as it stands", At("way in"), false},
      {"the root", "/", false},
  };
  typedef std::map<std::string, bool> Answers;
  Answers seen;
  for (const Case &c : cases) {
    for (Answers *answers : {&seen, static_cast<Answers *>(nullptr)}) {
      const bool inside = FolderLiesInside(c.named, app, answers);
      CHECK_EQ(std::string(c.name) + (answers ? " (kept answers)" : "") +
                   (inside ? ": inside" : ": not inside"),
               std::string(c.name) + (answers ? " (kept answers)" : "") +
                   (c.inside ? ": inside" : ": not inside"));
    }
  }
}

// ---- temporary names ---------------------------------------------------------

// Windows: "<dir><prefix><hex>.tmp", made empty, the number returned.
PROMISE(TempFileNameMakesAnEmptyFile) {
  SCRATCH;
  char name[260] = {};
  os::UINT number = os::GetTempFileNameA(dir.c_str(), "000", 0, name);
  REQUIRE(number != 0);
  std::string made(name);
  REQUIRE(made.size() > dir.size() + 3 + 4 && made.size() <= dir.size() + 3 + 4 + 4);
  CHECK_EQ(made.substr(0, dir.size() + 3), dir + "000");
  CHECK_EQ(made.substr(made.size() - 4), std::string(".tmp"));
  // The hex digits: four upper-case ones on Windows; Wine drops leading
  // zeros and writes lower case.
  std::string hex = made.substr(dir.size() + 3, made.size() - dir.size() - 3 - 4);
  CHECK_EQ(hex.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos);
  CHECK_EQ(std::stoul(hex, nullptr, 16), static_cast<unsigned long>(number));
  CHECK_EQ(Read(made), std::string());
  char again[260] = {};
  CHECK(os::GetTempFileNameA(dir.c_str(), "000", 0, again) != 0);
  CHECK(std::string(again) != made);  // never a name already taken
}

// Windows: 0 for a folder that does not exist; nothing made.
PROMISE(TempFileNameFailsInAMissingFolder) {
  SCRATCH;
  std::string missing = At("missing") + dir.substr(dir.size() - 1);
  char name[260] = {};
  CHECK_EQ(os::GetTempFileNameA(missing.c_str(), "000", 0, name), 0u);
  CHECK(!Present(At("missing")));
}

// ---- moves -------------------------------------------------------------------

// Windows: without MOVEFILE_REPLACE_EXISTING an existing target stays.
PROMISE(MoveDoesNotReplaceWithoutTheFlag) {
  SCRATCH;
  PutFile(At("a"), "a");
  PutFile(At("b"), "b");
  CHECK(!Move(At("a"), At("b"), 0));
  CHECK_EQ(Read(At("a")), std::string("a"));
  CHECK_EQ(Read(At("b")), std::string("b"));
}

// Windows: with it, the target is replaced whole.
PROMISE(MoveReplacesWithTheFlag) {
  SCRATCH;
  PutFile(At("a"), "new");
  PutFile(At("b"), "old");
  CHECK(Move(At("a"), At("b"), os::MOVEFILE_REPLACE_EXISTING | os::MOVEFILE_WRITE_THROUGH));
  CHECK(!Present(At("a")));
  CHECK_EQ(Read(At("b")), std::string("new"));
}

// Windows (NTFS): a hard link is the one file under a second name; a
// replacing rename onto either name leaves the file at the other whole.
// Probation's move back keeps the new version so before the old one goes
// over it.  Fails, making nothing, for a taken name, a missing file and a
// folder.
PROMISE(AHardLinkKeepsTheFileWhenItsOtherNameIsReplaced) {
  SCRATCH;
  PutFile(At("target"), "new");
  PutFile(At("kept"), "old");
  PutFolder(At("folder"));
  REQUIRE(os::CreateHardLinkA(At("aside").c_str(), At("target").c_str(), nullptr) != 0);
  Identity target, aside;
  CHECK(IdentityOf(At("target"), &target) && IdentityOf(At("aside"), &aside));
  CHECK_EQ(aside, target);
  os::HANDLE h = Open(At("aside"), os::GENERIC_READ, kShareAll);
  os::BY_HANDLE_FILE_INFORMATION info = {};
  CHECK(Valid(h) && os::GetFileInformationByHandle(h, &info) != 0);
  if (Valid(h)) os::CloseHandle(h);
  CHECK_EQ(info.nNumberOfLinks, 2u);
  CHECK(os::CreateHardLinkA(At("aside").c_str(), At("kept").c_str(), nullptr) == 0);
  CHECK(os::CreateHardLinkA(At("other").c_str(), At("missing").c_str(), nullptr) == 0);
  CHECK(os::CreateHardLinkA(At("other").c_str(), At("folder").c_str(), nullptr) == 0);
  CHECK(!Present(At("other")));
  CHECK(Move(At("kept"), At("target"), os::MOVEFILE_REPLACE_EXISTING));
  CHECK_EQ(Read(At("target")), std::string("old"));
  CHECK_EQ(Read(At("aside")), std::string("new"));
  CHECK(Delete(At("aside")));
  CHECK_EQ(Read(At("target")), std::string("old"));
}

// Linux: two folders change places in one rename (renameat2 with
// RENAME_EXCHANGE), each with all it holds, so that neither name is ever
// free; what is not a folder at either name is refused, nothing changed.
LINUX_PROMISE(FoldersExchangeInOneRename) {
  SCRATCH;
  PutFolder(At("app"));
  PutFile(At("app") + dir.back() + "f", "old");
  PutFolder(At("new"));
  PutFile(At("new") + dir.back() + "f", "new");
  PutFile(At("file"), "file");
  Identity app, fresh;
  CHECK(IdentityOf(At("app"), &app) && IdentityOf(At("new"), &fresh));
  CHECK(ExchangeFolders(At("new"), At("app")));
  Identity appAfter, freshAfter;
  CHECK(IdentityOf(At("app"), &appAfter) && IdentityOf(At("new"), &freshAfter));
  CHECK_EQ(appAfter, fresh);
  CHECK_EQ(freshAfter, app);
  CHECK_EQ(Read(At("app") + dir.back() + "f"), std::string("new"));
  CHECK_EQ(Read(At("new") + dir.back() + "f"), std::string("old"));
  CHECK(!ExchangeFolders(At("file"), At("app")));
  CHECK(!ExchangeFolders(At("app"), At("missing")));
  CHECK_EQ(Read(At("file")), std::string("file"));
  CHECK_EQ(Read(At("app") + dir.back() + "f"), std::string("new"));
  CHECK(!Present(At("missing")));
}

// Windows has no rename that exchanges two folders: the Windows way never
// asks, and keeps its two renames.
WINDOWS_PROMISE(FoldersAreNeverExchangedOnWindows) {
  SCRATCH;
  PutFolder(At("app"));
  PutFolder(At("new"));
  PutFile(At("app") + dir.back() + "f", "old");
  CHECK(!ExchangeFolders(At("new"), At("app")));
  CHECK_EQ(Read(At("app") + dir.back() + "f"), std::string("old"));
}

// Windows: ERROR_FILE_NOT_FOUND for a missing source.
PROMISE(MoveOfMissingFileFails) {
  SCRATCH;
  CHECK(!Move(At("missing"), At("b"), os::MOVEFILE_REPLACE_EXISTING));
  CHECK(!Present(At("b")));
}

// Windows: a folder at the target is never replaced.
PROMISE(MoveDoesNotReplaceAFolder) {
  SCRATCH;
  PutFile(At("a"), "a");
  PutFolder(At("folder"));
  CHECK(!Move(At("a"), At("folder"), os::MOVEFILE_REPLACE_EXISTING));
  CHECK_EQ(Read(At("a")), std::string("a"));
}

// Windows: a read-only file can be moved (renamed).
PROMISE(ReadOnlyFileMoves) {
  SCRATCH;
  PutFile(At("ro"), "ro");
  MakeReadOnly(At("ro"));
  CHECK(Move(At("ro"), At("aside"), 0));
  CHECK_EQ(Read(At("aside")), std::string("ro"));
}

// Windows: ERROR_ACCESS_DENIED: a read-only file is not replaced.
PROMISE(ReadOnlyTargetIsNotReplaced) {
  SCRATCH;
  PutFile(At("ro"), "ro");
  MakeUnwritable(At("ro"));
  PutFile(At("new"), "new");
  CHECK(!Move(At("new"), At("ro"), os::MOVEFILE_REPLACE_EXISTING));
  CHECK_EQ(Read(At("ro")), std::string("ro"));
  CHECK_EQ(Read(At("new")), std::string("new"));
}

// Windows: the 8-bit calls refuse a long path as source or target.
PROMISE(MoveRefusesALongPath) {
  SCRATCH;
  PutFile(At("a"), "a");
  CHECK(!Move(At("a"), LongPath(), 0));
  CHECK_EQ(Read(At("a")), std::string("a"));
}

// Windows: with a null new name, the deletion waits for the next start
// and the file stays for now: non-zero for an administrator (Wine runs
// every program as one), refused to anyone else (see below).  Linux has
// no deletion at the system's start and refuses it always.  The logic
// keeps its own list when it is refused (files/pending.h).
PROMISE(DeletionPutOffToTheNextStartLeavesTheFile) {
  SCRATCH;
  PutFile(At("000A.tmp"), "old");
  const bool registered =
      os::MoveFileExA(At("000A.tmp").c_str(), nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
  CHECK_EQ(registered, !IsLinux());
  CHECK_EQ(Read(At("000A.tmp")), std::string("old"));
}

// Windows grants the deletion at the next start to administrators only:
// a standard user's call, and an administrator's under UAC (whose token
// has that group for deny only), fails with ERROR_ACCESS_DENIED and
// registers nothing.  Wine runs every program as an administrator and
// registers it (skipped there: this world cannot be a standard user);
// held to the fake's standard user and to Linux, which refuses it always.
PROMISE(StandardUsersDeletionAtTheNextStartIsRefused) {
  SCRATCH;
  if (!AsStandardUser()) SKIP("Wine runs every program as an administrator");
  PutFile(At("000A.tmp"), "old");
  CHECK(os::MoveFileExA(At("000A.tmp").c_str(), nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT) == 0);
  if (!IsLinux()) CHECK_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
  CHECK_EQ(Read(At("000A.tmp")), std::string("old"));
}

// ---- deletion ----------------------------------------------------------------

// Windows: the file goes; a second deletion fails (ERROR_FILE_NOT_FOUND).
PROMISE(DeleteRemovesAFileOnce) {
  SCRATCH;
  PutFile(At("f"), "x");
  CHECK(Delete(At("f")));
  CHECK(!Present(At("f")));
  CHECK(!Delete(At("f")));
}

// Windows: ERROR_ACCESS_DENIED for a folder and for a read-only file
// (Wine as root too: it looks at the attribute before it deletes).
PROMISE(DeleteRefusesFoldersAndReadOnlyFiles) {
  SCRATCH;
  PutFolder(At("folder"));
  PutFile(At("ro"), "ro");
  MakeReadOnly(At("ro"));
  CHECK(!Delete(At("folder")));
  CHECK(Present(At("folder")));
  CHECK(!Delete(At("ro")));
  CHECK_EQ(Read(At("ro")), std::string("ro"));
}

// ---- search ------------------------------------------------------------------

// Windows: INVALID_HANDLE_VALUE for no match; attributes tell a folder and
// a read-only file; '*' matches the rest of a name.
PROMISE(FindFirstTellsWhatStandsAtAName) {
  SCRATCH;
  PutFolder(At("folder"));
  PutFile(At("ro"), "ro");
  MakeReadOnly(At("ro"));
  PutFile(At("000A.tmp"), "");
  os::WIN32_FIND_DATAA data;
  CHECK(os::FindFirstFileA(At("missing").c_str(), &data) == OS_INVALID_HANDLE_VALUE);
  struct Case {
    std::string pattern;
    os::DWORD attribute;
  } cases[] = {{At("folder"), os::FILE_ATTRIBUTE_DIRECTORY},
               {At("ro"), os::FILE_ATTRIBUTE_READONLY},
               {At("000*.tmp"), 0}};
  for (const Case &c : cases) {
    os::HANDLE h = os::FindFirstFileA(c.pattern.c_str(), &data);
    CHECK(h != OS_INVALID_HANDLE_VALUE);
    if (h == OS_INVALID_HANDLE_VALUE) continue;
    CHECK_EQ(data.dwFileAttributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_READONLY),
             c.attribute);
    CHECK(os::FindClose(h) != 0);
  }
}

// Windows: FindNextFileA gives each further match once, then FALSE.
PROMISE(FindNextGivesEveryMatchOnce) {
  SCRATCH;
  for (const char *name : {"000B.tmp", "000A.tmp", "000C.tmp", "001A.tmp", "x000A.tmp"})
    PutFile(At(name), "");
  PutFolder(At("000D.tmp"));
  std::vector<std::string> names;
  os::WIN32_FIND_DATAA data;
  os::HANDLE h = os::FindFirstFileA(At("000*.tmp").c_str(), &data);
  REQUIRE(h != OS_INVALID_HANDLE_VALUE);
  do names.push_back(data.cFileName);
  while (names.size() < 10 && os::FindNextFileA(h, &data));
  CHECK(os::FindClose(h) != 0);
  std::sort(names.begin(), names.end());
  std::string listed;
  for (const std::string &name : names) listed += name + " ";
  CHECK_EQ(listed, std::string("000A.tmp 000B.tmp 000C.tmp 000D.tmp "));
}

// Linux: presence is the name itself: a file, or a link that names no
// folder (a dangling one too), is there; a folder, a link to one, a file
// named as a folder, and a pattern are not: '*' and '?' are characters of
// a Linux name, and a file called so is there itself.
LINUX_PROMISE(PresenceIsWhatStandsAtTheNameItself) {
  SCRATCH;
  PutFile(At("app-old"), "x");
  PutFile(At("a*b"), "x");
  PutFolder(At("folder"));
  REQUIRE(PutLink(At("file link"), At("app-old")));
  REQUIRE(PutLink(At("folder link"), At("folder")));
  REQUIRE(PutLink(At("dangling"), At("missing")));
  struct Case {
    const char *name;
    std::string path;
    bool present;
  } cases[] = {
      {"a file", At("app-old"), true},
      {"a folder", At("folder"), false},
      {"a link to a file", At("file link"), true},
      {"a link to a folder", At("folder link"), false},
      {"a link to nothing", At("dangling"), true},
      {"nothing", At("missing"), false},
      {"a pattern that a name matches", At("app*"), false},
      {"a pattern of one character", At("?pp-old"), false},
      {"a name with a star, itself", At("a*b"), true},
      {"a file named as a folder", At("app-old") + "/", false},
      {"an empty name", "", false},
  };
  for (const Case &c : cases) {
    CHECK_EQ(std::string(c.name) + (FileIsPresent(c.path) ? ": present" : ": absent"),
             std::string(c.name) + (c.present ? ": present" : ": absent"));
    CHECK_EQ(std::string(c.name) + (FileIsPresentAndDosDated(c.path) ? ": dated" : ": not dated"),
             std::string(c.name) + (c.present ? ": dated" : ": not dated"));
  }
}

// Linux: the logs' presence also asks that the last write, as the local
// time of that moment, falls in 1980 to 2107; a file dated outside is
// there all the same for every other question.
LINUX_PROMISE(PresenceOfALogAsksItsDate) {
  SCRATCH;
#ifdef CONTRACT_LINUX_BACKEND
  struct Case {
    const char *name;
    long long seconds;  // since 1970, UTC
    bool dated;
  } cases[] = {
      {"written now", static_cast<long long>(time(nullptr)), true},
      {"dated the second day of 1970", 86400, false},
      {"dated midsummer 1979", 298771200, false},
      {"dated midsummer 1980", 330393600, true},
      {"dated midsummer 2107", 4338057600LL, true},
      {"dated midsummer 2108", 4369680000LL, false},
  };
  for (const Case &c : cases) {
    PutFile(At("log.txt"), "line\r\n");
    const timespec times[2] = {{static_cast<time_t>(c.seconds), 0},
                               {static_cast<time_t>(c.seconds), 0}};
    REQUIRE(utimensat(AT_FDCWD, At("log.txt").c_str(), times, 0) == 0);
    CHECK_EQ(std::string(c.name) + (FileIsPresent(At("log.txt")) ? ": present" : ": absent"),
             std::string(c.name) + ": present");
    CHECK_EQ(std::string(c.name) +
                 (FileIsPresentAndDosDated(At("log.txt")) ? ": dated" : ": not dated"),
             std::string(c.name) + (c.dated ? ": dated" : ": not dated"));
  }
#endif
}

// ---- owners and links ----------------------------------------------------------

// Windows: GetSecurityInfo's owner of a file the process made is the
// token's user (or, elevated, its default owner).
PROMISE(OwnerOfAFileMadeHereIsSelf) {
  SCRATCH;
  PutFile(At("mine"), "m");
  for (os::DWORD access : {os::GENERIC_READ, os::GENERIC_WRITE}) {
    os::HANDLE h = Open(At("mine"), access, kShareAll);
    REQUIRE(Valid(h));
    CHECK(OwnerOfFile(h) == FileOwner::Self);
    os::CloseHandle(h);
  }
}

// Windows: with FILE_FLAG_OPEN_REPARSE_POINT the handle is the link's own,
// whose attributes say so; the file it points to is never reached.
PROMISE(OpenReparsePointNeverFollowsALink) {
  SCRATCH;
  PutFile(At("target"), "kept");
  if (!PutLink(At("link"), At("target")))
    SKIP("this world makes no links (the fake has none; Wine lets a Windows program make none)");
  os::HANDLE h = Open(At("link"), kRW, 0, os::OPEN_EXISTING, os::FILE_FLAG_OPEN_REPARSE_POINT);
  if (Valid(h)) {
    os::BY_HANDLE_FILE_INFORMATION info = {};
    CHECK(os::GetFileInformationByHandle(h, &info) != 0);
    CHECK((info.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT) != 0);
    os::CloseHandle(h);
  }
  CHECK(!Valid(h) || !IsLinux());
  CHECK_EQ(Read(At("target")), std::string("kept"));
  // Without the flag the link is followed, as before.
  os::HANDLE followed = Open(At("link"), os::GENERIC_READ, kShareAll);
  CHECK(Valid(followed));
  if (Valid(followed)) os::CloseHandle(followed);
}

// Windows: the link count of a file with one name is 1, its size the
// bytes it holds.
PROMISE(FileInformationTellsSizeAndLinks) {
  SCRATCH;
  PutFile(At("f"), "12345");
  os::HANDLE h = Open(At("f"), os::GENERIC_READ, kShareAll);
  REQUIRE(Valid(h));
  os::BY_HANDLE_FILE_INFORMATION info = {};
  CHECK(os::GetFileInformationByHandle(h, &info) != 0);
  os::CloseHandle(h);
  CHECK_EQ(info.nNumberOfLinks, 1u);
  CHECK_EQ(info.nFileSizeLow, 5u);
  CHECK_EQ(info.nFileSizeHigh, 0u);
  CHECK_EQ(info.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY, 0u);
}

// ---- folders -----------------------------------------------------------------

namespace {
char Separator() { return dir.back(); }
std::string Attributes(os::DWORD attributes) {
  if (attributes == os::INVALID_FILE_ATTRIBUTES) return "none";
  std::string text;
  if (attributes & os::FILE_ATTRIBUTE_DIRECTORY) text += "D";
  if (attributes & os::FILE_ATTRIBUTE_REPARSE_POINT) text += "L";
  if (attributes & os::FILE_ATTRIBUTE_READONLY) text += "R";
  return text.empty() ? "-" : text;
}
std::string AttributesAt(const std::string &path) {
  return Attributes(os::GetFileAttributesA(path.c_str()));
}
// The current folder, and back to it when the promise ends.
struct KeepCurrentFolder {
  std::vector<char> room = std::vector<char>(kPathRoom, '\0');
  KeepCurrentFolder() { os::GetFullPathNameA(".", kPathRoom, room.data(), nullptr); }
  ~KeepCurrentFolder() { os::SetCurrentDirectoryA(room.data()); }
};
}  // namespace

// Windows: what stands at the name itself, a folder as DIRECTORY, nothing
// as INVALID_FILE_ATTRIBUTES; a link is a reparse point, with DIRECTORY
// when it names a folder, and is never followed.
PROMISE(AttributesTellWhatStandsAtANameAndALinkAsItself) {
  SCRATCH;
  PutFile(At("file"), "x");
  PutFolder(At("folder"));
  CHECK_EQ(AttributesAt(At("file")), std::string("-"));
  CHECK_EQ(AttributesAt(At("folder")), std::string("D"));
  CHECK_EQ(AttributesAt(At("absent")), std::string("none"));
  MakeReadOnly(At("file"));
  CHECK_EQ(AttributesAt(At("file")), std::string(WineAsRoot() ? "-" : "R"));
  if (!PutLink(At("folder link"), At("folder")) || !PutLink(At("file link"), At("file")))
    SKIP("this world makes no links (the fake has none; Wine lets a Windows program make none)");
  CHECK_EQ(AttributesAt(At("folder link")), std::string("DL"));
  CHECK_EQ(AttributesAt(At("file link")), std::string("L"));
  // A search tells each entry so too.
  os::WIN32_FIND_DATAA found = {};
  os::HANDLE find = os::FindFirstFileA(At("folder link").c_str(), &found);
  REQUIRE(find != OS_INVALID_HANDLE_VALUE);
  CHECK_EQ(Attributes(found.dwFileAttributes), std::string("DL"));
  os::FindClose(find);
}

// Windows: the read-only attribute set and cleared by name.
PROMISE(ReadOnlyAttributeIsSetAndCleared) {
  SCRATCH;
  PutFile(At("file"), "x");
  CHECK(os::SetFileAttributesA(At("file").c_str(), os::FILE_ATTRIBUTE_READONLY) != 0);
  if (!WineAsRoot()) {
    os::HANDLE writer = Open(At("file"), os::GENERIC_WRITE, kShareAll);
    CHECK(!Valid(writer));
    if (Valid(writer)) os::CloseHandle(writer);
  }
  CHECK(os::SetFileAttributesA(At("file").c_str(), os::FILE_ATTRIBUTE_NORMAL) != 0);
  os::HANDLE writer = Open(At("file"), os::GENERIC_WRITE, kShareAll);
  CHECK(Valid(writer));
  if (Valid(writer)) os::CloseHandle(writer);
  CHECK(os::SetFileAttributesA(At("absent").c_str(), os::FILE_ATTRIBUTE_NORMAL) == 0);
}

// Windows: a new folder once; never over anything, nor in a missing folder.
// (The Linux walk makes its folders with mkdirat: ATreeEndsWholeOrIsLetGo.)
WINDOWS_PROMISE(CreateDirectoryMakesAFolderOnce) {
  SCRATCH;
  CHECK(os::CreateDirectoryA(At("made").c_str(), nullptr) != 0);
  CHECK_EQ(AttributesAt(At("made")), std::string("D"));
  CHECK(os::CreateDirectoryA(At("made").c_str(), nullptr) == 0);
  PutFile(At("file"), "x");
  CHECK(os::CreateDirectoryA(At("file").c_str(), nullptr) == 0);
  CHECK_EQ(Read(At("file")), std::string("x"));
  CHECK(os::CreateDirectoryA((At("absent") + Separator() + "made").c_str(), nullptr) == 0);
}

// Windows: only an empty folder goes; a folder link goes itself and what it
// names stays whole.
WINDOWS_PROMISE(RemoveDirectoryTakesOnlyAnEmptyFolderOrALink) {
  SCRATCH;
  PutFolder(At("full"));
  PutFile(At("full") + Separator() + "inside", "kept");
  CHECK(os::RemoveDirectoryA(At("full").c_str()) == 0);
  CHECK_EQ(Read(At("full") + Separator() + "inside"), std::string("kept"));
  PutFile(At("file"), "x");
  CHECK(os::RemoveDirectoryA(At("file").c_str()) == 0);
  CHECK(Present(At("file")));
  PutFolder(At("empty"));
  CHECK(os::RemoveDirectoryA(At("empty").c_str()) != 0);
  CHECK(!Present(At("empty")));
  if (!PutLink(At("link"), At("full")))
    SKIP("this world makes no links (the fake has none; Wine lets a Windows program make none)");
  CHECK(os::RemoveDirectoryA(At("link").c_str()) != 0);
  CHECK(!Present(At("link")));
  CHECK_EQ(Read(At("full") + Separator() + "inside"), std::string("kept"));
}

// Windows: a deletion through a handle opened with DELETE takes what the
// handle was opened on, once it closes: a file, an empty folder; a folder
// that holds anything refuses it, and so does a read-only file until the
// same handle clears the attribute.  (Wine: as Windows, the name then
// removed only while it is still the handle's file.)
WINDOWS_PROMISE(DeletionThroughAHandleTakesWhatItWasOpenedOn) {
  SCRATCH;
  const os::DWORD access = os::DELETE | os::FILE_READ_ATTRIBUTES | os::FILE_WRITE_ATTRIBUTES;
  const os::DWORD asItStands = os::FILE_FLAG_BACKUP_SEMANTICS | os::FILE_FLAG_OPEN_REPARSE_POINT;
  os::FILE_DISPOSITION_INFO deleted = {};
  deleted.DeleteFile = 1;
  PutFolder(At("full"));
  PutFile(At("full") + Separator() + "inside", "kept");
  os::HANDLE h = Open(At("full"), access, kShareAll, os::OPEN_EXISTING, asItStands);
  REQUIRE(Valid(h));
  CHECK(os::SetFileInformationByHandle(h, os::FileDispositionInfo, &deleted, sizeof deleted) == 0);
  os::CloseHandle(h);
  CHECK_EQ(Read(At("full") + Separator() + "inside"), std::string("kept"));
  PutFolder(At("empty"));
  h = Open(At("empty"), access, kShareAll, os::OPEN_EXISTING, asItStands);
  REQUIRE(Valid(h));
  CHECK(os::SetFileInformationByHandle(h, os::FileDispositionInfo, &deleted, sizeof deleted) != 0);
  os::CloseHandle(h);
  CHECK(!Present(At("empty")));
  PutFile(At("read-only"), "x");
  MakeReadOnly(At("read-only"));
  h = Open(At("read-only"), access, kShareAll, os::OPEN_EXISTING, asItStands);
  REQUIRE(Valid(h));
  CHECK(os::SetFileInformationByHandle(h, os::FileDispositionInfo, &deleted, sizeof deleted) == 0);
  os::FILE_BASIC_INFO basic = {};
  basic.FileAttributes = os::FILE_ATTRIBUTE_NORMAL;
  CHECK(os::SetFileInformationByHandle(h, os::FileBasicInfo, &basic, sizeof basic) != 0);
  CHECK(os::SetFileInformationByHandle(h, os::FileDispositionInfo, &deleted, sizeof deleted) != 0);
  os::CloseHandle(h);
  CHECK(!Present(At("read-only")));
  PutFile(At("unasked"), "x");
  h = Open(At("unasked"), os::FILE_READ_ATTRIBUTES, kShareAll, os::OPEN_EXISTING, asItStands);
  REQUIRE(Valid(h));
  CHECK(os::SetFileInformationByHandle(h, os::FileDispositionInfo, &deleted, sizeof deleted) == 0);
  os::CloseHandle(h);
  CHECK(Present(At("unasked")));
}

// Windows: a folder renames with all it holds, onto a free name only.
PROMISE(MoveOfAFolderTakesWhatItHolds) {
  SCRATCH;
  PutFolder(At("a"));
  PutFolder(At("a") + Separator() + "sub");
  PutFile(At("a") + Separator() + "sub" + Separator() + "f", "deep");
  CHECK(Move(At("a"), At("b"), 0));
  CHECK(!Present(At("a")));
  CHECK_EQ(Read(At("b") + Separator() + "sub" + Separator() + "f"), std::string("deep"));
  PutFolder(At("c"));
  CHECK(!Move(At("b"), At("c"), 0));
  CHECK(Present(At("b")));
}

// Windows refuses to rename a folder that has a file open inside
// (ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION from GetLastError); the
// fake keeps that rule.  Wine renames it (as Linux does): there the folder
// swap's wait for the processes inside is all that stands in for it.
PROMISE(FolderWithAnOpenFileInsideIsNotRenamedOnWindows) {
  SCRATCH;
  PutFolder(At("a"));
  PutFile(At("a") + Separator() + "f", "x");
  os::HANDLE held = Open(At("a") + Separator() + "f", os::GENERIC_READ, os::FILE_SHARE_READ);
  REQUIRE(Valid(held));
  const bool moved = Move(At("a"), At("b"), 0);
  const os::DWORD error = moved ? 0 : os::GetLastError();
  os::CloseHandle(held);
  if (IsLinux() || IsWine()) {
    CHECK(moved);
  } else {
    CHECK(!moved);
    CHECK(error == os::ERROR_ACCESS_DENIED || error == os::ERROR_SHARING_VIOLATION);
  }
}

// Windows refuses to rename a folder that is, or holds, another process's
// current folder (ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION), as it
// refuses one with a file open inside; a standard user's run meets it for
// any process of the user's that was started there.  Wine renames it, as
// Linux does (skipped there).  Held to the fake, whose processes' current
// folders stand in the way.
WINDOWS_PROMISE(FolderHoldingAnotherProcesssCurrentFolderIsNotRenamed) {
  SCRATCH;
  PutFolder(At("a"));
  PutFolder(At("a") + Separator() + "sub");
  if (!CurrentFolderOfAnotherProcess(At("a") + Separator() + "sub"))
    SKIP("Wine renames a folder that is another process's current folder");
  const bool moved = Move(At("a"), At("b"), 0);
  const os::DWORD error = moved ? 0 : os::GetLastError();
  CHECK(!moved);
  CHECK(error == os::ERROR_ACCESS_DENIED || error == os::ERROR_SHARING_VIOLATION);
  CHECK(Present(At("a")));
}

// Windows: a file held without delete sharing does not move, and the last
// error says a sharing violation.  (Linux: nothing is held so; see
// NoStrangersLockStopsAnything.)
WINDOWS_PROMISE(HeldFileMoveTellsASharingViolation) {
  SCRATCH;
  PutFile(At("f"), "x");
  os::HANDLE held = Open(At("f"), os::GENERIC_READ, os::FILE_SHARE_READ);
  REQUIRE(Valid(held));
  CHECK(!Move(At("f"), At("g"), 0));
  CHECK_EQ(os::GetLastError(), os::ERROR_SHARING_VIOLATION);
  os::CloseHandle(held);
  CHECK(Move(At("f"), At("g"), 0));
}

// Windows: the full path of a relative name, by the text alone, against
// the current folder, which SetCurrentDirectoryA sets (and refuses to set
// to a missing folder).
PROMISE(FullPathIsWorkedOutAgainstTheCurrentFolder) {
  SCRATCH;
  KeepCurrentFolder keep;
  PutFolder(At("here"));
  CHECK(os::SetCurrentDirectoryA(At("here").c_str()) != 0);
  std::vector<char> room(kPathRoom, '\0');
  const std::string relative = std::string("..") + Separator() + "x" + Separator() + "." +
                               Separator() + "y";
  os::DWORD length = os::GetFullPathNameA(relative.c_str(), kPathRoom, room.data(), nullptr);
  CHECK_EQ(std::string(room.data(), length), At("x") + Separator() + "y");
  CHECK(os::GetFullPathNameA(relative.c_str(), 3, room.data(), nullptr) > 3);
  CHECK(os::SetCurrentDirectoryA(At("absent").c_str()) == 0);
}

// Windows: the final path names the same file, with no link on the way.
// (Linux: FinalPathOfANameIsTheKernelsOwn.)
WINDOWS_PROMISE(FinalPathNamesTheFileWithLinksResolved) {
  SCRATCH;
  PutFolder(At("real"));
  PutFile(At("real") + Separator() + "f", "x");
  os::HANDLE h = Open(At("real") + Separator() + "f", 0, kShareAll, os::OPEN_EXISTING,
                      os::FILE_FLAG_BACKUP_SEMANTICS);
  REQUIRE(Valid(h));
  std::vector<char> room(kPathRoom, '\0');
  os::DWORD length = os::GetFinalPathNameByHandleA(
      h, room.data(), kPathRoom, os::FILE_NAME_NORMALIZED | os::VOLUME_NAME_DOS);
  os::CloseHandle(h);
  REQUIRE(length > 0 && length < kPathRoom);
  Identity named, final;
  CHECK(IdentityOf(At("real") + Separator() + "f", &named));
  CHECK(IdentityOf(std::string(room.data(), length), &final));
  CHECK(named == final);
  if (!PutLink(At("link"), At("real")))
    SKIP("this world makes no links (the fake has none; Wine lets a Windows program make none)");
  h = Open(At("link") + Separator() + "f", 0, kShareAll, os::OPEN_EXISTING,
           os::FILE_FLAG_BACKUP_SEMANTICS);
  REQUIRE(Valid(h));
  length = os::GetFinalPathNameByHandleA(h, room.data(), kPathRoom, 0);
  os::CloseHandle(h);
  const std::string through(room.data(), length);
  CHECK(through.find(Separator() + std::string("link") + Separator()) == std::string::npos);
  CHECK(IdentityOf(through, &final) && named == final);
}

// Windows: SetSecurityInfo gives the second folder the first one's access
// list (it says yes); Linux: the owner, group and mode.
PROMISE(FolderAccessIsCopied) {
  SCRATCH;
  PutFolder(At("old"));
  PutFolder(At("new"));
#ifndef _WIN32
  if (IsLinux()) {
    ::chmod(At("old").c_str(), 0751);
    ::chmod(At("new").c_str(), 0700);
  }
#endif
  os::HANDLE from = Open(At("old"), os::GENERIC_READ, kShareAll, os::OPEN_EXISTING,
                         os::FILE_FLAG_BACKUP_SEMANTICS);
  os::HANDLE to = Open(At("new"), os::READ_CONTROL | os::WRITE_DAC, kShareAll, os::OPEN_EXISTING,
                       os::FILE_FLAG_BACKUP_SEMANTICS);
  REQUIRE(Valid(from) && Valid(to));
  CHECK(CopyFolderAccess(from, to));
  os::CloseHandle(to);
  os::CloseHandle(from);
#ifndef _WIN32
  if (IsLinux()) {
    struct stat st;
    CHECK(::stat(At("new").c_str(), &st) == 0 && (st.st_mode & 07777) == 0751);
  }
#endif
}

// Windows: "open" with a folder starts the program there.
PROMISE(ShellOpenStartsTheProgramInTheFolderGiven) {
  SCRATCH;
  PutFolder(At("work"));
  const std::string marker = "ran-here";
  std::string program = ShellProgram(marker);
  os::HINSTANCE result = os::ShellExecuteA(nullptr, "open", program.c_str(), "",
                                           At("work").c_str(), os::SW_SHOWNORMAL);
  CHECK(reinterpret_cast<std::intptr_t>(result) > 32);
  CHECK(ShellProgramRanIn(program, At("work"), marker));
}

// Windows: the Restart Manager names no holder of a file no one holds
// (Wine: it names none ever, which the folder swap's waited renames and
// its owner report stand in for).  The fake names a process whose hold it
// was told of.
WINDOWS_PROMISE(RestartManagerAnswersForAFileNoOneHolds) {
  SCRATCH;
  PutFile(At("f"), "x");
  std::vector<os::DWORD> pids = {12345};
  if (!ProcessesHoldingFiles({At("f")}, &pids))
    SKIP("no Restart Manager here (Windows before Vista)");
  CHECK(pids.empty());
}

// Windows: the Restart Manager names, with any rights, the process that
// holds a file open, for a standard user too (its session's processes).
// Wine's Restart Manager is a stub that names no one, ever (skipped there;
// the folder swap's waited renames and the owner tool stand in); held to
// the fake, which names the holder it was told of.
WINDOWS_PROMISE(RestartManagerNamesTheProcessThatHoldsAFile) {
  SCRATCH;
  PutFile(At("f"), "x");
  unsigned long holder = 0;
  if (!HoldInAnotherProcess(At("f"), &holder))
    SKIP("Wine's Restart Manager names no holder (a stub)");
  std::vector<os::DWORD> pids;
  REQUIRE(ProcessesHoldingFiles({At("f")}, &pids));
  CHECK_EQ(pids.size(), static_cast<std::size_t>(1));
  if (!pids.empty()) CHECK_EQ(static_cast<unsigned long>(pids[0]), holder);
}

// How long a child may take to end.  Idle, well under a second; a loaded
// machine that also builds and runs Wine can stretch that many times, and
// ctest's own limit still ends a child that never ends.
const os::DWORD kChildEndsMs = 45000;

// Linux: a child whose current folder lies inside a folder uses it, as
// /proc names it; the updater never uses one.
LINUX_PROMISE(AChildsCurrentFolderIsInUse) {
  SCRATCH;
  KeepCurrentFolder keep;
  PutFolder(At("cwd"));
  ChildCommand("wait");  // puts the child's program in place
  FileIdentity folder;
  REQUIRE(IdentityOf(At("cwd"), &folder));
  CHECK(ProcessesUsingFolder(folder, {}).empty());
  REQUIRE(os::SetCurrentDirectoryA(At("cwd").c_str()) != 0);
  os::HANDLE readEnd = nullptr;
  os::PROCESS_INFORMATION info = {};
  const bool started = StartTool(ChildProgram(), {"--child", "wait"}, &readEnd, &info);
  os::SetCurrentDirectoryA(keep.room.data());
  REQUIRE(started);
  bool named = false;
  for (const FolderUser &user : ProcessesUsingFolder(folder, {}))
    named = named || user.pid == info.dwProcessId;
  CHECK(named);
  os::TerminateProcess(info.hProcess, 0);
  os::WaitForSingleObject(info.hProcess, kChildEndsMs);
  os::CloseHandle(info.hThread);
  os::CloseHandle(info.hProcess);
  os::CloseHandle(readEnd);
}

// ---- code pages ----------------------------------------------------------------
// The logs write a path in the system's ANSI code page when the 8-bit calls
// speak UTF-8 and the system's code page is another one.

// Windows: CP_UTF8 text sizes, then converts, to UTF-16 units.
WINDOWS_PROMISE(Utf8ConvertsToUtf16) {
  SCRATCH;
  const char text[] = "a\xC3\xA9\xE2\x82\xAC";  // a, e-acute, euro sign
  int units = os::MultiByteToWideChar(os::CP_UTF8, 0, text, -1, nullptr, 0);
  CHECK_EQ(units, 4);
  os::WCHAR wide[8] = {};
  CHECK_EQ(os::MultiByteToWideChar(os::CP_UTF8, 0, text, -1, wide, 8), 4);
  CHECK_EQ(static_cast<unsigned>(wide[1]), 0xE9u);
  CHECK_EQ(static_cast<unsigned>(wide[2]), 0x20ACu);
}

// Windows: with WC_NO_BEST_FIT_CHARS a character that code page 1252 lacks
// becomes the default character, never a look-alike ('A' for A-macron).
WINDOWS_PROMISE(NoBestFitGivesTheDefaultCharacter) {
  SCRATCH;
  const os::WCHAR wide[] = {u'x', 0x0100, 0};
  int size = os::WideCharToMultiByte(1252, os::WC_NO_BEST_FIT_CHARS, wide, -1, nullptr, 0, "?",
                                     nullptr);
  CHECK_EQ(size, 3);
  char out[8] = {};
  os::BOOL usedDefault = 0;
  CHECK_EQ(os::WideCharToMultiByte(1252, os::WC_NO_BEST_FIT_CHARS, wide, -1, out, 8, "?",
                                   &usedDefault),
           3);
  CHECK_EQ(std::string(out), std::string("x?"));
}

// Windows: HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage holds "ACP",
// the ANSI code page as decimal text.
WINDOWS_PROMISE(RegistryTellsTheAnsiCodePage) {
  SCRATCH;
  os::HKEY key = nullptr;
  os::LONG opened = os::RegOpenKeyExA(OS_HKEY_LOCAL_MACHINE,
                                      "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0,
                                      os::KEY_QUERY_VALUE, &key);
  REQUIRE(opened == os::ERROR_SUCCESS);
  char value[16] = {};
  os::DWORD type = 0, size = sizeof value - 1;
  CHECK_EQ(os::RegQueryValueExA(key, "ACP", nullptr, &type, reinterpret_cast<os::BYTE *>(value),
                                &size),
           os::ERROR_SUCCESS);
  CHECK_EQ(type, os::REG_SZ);
  CHECK(value[0] >= '1' && value[0] <= '9');
  os::RegCloseKey(key);
}

// Windows: an exe without a manifest asking for UTF-8 (as this one) has
// the system's ANSI code page, the one the registry records.
WINDOWS_PROMISE(AnsiCodePageIsTheSystems) {
  SCRATCH;
  os::UINT active = os::GetACP();
  os::HKEY key = nullptr;
  REQUIRE(os::RegOpenKeyExA(OS_HKEY_LOCAL_MACHINE,
                            "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0,
                            os::KEY_QUERY_VALUE, &key) == os::ERROR_SUCCESS);
  char value[16] = {};
  os::DWORD type = 0, size = sizeof value - 1;
  REQUIRE(os::RegQueryValueExA(key, "ACP", nullptr, &type, reinterpret_cast<os::BYTE *>(value),
                               &size) == os::ERROR_SUCCESS);
  os::RegCloseKey(key);
  CHECK_EQ(std::to_string(active), std::string(value));
}

// Linux: the 8-bit calls speak UTF-8, as Linux names are, and no other code
// page is known: the logs keep every text as it is.
LINUX_PROMISE(LogsKeepTheBytesOfEveryName) {
  SCRATCH;
  for (const char *name : {"a\xC3\xA9\xE2\x82\xAC", "\xE3\x82\xBD\\x", "\xFF\xFE"})
    CHECK_EQ(LogText(name), std::string(name));
}

// ---- processes and the process itself ---------------------------------------

// Windows: the running process opens by its id and, waited for, times out.
PROMISE(OwnProcessOpensAndDoesNotSignal) {
  SCRATCH;
  os::HANDLE self = os::OpenProcess(os::SYNCHRONIZE, os::FALSE, os::GetCurrentProcessId());
  REQUIRE(self != nullptr);
  CHECK_EQ(os::WaitForSingleObject(self, 20), os::WAIT_TIMEOUT);
  CHECK(os::CloseHandle(self) != 0);
}

// Windows: null (ERROR_INVALID_PARAMETER) for an id no process has.
PROMISE(OpenProcessOfNoProcessGivesNull) {
  SCRATCH;
  CHECK(os::OpenProcess(os::SYNCHRONIZE, os::FALSE, 0x7FFFFFF0u) == nullptr);
}

// Windows: a snapshot lists the running process.
WINDOWS_PROMISE(SnapshotListsTheRunningProcess) {
  SCRATCH;
  os::HANDLE snapshot = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPPROCESS, 0);
  REQUIRE(snapshot != nullptr && snapshot != OS_INVALID_HANDLE_VALUE);
  os::PROCESSENTRY32 entry = os::PROCESSENTRY32();
  entry.dwSize = sizeof entry;
  bool found = false;
  for (os::BOOL more = os::Process32First(snapshot, &entry); more && !found;
       more = os::Process32Next(snapshot, &entry))
    found = entry.th32ProcessID == os::GetCurrentProcessId();
  os::CloseHandle(snapshot);
  CHECK(found);
}

// Linux: the parent's lookup names only the one proven at the start, never
// the process that holds the updater now: a program that proved none (this
// one) has parent 0, whoever started it.
LINUX_PROMISE(ParentLookupNamesNoUnprovenParent) {
  SCRATCH;
  CHECK_EQ(LookUpParent(), 0);
}

// Linux: a host's start only from a proven parent (the end-to-end folder
// rows hold what one gives); a program that proved none gets none, not its
// parent's executable nor any file its command line names.
LINUX_PROMISE(NoHostStartWithoutAProvenParent) {
  SCRATCH;
  std::string program = "untouched";
  std::vector<std::string> arguments = {"untouched"};
  CHECK(!GetHostStart(&program, &arguments));
  CHECK_EQ(program, std::string());
  CHECK_EQ(Joined(arguments), std::string());
}

// Linux: process 1 is named as the host only by the proof taken at the
// start (the end-to-end rows in a pid namespace hold what one gives); a
// program that took none is told no such thing, whoever process 1 is.
LINUX_PROMISE(NoNamespaceInitWithoutAProof) {
  SCRATCH;
  CHECK(!HostIsNamespaceInit());
}

// Windows (Vista on): a buffer too small takes size - 1 bytes and a NUL,
// and the call returns size.  Only the size is relied on (the caller then
// grows its buffer): Wine, like Windows XP, writes size bytes and no NUL.
WINDOWS_PROMISE(ModuleFileNameTooLongReturnsTheSize) {
  SCRATCH;
  char name[4] = {'?', '?', '?', '?'};
  CHECK_EQ(os::GetModuleFileNameA(nullptr, name, sizeof name), 4u);
  char whole[1024] = {};
  os::DWORD length = os::GetModuleFileNameA(nullptr, whole, sizeof whole);
  CHECK(length > 3 && length < sizeof whole);
  CHECK_EQ(std::string(name, 3), std::string(whole, 3));
  if (!IsWine()) CHECK_EQ(name[3], '\0');
}

#ifdef CONTRACT_LINUX_BACKEND
// Linux: the updater's own path names the running program by a path that
// holds from any folder, as /proc/self/exe does, not as argv[0] or the
// folder it was started from spell it.
LINUX_PROMISE(OwnPathNamesTheRunningProgram) {
  SCRATCH;
  const std::string own = LookUpOwnPath();
  REQUIRE(!own.empty() && own[0] == '/');
  struct stat named, running;
  REQUIRE(stat(own.c_str(), &named) == 0 && stat("/proc/self/exe", &running) == 0);
  CHECK(named.st_dev == running.st_dev && named.st_ino == running.st_ino);
}
#endif

// Windows: the tick count moves on by at least the time slept, give or
// take its resolution (10 to 16 ms): a loop bounded by it ends.  Wine reads
// it from a page its server updates, which falls behind on a loaded
// machine: there it must catch up within a few seconds.
PROMISE(TickCountMovesOnWithSleep) {
  SCRATCH;
  os::DWORD before = os::GetTickCount();
  os::Sleep(100);
  for (int nap = 0; nap < 500 && os::GetTickCount() - before < 100 - 16; ++nap) os::Sleep(10);
  CHECK(os::GetTickCount() - before >= 100 - 16);
}

// Windows: 0 for a variable that is not set.
PROMISE(UnsetVariableReadsAsZero) {
  SCRATCH;
  char value[16] = {};
  CHECK_EQ(os::GetEnvironmentVariableA("UPDATER_CONTRACT_NEVER_SET", value, sizeof value), 0u);
}

// Windows: a variable set to nothing is told from one not set: asked with
// no room it needs the room of its NUL, asked with room its length is 0
// (Wine then writes no NUL: nothing is relied on of the buffer).
PROMISE(VariableSetToNothingIsToldFromUnset) {
  SCRATCH;
  const std::string nothing;
  std::unique_ptr<std::string> before = SetVariable("UPDATER_CONTRACT_EMPTY", &nothing);
  CHECK_EQ(os::GetEnvironmentVariableA("UPDATER_CONTRACT_EMPTY", nullptr, 0), 1u);
  char value[8] = {};
  CHECK_EQ(os::GetEnvironmentVariableA("UPDATER_CONTRACT_EMPTY", value, sizeof value), 0u);
  CHECK_EQ(os::GetEnvironmentVariableA("UPDATER_CONTRACT_NEVER_SET", nullptr, 0), 0u);
  SetVariable("UPDATER_CONTRACT_EMPTY", before.get());
}

// Windows: a variable removed reads as unset (and is not in the
// environment block that later children inherit); removing it again
// succeeds.
PROMISE(RemovedVariableIsGoneForWhatStartsLater) {
  SCRATCH;
  const std::string value = "meant for the updater";
  std::unique_ptr<std::string> before = SetVariable("UPDATER_CONTRACT_REMOVED", &value);
  char read[64] = {};
  CHECK(os::GetEnvironmentVariableA("UPDATER_CONTRACT_REMOVED", read, sizeof read) > 0);
  CHECK(os::SetEnvironmentVariableA("UPDATER_CONTRACT_REMOVED", nullptr) != 0);
  CHECK_EQ(os::GetEnvironmentVariableA("UPDATER_CONTRACT_REMOVED", read, sizeof read), 0u);
  CHECK(os::SetEnvironmentVariableA("UPDATER_CONTRACT_REMOVED", nullptr) != 0);  // once more
  SetVariable("UPDATER_CONTRACT_REMOVED", before.get());
}

// Windows: the FAT packing (seconds halved); 0 before 1980.  (Linux dates
// a log in its own terms: PresenceOfALogAsksItsDate.)
WINDOWS_PROMISE(DosDateTimePacksTheFatWay) {
  SCRATCH;
  // 2026-01-15 12:34:56 UTC in 100 ns units since 1601.
  const std::uint64_t ticks = 134129540960000000ULL;
  os::FILETIME time = {static_cast<os::DWORD>(ticks), static_cast<os::DWORD>(ticks >> 32)};
  os::WORD date = 0, clock = 0;
  CHECK(os::FileTimeToDosDateTime(&time, &date, &clock) != 0);
  CHECK_EQ(date, static_cast<os::WORD>(((2026 - 1980) << 9) | (1 << 5) | 15));
  CHECK_EQ(clock, static_cast<os::WORD>((12 << 11) | (34 << 5) | (56 / 2)));
  os::FILETIME early = {0, 0x01000000};  // 1601 and a bit
  CHECK(os::FileTimeToDosDateTime(&early, &date, &clock) == 0);
}

// ---- child processes and pipes ----------------------------------------------

namespace {

const os::DWORD kControlRights =
    os::SYNCHRONIZE | os::PROCESS_QUERY_INFORMATION | os::PROCESS_TERMINATE;

struct Child {
  os::PROCESS_INFORMATION info = {};
  bool started = false;
};

// Every child a promise starts, for EndChildrenLeftBehind.
void Remember(const os::PROCESS_INFORMATION &child);

#ifdef CONTRACT_LINUX_BACKEND
// The child's arguments: "--child", then the words of what.
std::vector<std::string> ChildArguments(const std::string &what) {
  std::vector<std::string> words = {"--child"};
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type blank = what.find(' ', start);
    words.push_back(what.substr(start, blank - start));
    if (blank == std::string::npos) return words;
    start = blank + 1;
  }
}
#endif

// Starts a child that stands for a parent the logic meets through these
// calls, the way the system starts programs: on Linux straight (its output
// goes nowhere), elsewhere from a command line with null standard handles:
// a child left running must not hold the test runner's output open.
Child StartChild(const std::string &what) {
  std::string line = ChildCommand(what);
  Child child;
#ifdef CONTRACT_LINUX_BACKEND  // Linux has no command line to start from
  os::HANDLE readEnd = nullptr;
  child.started = StartTool(ChildProgram(), ChildArguments(what), &readEnd, &child.info);
  if (child.started) {
    os::CloseHandle(readEnd);
    Remember(child.info);
  }
  return child;
#else
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  os::STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = os::STARTF_USESTDHANDLES;
  // No console either: Wine gives a console child a console host of its
  // own, which outlives the child when it is ended and keeps the runner's
  // output open.
  const os::DWORD kDetachedProcess = 0x8;
  child.started = os::CreateProcessA(nullptr, text.data(), nullptr, nullptr, os::FALSE,
                                     kDetachedProcess, nullptr, nullptr, &startup,
                                     &child.info) != 0;
  if (child.started) Remember(child.info);
#endif
  return child;
}

// Windows names a process's program only once its loader has run: the
// parent the logic meets has long done so, a child just started may not
// have yet (under Wine on a loaded machine, seconds later).  Also the moment
// from which ending it is ending a running program (Wine may miss a process
// still starting).
bool ProgramOf(os::HANDLE process, std::string *program) {
  char named[1024] = {};
  for (os::DWORD waited = 0; waited < kChildEndsMs; waited += 50) {
    if (os::GetModuleFileNameExA(process, nullptr, named, sizeof named) != 0) {
      *program = named;
      return true;
    }
    os::Sleep(50);
  }
  return false;
}

void EndChild(Child &child) {
  if (!child.started) return;
  os::TerminateProcess(child.info.hProcess, 0);
  os::WaitForSingleObject(child.info.hProcess, kChildEndsMs);
  os::CloseHandle(child.info.hThread);
  os::CloseHandle(child.info.hProcess);
  child.started = false;
}

// Linux: with no parent proven, the wait is for the user's own processes
// that run the run's file (here one that names it as a whole argument),
// through one handle that signals once the last of them has ended; while
// none runs there is nothing to wait on.
LINUX_PROMISE(UnprovenHostsAreWaitedForUntilTheLastEnds) {
  SCRATCH;
  PutFile(At("app.py"), "print()\n");
  RunStart run;
  run.file = At("app.py");
  ProveParent(run);
  CHECK(OpenWaitedFor(0) == nullptr);
  Child first = StartChild("wait " + At("app.py"));
  Child second = StartChild("wait " + At("app.py"));
  REQUIRE(first.started && second.started);
  os::HANDLE hosts = OpenWaitedFor(0);
  REQUIRE(hosts != nullptr);
  CHECK_EQ(os::WaitForSingleObject(hosts, 200), os::WAIT_TIMEOUT);
  EndChild(first);
  CHECK_EQ(os::WaitForSingleObject(hosts, 200), os::WAIT_TIMEOUT);
  EndChild(second);
  CHECK_EQ(os::WaitForSingleObject(hosts, kChildEndsMs), os::WAIT_OBJECT_0);
  os::CloseHandle(hosts);
}

std::uint64_t Ticks(const os::FILETIME &time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

#ifdef CONTRACT_LINUX_BACKEND
// Linux starts nothing from a command line: only the Windows promises,
// never instantiated here, name it.
[[maybe_unused]] bool StartHeard(const std::string &, os::PROCESS_INFORMATION *, os::HANDLE *) {
  return false;
}
#else
// Starts a command line with a pipe's write end as the child's output and
// error, and the read end kept from it, as the logic hears a tool.  The
// caller closes the three handles it gets.
bool StartHeard(const std::string &line, os::PROCESS_INFORMATION *child, os::HANDLE *readEnd) {
  os::SECURITY_ATTRIBUTES inheritable = {sizeof(os::SECURITY_ATTRIBUTES), nullptr, os::TRUE};
  os::HANDLE writeEnd = nullptr;
  if (!os::CreatePipe(readEnd, &writeEnd, &inheritable, 0)) return false;
  bool kept = os::SetHandleInformation(*readEnd, os::HANDLE_FLAG_INHERIT, 0) != 0;
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  os::STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = os::STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  bool started = os::CreateProcessA(nullptr, text.data(), nullptr, nullptr, os::TRUE,
                                    os::CREATE_NO_WINDOW | os::NORMAL_PRIORITY_CLASS, nullptr,
                                    nullptr, &startup, child) != 0;
  // Our copy of the write end must go, or the pipe never reports the end.
  os::CloseHandle(writeEnd);
  if (!started) os::CloseHandle(*readEnd);
  if (started) Remember(*child);
  return kept && started;
}
#endif

// A child told what to do, heard the system's way: on Linux started
// straight, elsewhere from its command line.
bool StartHeardChild(const std::string &what, os::PROCESS_INFORMATION *child,
                     os::HANDLE *readEnd) {
  std::string line = ChildCommand(what);
#ifdef CONTRACT_LINUX_BACKEND
  const bool started = StartTool(ChildProgram(), ChildArguments(what), readEnd, child);
  if (started) Remember(*child);
  return started;
#else
  return StartHeard(line, child, readEnd);
#endif
}

// What comes through the pipe until no writer is left (kChildEndsMs at most).
std::string Heard(os::HANDLE readEnd) {
  std::string heard;
  for (os::DWORD waited = 0; waited < kChildEndsMs;) {
    os::DWORD available = 0;
    if (!os::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      os::Sleep(50);
      waited += 50;
      continue;
    }
    char buffer[64] = {};
    os::DWORD got = 0;
    if (!os::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr)) break;
    heard.append(buffer, got);
  }
  return heard;
}

// What a heard child wrote, until it ended: it and its thread signal, and
// the pipe then reports no writer.  Closes the three handles.
void ExpectHeardToTheEnd(const os::PROCESS_INFORMATION &child, os::HANDLE readEnd,
                         const std::string &expected) {
  CHECK_EQ(Heard(readEnd), expected);
  CHECK_EQ(os::WaitForSingleObject(child.hProcess, kChildEndsMs), os::WAIT_OBJECT_0);
  CHECK_EQ(os::WaitForSingleObject(child.hThread, kChildEndsMs), os::WAIT_OBJECT_0);
  os::DWORD available = 0;
  CHECK(os::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) == 0);
  os::CloseHandle(child.hThread);
  os::CloseHandle(child.hProcess);
  os::CloseHandle(readEnd);
}

bool CreationTime(os::HANDLE process, std::uint64_t *ticks) {
  os::FILETIME creation = {}, exit = {}, kernel = {}, user = {};
  if (!os::GetProcessTimes(process, &creation, &exit, &kernel, &user)) return false;
  *ticks = Ticks(creation);
  return true;
}

// A child is known by its id and start, so that a process that took the id
// over since is never touched.
struct Started {
  os::DWORD id;
  std::uint64_t created;
};
std::vector<Started> started;

void Remember(const os::PROCESS_INFORMATION &child) {
  // The fake's children follow their scripts and end with them.
  if (!IsWine() && !IsLinux()) return;
  std::uint64_t created = 0;
  if (CreationTime(child.hProcess, &created)) started.push_back({child.dwProcessId, created});
}

}  // namespace

// A promise that stopped early may leave a child running ("wait" runs a
// minute, "exit" as long should ExitProcess return): it must not run on
// into the promises after it in the same process.
void contract::EndChildrenLeftBehind() {
  for (const Started &child : started) {
    os::HANDLE process = os::OpenProcess(kControlRights, os::FALSE, child.id);
    if (process == nullptr) continue;
    std::uint64_t created = 0;
    if (CreationTime(process, &created) && created == child.created &&
        os::WaitForSingleObject(process, 0) == os::WAIT_TIMEOUT) {
      os::TerminateProcess(process, 0);
      os::WaitForSingleObject(process, kChildEndsMs);
    }
    os::CloseHandle(process);
  }
  started.clear();
}

// A pipe as the logic's own way makes one: Windows, CreatePipe; Linux,
// pipe(2), its read end handed to the backend as the owner tool's is.
struct TestPipe {
  os::HANDLE readEnd = nullptr;
#ifdef CONTRACT_LINUX_BACKEND
  int writer = -1;
  bool Open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd = posix::PipeReadHandle(ends[0]);
    writer = ends[1];
    return true;
  }
  bool Write(const std::string &text) {
    return write(writer, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  bool CloseWriter() { return close(writer) == 0; }
#else
  os::HANDLE writer = nullptr;
  bool Open() {
    os::SECURITY_ATTRIBUTES inheritable = {sizeof(os::SECURITY_ATTRIBUTES), nullptr, os::TRUE};
    return os::CreatePipe(&readEnd, &writer, &inheritable, 0) != 0;
  }
  bool Write(const std::string &text) {
    os::DWORD put = 0;
    return os::WriteFile(writer, text.data(), static_cast<os::DWORD>(text.size()), &put,
                         nullptr) != 0 &&
           put == text.size();
  }
  bool CloseWriter() { return os::CloseHandle(writer) != 0; }
#endif
};

// Bytes written into a pipe wait there, PeekNamedPipe counts them without
// taking them, and once no writer is left and they are read, both
// PeekNamedPipe and ReadFile give FALSE (Windows: ERROR_BROKEN_PIPE).
PROMISE(PipeDrainsThenReportsNoWriter) {
  SCRATCH;
  TestPipe pipe;
  REQUIRE(pipe.Open());
  os::HANDLE readEnd = pipe.readEnd;
  os::DWORD available = 99;
  CHECK(os::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) != 0);
  CHECK_EQ(available, 0u);
  CHECK(pipe.Write("abc"));
  CHECK(pipe.CloseWriter());
  CHECK(os::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) != 0);
  CHECK_EQ(available, 3u);
  char buffer[16] = {};
  os::DWORD got = 0;
  CHECK(os::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) != 0);
  CHECK_EQ(std::string(buffer, got), std::string("abc"));
  CHECK(os::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) == 0);
  CHECK(os::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) == 0);
  CHECK(os::CloseHandle(readEnd) != 0);
}

// Windows: the logic's own way to hear a tool: "<interpreter> /C "<tool>
// <arguments>"", the pipe's write end as the child's output and error, the
// read end kept from it.  What the tool writes comes through; once it and
// the interpreter have ended, both handles signal and the pipe reports no
// writer.
WINDOWS_PROMISE(ChildWritesThroughTheInterpreterIntoThePipe) {
  SCRATCH;
  os::PROCESS_INFORMATION child = {};
  os::HANDLE readEnd = nullptr;
  REQUIRE(StartHeard(Interpreter() + " /C \"" + ChildCommand("write hello") + "\"", &child,
                     &readEnd));
  ExpectHeardToTheEnd(child, readEnd, "hello");
}

// Windows: CreateProcessA gives FALSE for a program that does not exist.
WINDOWS_PROMISE(MissingProgramDoesNotStart) {
  SCRATCH;
  std::string line = "\"" + At("absent.exe") + "\" --child wait";
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  os::STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  os::PROCESS_INFORMATION child = {};
  CHECK(os::CreateProcessA(nullptr, text.data(), nullptr, nullptr, os::FALSE, 0, nullptr,
                           nullptr, &startup, &child) == 0);
}

// Linux: the logic's way to hear a tool: the tool started straight, each
// argument reaching it whole, whatever an interpreter or a shell would make
// of it; what it writes comes through the pipe, and once it has ended both
// handles signal and the pipe reports no writer.
LINUX_PROMISE(ToolStartsStraightWithEachArgumentWhole) {
  SCRATCH;
  const std::string word = "a b \"c\" $HOME `d` %PATH% \\ 'e' & f; g|h";
  ChildCommand("write x");  // the child program in place
  os::PROCESS_INFORMATION child = {};
  os::HANDLE readEnd = nullptr;
  REQUIRE(StartTool(ChildProgram(), {"--child", "write", word}, &readEnd, &child));
  ExpectHeardToTheEnd(child, readEnd, word);
}

// Linux: ComSpec keeps its say over whether a tool runs, as on Windows,
// where the tool runs through it: unset (as Linux has it), or naming a
// program by its path or along PATH, the tool runs; set but empty, naming
// nothing, a folder, or too long for the room the logic gives it, nothing
// is started.  A tool that does not exist starts nothing either.
LINUX_PROMISE(ComSpecAndTheToolDecideWhetherAnythingStarts) {
  SCRATCH;
  ChildCommand("write x");
  PutFolder(At("folder"));
  struct Case {
    const char *name;
    bool set;
    std::string comSpec;
    std::string program;
    bool starts;
  } cases[] = {
      {"unset", false, "", ChildProgram(), true},
      {"a path", true, "/bin/sh", ChildProgram(), true},
      {"a name along PATH", true, "sh", ChildProgram(), true},
      {"empty", true, "", ChildProgram(), false},
      {"naming nothing", true, At("no such shell"), ChildProgram(), false},
      {"a folder", true, At("folder"), ChildProgram(), false},
      {"too long", true, "/" + std::string(259, 'x'), ChildProgram(), false},
      {"no such tool", false, "", At("absent.exe"), false},
  };
  std::unique_ptr<std::string> before = SetVariable("ComSpec", nullptr);
  for (const Case &c : cases) {
    SetVariable("ComSpec", c.set ? &c.comSpec : nullptr);
    os::PROCESS_INFORMATION child = {};
    os::HANDLE readEnd = nullptr;
    CHECK_EQ(std::string(c.name) + (StartTool(c.program, {"--child", "write", "ran"}, &readEnd,
                                              &child)
                                        ? ": started"
                                        : ": not started"),
             std::string(c.name) + (c.starts ? ": started" : ": not started"));
    std::string heard = readEnd != nullptr ? Heard(readEnd) : std::string();
    if (c.starts) {
      CHECK_EQ(std::string(c.name) + ": " + heard, std::string(c.name) + ": ran");
    } else {
      CHECK_EQ(std::string(c.name) + (readEnd == nullptr ? ": none" : ": a pipe"),
               std::string(c.name) + ": none");
      CHECK(child.hProcess == nullptr && child.hThread == nullptr);
    }
    if (child.hProcess)
      CHECK_EQ(os::WaitForSingleObject(child.hProcess, kChildEndsMs), os::WAIT_OBJECT_0);
    if (child.hThread) os::CloseHandle(child.hThread);
    if (child.hProcess) os::CloseHandle(child.hProcess);
    if (readEnd) os::CloseHandle(readEnd);
  }
  SetVariable("ComSpec", before.get());
}

// Windows: a running process opens by its id with the rights to wait for
// it, read its times and end it; the wait times out while it runs,
// TerminateProcess ends it, and then every handle to it signals.
PROMISE(TerminateEndsAProcessAndItsWaitSignals) {
  SCRATCH;
  Child child = StartChild("wait");
  REQUIRE(child.started);
  std::string program;
  CHECK(ProgramOf(child.info.hProcess, &program));
  os::HANDLE opened = os::OpenProcess(kControlRights, os::FALSE, child.info.dwProcessId);
  CHECK(opened != nullptr);
  if (opened != nullptr) {
    CHECK_EQ(os::WaitForSingleObject(opened, 20), os::WAIT_TIMEOUT);
    CHECK(os::TerminateProcess(opened, 0) != 0);
    CHECK_EQ(os::WaitForSingleObject(opened, kChildEndsMs), os::WAIT_OBJECT_0);
    CHECK_EQ(os::WaitForSingleObject(child.info.hProcess, kChildEndsMs), os::WAIT_OBJECT_0);
    os::CloseHandle(opened);
  }
  EndChild(child);
}

// Windows: a running process joins a job through the handle its start
// gave; terminating the job ends it, so that its handles signal.  A job
// closed without that ends nothing: a kept version runs on.
WINDOWS_PROMISE(AJobEndsItsProcessesOnlyWhenTerminated) {
  SCRATCH;
  Child ended = StartChild("wait");
  Child kept = StartChild("wait");
  REQUIRE(ended.started && kept.started);
  os::HANDLE first = os::CreateJobObjectA(nullptr, nullptr);
  os::HANDLE second = os::CreateJobObjectA(nullptr, nullptr);
  CHECK(first != nullptr && second != nullptr);
  if (first != nullptr && second != nullptr) {
    CHECK(os::AssignProcessToJobObject(first, ended.info.hProcess) != 0);
    CHECK(os::AssignProcessToJobObject(second, kept.info.hProcess) != 0);
    CHECK(os::CloseHandle(second) != 0);
    CHECK(os::TerminateJobObject(first, 1) != 0);
    CHECK_EQ(os::WaitForSingleObject(ended.info.hProcess, kChildEndsMs), os::WAIT_OBJECT_0);
    CHECK_EQ(os::WaitForSingleObject(kept.info.hProcess, 200), os::WAIT_TIMEOUT);
    os::CloseHandle(first);
  }
  EndChild(ended);
  EndChild(kept);
}

// Windows: a job counts a process as active until it has ended, a
// terminated one too (TerminateJobObject does not wait for them), and
// reaches none once every process in it has ended: what a rollback waits
// for before it moves the old version back.
WINDOWS_PROMISE(ATerminatedJobCountsItsProcessesUntilTheyHaveEnded) {
  SCRATCH;
  Child child = StartChild("wait");
  REQUIRE(child.started);
  os::HANDLE job = os::CreateJobObjectA(nullptr, nullptr);
  CHECK(job != nullptr);
  if (job != nullptr) {
    const auto active = [job]() -> long long {
      os::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION facts = {};
      facts.ActiveProcesses = 99;
      if (!os::QueryInformationJobObject(job, os::JobObjectBasicAccountingInformation, &facts,
                                         sizeof facts, nullptr))
        return -1;
      return facts.ActiveProcesses;
    };
    CHECK_EQ(active(), 0);
    CHECK(os::AssignProcessToJobObject(job, child.info.hProcess) != 0);
    CHECK_EQ(active(), 1);
    CHECK(os::TerminateJobObject(job, 1) != 0);
    long long left = active();
    for (int polls = 0; left > 0 && polls < static_cast<int>(kChildEndsMs / 5); ++polls) {
      os::Sleep(5);
      left = active();
    }
    CHECK_EQ(left, 0);
    // None active: its process has ended, not merely been asked to.
    CHECK_EQ(os::WaitForSingleObject(child.info.hProcess, 0), os::WAIT_OBJECT_0);
    os::CloseHandle(job);
  }
  EndChild(child);
}

// Windows: a process started after another has the later creation time,
// read through any handle with query rights; the logic takes a younger
// "parent" for a stranger that took over a recycled id.  Both systems
// count starts in clock ticks (Linux: 10 ms), hence the pause.
PROMISE(LaterProcessHasTheLaterCreationTime) {
  SCRATCH;
  os::Sleep(50);
  Child child = StartChild("wait");
  REQUIRE(child.started);
  std::uint64_t ours = 0, theirs = 0, again = 0;
  CHECK(CreationTime(os::GetCurrentProcess(), &ours));
  CHECK(CreationTime(child.info.hProcess, &theirs));
  os::HANDLE opened =
      os::OpenProcess(os::PROCESS_QUERY_INFORMATION, os::FALSE, child.info.dwProcessId);
  CHECK(opened != nullptr);
  if (opened != nullptr) {
    CHECK(CreationTime(opened, &again));
    CHECK_EQ(again, theirs);
    os::CloseHandle(opened);
  }
  CHECK(ours != 0);
  CHECK(theirs > ours);
  EndChild(child);
}

// Windows: GetModuleFileNameExA with the rights to query and read names the
// program a process runs: our own module's path for ourselves, the child's
// program for a child.
PROMISE(ModuleFileNameExNamesTheProgram) {
  SCRATCH;
  const os::DWORD rights = os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ;
  os::HANDLE self = os::OpenProcess(rights, os::FALSE, os::GetCurrentProcessId());
  REQUIRE(self != nullptr);
  char path[1024] = {};
  CHECK(os::GetModuleFileNameExA(self, nullptr, path, sizeof path) != 0);
  CHECK_EQ(std::string(path), ModuleFileName());
  os::CloseHandle(self);

  Child child = StartChild("wait");
  REQUIRE(child.started);
  os::HANDLE opened = os::OpenProcess(rights, os::FALSE, child.info.dwProcessId);
  CHECK(opened != nullptr);
  if (opened != nullptr) {
    std::string program;
    CHECK(ProgramOf(opened, &program));
    CHECK_EQ(program, ChildProgram());
    os::CloseHandle(opened);
  }
  EndChild(child);
}

// Windows (Vista on): QueryFullProcessImageNameW through a handle with
// only the limited query right names the program in UTF-16: our own
// module's path, and a child's program; a room too small for it and its NUL
// gives FALSE.  The logic asks it where GetModuleFileNameExA cannot answer
// (a 64-bit host of the 32-bit updater).
WINDOWS_PROMISE(ImageNameNamesTheProgramThroughTheLimitedRight) {
  SCRATCH;
  auto widened = [](const std::string &ascii) {
    std::vector<os::WCHAR> units(ascii.begin(), ascii.end());
    return units;
  };
  auto named = [](os::HANDLE process, std::vector<os::WCHAR> *units) {
    std::vector<os::WCHAR> room(kPathRoom, 0);
    os::DWORD size = kPathRoom;
    if (!os::QueryFullProcessImageNameW(process, 0, room.data(), &size)) return false;
    units->assign(room.begin(), room.begin() + size);
    return room[size] == 0;
  };
  os::HANDLE self = os::OpenProcess(os::PROCESS_QUERY_LIMITED_INFORMATION, os::FALSE,
                                    os::GetCurrentProcessId());
  REQUIRE(self != nullptr);
  std::vector<os::WCHAR> units;
  bool ok = named(self, &units);
  CHECK(ok);
  CHECK(units == widened(ModuleFileName()));
  os::WCHAR small[4] = {};
  os::DWORD size = 4;
  CHECK(os::QueryFullProcessImageNameW(self, 0, small, &size) == 0);
  os::CloseHandle(self);

  Child child = StartChild("wait");
  REQUIRE(child.started);
  std::string program;
  CHECK(ProgramOf(child.info.hProcess, &program));
  os::HANDLE opened = os::OpenProcess(os::PROCESS_QUERY_LIMITED_INFORMATION, os::FALSE,
                                      child.info.dwProcessId);
  CHECK(opened != nullptr);
  if (opened != nullptr) {
    CHECK(named(opened, &units));
    CHECK(units == widened(ChildProgram()));
    os::CloseHandle(opened);
  }
  EndChild(child);
}

// ---- the shell ----------------------------------------------------------------

// Windows: "open" on a program (in a folder whose name holds a blank) starts
// it and answers more than 32.
PROMISE(ShellOpenStartsAProgram) {
  SCRATCH;
  std::string marker = At("ran");
  std::string program = ShellProgram(marker);
  os::HINSTANCE result =
      os::ShellExecuteA(nullptr, "open", program.c_str(), "", "", os::SW_SHOWNORMAL);
  CHECK(reinterpret_cast<std::intptr_t>(result) > 32);
  CHECK(ShellProgramRan(program, marker));
}

// Windows: parameters reach the program as its arguments, each whole,
// when each is quoted and the backslashes that end one are doubled (the
// logic's way), in the folder given.
WINDOWS_PROMISE(ShellOpenPassesQuotedParameters) {
  SCRATCH;
  PutFolder(At("work"));
  const std::string marker = "args";
  std::string program = ShellProgram(marker);
  os::HINSTANCE result = os::ShellExecuteA(nullptr, "open", program.c_str(),
                                           "\"C:\\two words\\script.js\" \"ends in\\\\\" \"-x\"",
                                           At("work").c_str(), os::SW_SHOWNORMAL);
  CHECK(reinterpret_cast<std::intptr_t>(result) > 32);
  CHECK_EQ(Joined(ShellProgramArguments(program, At("work") + "\\" + marker)),
           std::string("[C:\\two words\\script.js][ends in\\][-x]"));
}

// Linux: a program starts with a list, each argument whole, in the folder
// given; a file that may not be run, or none, starts nothing and answers
// as the shell would.
LINUX_PROMISE(ProgramStartsWithItsArgumentsAndOnlyAProgram) {
  SCRATCH;
  PutFolder(At("work"));
  const std::string marker = "args";
  std::string program = ShellProgram(marker);
  std::int32_t result = 0;
  CHECK(StartProgram(program, {"two words", "$HOME `x` \\", "-x"}, At("work"), &result));
  CHECK(result > 32);
  CHECK_EQ(Joined(ShellProgramArguments(program, At("work") + "/" + marker)),
           std::string("[two words][$HOME `x` \\][-x]"));
  PutFile(At("text"), "#!/bin/sh\ntouch \"$0.ran\"\n");
  CHECK(!StartProgram(At("text"), {}, At("work"), &result));
  CHECK_EQ(result, 5);
  CHECK(!StartProgram(At("absent"), {}, At("work"), &result));
  CHECK_EQ(result, 2);
  os::Sleep(200);
  CHECK(!Present(At("text.ran")));
}

// Windows: "open" that asks for the process hands back the started
// program's, which signals when it ends and then tells its exit code.
// Linux: the program is the updater's own child, reaped by the wait.
PROMISE(ShellOpenWithItsProcessTellsHowItEnded) {
  SCRATCH;
  std::string marker = At("ran");
  std::string program = ShellProgram(marker);
  os::SHELLEXECUTEINFOA info = {};
  info.cbSize = sizeof info;
  info.fMask = os::SEE_MASK_NOCLOSEPROCESS | os::SEE_MASK_NOASYNC | os::SEE_MASK_FLAG_NO_UI;
  info.lpVerb = "open";
  info.lpFile = program.c_str();
  info.lpParameters = "";
  info.lpDirectory = "";
  info.nShow = os::SW_SHOWNORMAL;
  CHECK(os::ShellExecuteExA(&info) != 0);
  CHECK(reinterpret_cast<std::intptr_t>(info.hInstApp) > 32);
  CHECK(info.hProcess != nullptr);
  if (info.hProcess == nullptr) return;
  CHECK_EQ(os::WaitForSingleObject(info.hProcess, 40000), os::WAIT_OBJECT_0);
  os::DWORD code = 1;
  CHECK(os::GetExitCodeProcess(info.hProcess, &code) != 0);
  CHECK_EQ(code, 0u);
  CHECK(ShellProgramRan(program, marker));
  CHECK(os::CloseHandle(info.hProcess) != 0);
}

// Windows: the same "open" of nothing fails with the code ShellExecuteA
// gives, and no process.
PROMISE(ShellOpenWithItsProcessOfNothingHandsBackNone) {
  SCRATCH;
  os::SHELLEXECUTEINFOA info = {};
  info.cbSize = sizeof info;
  info.fMask = os::SEE_MASK_NOCLOSEPROCESS | os::SEE_MASK_NOASYNC | os::SEE_MASK_FLAG_NO_UI;
  info.lpVerb = "open";
  const std::string absent = At("absent.exe");
  info.lpFile = absent.c_str();
  info.lpParameters = "";
  info.lpDirectory = "";
  info.nShow = os::SW_SHOWNORMAL;
  CHECK(os::ShellExecuteExA(&info) == 0);
  CHECK_EQ(reinterpret_cast<std::intptr_t>(info.hInstApp), static_cast<std::intptr_t>(2));
  CHECK(info.hProcess == nullptr);
}

// Windows: "open" on a name where nothing stands answers SE_ERR_FNF (2),
// in a folder that exists and (under Wine) in one that does not.  Linux
// choice: a missing folder answers SE_ERR_PNF (3), the code Windows
// documents for a path not found (docs/posix-backend.md); the logic only
// puts the code in its log.
PROMISE(ShellOpenOfNothingAnswersNotFound) {
  SCRATCH;
  std::intptr_t absentFile = reinterpret_cast<std::intptr_t>(
      os::ShellExecuteA(nullptr, "open", At("absent.exe").c_str(), "", "", os::SW_SHOWNORMAL));
  CHECK_EQ(absentFile, static_cast<std::intptr_t>(2));
  std::string inAbsentFolder = At("absent") + dir.substr(dir.size() - 1) + "app.exe";
  std::intptr_t absentFolder = reinterpret_cast<std::intptr_t>(
      os::ShellExecuteA(nullptr, "open", inAbsentFolder.c_str(), "", "", os::SW_SHOWNORMAL));
  CHECK_EQ(absentFolder, static_cast<std::intptr_t>(IsLinux() ? 3 : 2));
}

// ---- clock and locale -----------------------------------------------------------

// Windows: GetLocalTime gives a calendar date whose day of the week agrees
// with it, and a time of day within range.
PROMISE(LocalTimeIsACalendarMoment) {
  SCRATCH;
  os::SYSTEMTIME now = {};
  os::GetLocalTime(&now);
  CHECK(now.wYear >= 2000 && now.wYear < 2200);
  CHECK(now.wMonth >= 1 && now.wMonth <= 12);
  CHECK(now.wDay >= 1 && now.wDay <= 31);
  CHECK(now.wHour < 24 && now.wMinute < 60 && now.wSecond < 60 && now.wMilliseconds < 1000);
  // 1970-01-01 was a Thursday (4).
  long long days = civil::DaysFromCivil(now.wYear, now.wMonth, now.wDay);
  CHECK_EQ(static_cast<int>(now.wDayOfWeek), static_cast<int>(((days % 7) + 7 + 4) % 7));
}

// Windows: the local file time is the UTC one moved by the zone's bias: a
// whole number of quarter hours, fourteen hours at most.
WINDOWS_PROMISE(LocalFileTimeIsShiftedByTheZone) {
  SCRATCH;
  const std::uint64_t ticks = 134129540960000000ULL;  // 2026-01-15 12:34:56 UTC
  os::FILETIME utc = {static_cast<os::DWORD>(ticks), static_cast<os::DWORD>(ticks >> 32)};
  os::FILETIME local = {};
  REQUIRE(os::FileTimeToLocalFileTime(&utc, &local) != 0);
  long long shift = static_cast<long long>(Ticks(local)) - static_cast<long long>(ticks);
  const long long quarter = 15LL * 60 * 10000000;
  CHECK_EQ(shift % quarter, 0LL);
  CHECK(shift <= 14 * 4 * quarter && shift >= -14 * 4 * quarter);
}

// The system's clock is the one files and processes are dated by: this
// process was created before it reads, and a file written between two
// readings is dated between them, give or take a tick of the timer that
// the file system stamps from (15.6 ms).
WINDOWS_PROMISE(SystemClockDatesFilesAndProcesses) {
  SCRATCH;
  const std::uint64_t tick = 16 * 10000;
  os::FILETIME before = {}, after = {}, created = {}, exited = {}, kernel = {}, user = {};
  os::GetSystemTimeAsFileTime(&before);
  REQUIRE(os::GetProcessTimes(os::GetCurrentProcess(), &created, &exited, &kernel, &user));
  CHECK(Ticks(created) <= Ticks(before));
  PutFile(At("written"), "x");
  os::GetSystemTimeAsFileTime(&after);
  CHECK(Ticks(before) <= Ticks(after));
  os::HANDLE h = Open(At("written"), os::FILE_READ_ATTRIBUTES, kShareAll);
  REQUIRE(Valid(h));
  os::BY_HANDLE_FILE_INFORMATION info = {};
  CHECK(os::GetFileInformationByHandle(h, &info) != 0);
  os::CloseHandle(h);
  CHECK(Ticks(info.ftLastWriteTime) + tick >= Ticks(before));
  CHECK(Ticks(info.ftLastWriteTime) <= Ticks(after) + tick);
}

// Windows and Linux (run_lock_windows.cpp, run_lock_linux.cpp): a lock
// stamped since this process was created tells that another run worked
// meanwhile; one never stamped (empty), dated before the start or ahead of
// the clock, another user's or (Linux) a second name never does.  A run's
// own stamp dates the lock as it is written.  Nothing planted is followed
// or changed.
PROMISE(LockStampedSinceTheStartIsTheUsersOwnAlone) {
  SCRATCH;
  // What is written from here on is written well after the start (a
  // margin of 10 ms is too close to tell).
  os::Sleep(50);
  const std::string target = At("private");
  PutFile(target, "private");
  const std::string stamp(20, '1');
  struct Case {
    const char *what;
    std::function<bool(const std::string &path)> put;
    bool stamped;
  };
  const Case cases[] = {
      {"none", [](const std::string &) { return true; }, false},
      {"stamped now", [&](const std::string &p) { return PutFile(p, stamp), true; }, true},
      {"empty, written now", [](const std::string &p) { return PutFile(p, ""), true; }, false},
      {"stamped a day before",
       [&](const std::string &p) { return PutFile(p, stamp), DateFile(p, -86400); }, false},
      {"stamped an hour ahead",
       [&](const std::string &p) { return PutFile(p, stamp), DateFile(p, 3600); }, false},
      {"a second name of a file stamped now",
       [&](const std::string &p) { return PutHardLink(p, target); }, false},
      {"another user's, stamped now",
       [&](const std::string &p) { return PutFile(p, stamp), GiveAway(p); }, false},
  };
  for (const Case &c : cases) {
    const std::string lock = At(std::string("lock ") + c.what);
    if (!c.put(lock)) {
      if (IsLinux() && std::string(c.what) == "another user's, stamped now")
        SKIP("handing a file to another user needs root");
      continue;  // this world cannot make it
    }
    RunLock held = kNoRunLock;
    LockRunAt(lock, &held);
    const bool stamped = held != kNoRunLock && StampedSinceStart(held);
    if (held != kNoRunLock) ReleaseRun(held);
    CHECK_EQ(std::string(c.what) + (stamped ? ": stamped since" : ": not"),
             std::string(c.what) + (c.stamped ? ": stamped since" : ": not"));
  }
  CHECK_EQ(Read(target), std::string("private"));
  // A run's stamp on a lock of long ago: the next holder reads it as new.
  const std::string lock = At("lock stamped by a run");
  PutFile(lock, stamp);
  REQUIRE(DateFile(lock, -86400));
  RunLock held = kNoRunLock;
  REQUIRE(LockRunAt(lock, &held) && held != kNoRunLock);
  CHECK(!StampedSinceStart(held));
  StampRun(held);
  ReleaseRun(held);
  held = kNoRunLock;
  REQUIRE(LockRunAt(lock, &held) && held != kNoRunLock);
  CHECK(StampedSinceStart(held));
  ReleaseRun(held);
}

// Windows: every item the log's date and time read comes with its length
// (the NUL counted): names and patterns not empty, separators one
// character, the flags "0" or "1".  The markers may be empty (24-hour
// locales have none).
WINDOWS_PROMISE(LocaleGivesTheItemsTheLogReads) {
  SCRATCH;
  os::LCID locale = os::GetThreadLocale();
  auto item = [&](os::LCTYPE type, std::string *text) {
    char buffer[256] = {};
    int length = os::GetLocaleInfoA(locale, type, buffer, sizeof buffer);
    *text = buffer;
    return length == static_cast<int>(text->size()) + 1;
  };
  std::string text;
  for (os::LCTYPE type = os::LOCALE_SDAYNAME1; type < os::LOCALE_SABBREVMONTHNAME1 + 12; ++type) {
    CHECK(item(type, &text));
    CHECK(!text.empty());
  }
  CHECK(item(os::LOCALE_SSHORTDATE, &text));
  CHECK(!text.empty());
  for (os::LCTYPE type : {os::LOCALE_SDATE, os::LOCALE_STIME}) {
    CHECK(item(type, &text));
    CHECK(!text.empty());
    CHECK(os::CharNextA(text.c_str()) == text.c_str() + text.size());
  }
  for (os::LCTYPE type : {os::LOCALE_ITIME, os::LOCALE_ITLZERO, os::LOCALE_ITIMEMARKPOSN}) {
    CHECK(item(type, &text));
    CHECK(text == "0" || text == "1");
  }
  CHECK(item(os::LOCALE_S1159, &text));
  CHECK(item(os::LOCALE_S2359, &text));
}

// Linux: the user's conventions come whole from the C library, in the
// log's own terms (log/date_time_linux.cpp, which the Linux set links):
// names and the pattern not empty, each separator one character.  The
// markers may be empty.
LINUX_PROMISE(ConventionsComeWhole) {
  SCRATCH;
  LogSettings() = LogFormats();
  LogSettings().dayNames[0].clear();
  LoadLogFormats();
  const LogFormats &c = LogSettings();
  for (const std::string *names : {c.dayNames, c.shortDayNames})
    for (int i = 0; i < 7; ++i) CHECK(!names[i].empty());
  for (const std::string *names : {c.monthNames, c.shortMonthNames})
    for (int i = 0; i < 12; ++i) CHECK(!names[i].empty());
  CHECK(!c.shortDatePattern.empty());
  for (const std::string &separator : {c.dateSeparator, c.timeSeparator}) {
    CHECK(!separator.empty());
    CHECK(CharacterStep(0, separator.c_str()) == separator.c_str() + separator.size());
  }
}

// ---- the command line ------------------------------------------------------------

// Windows: the process's command line as it was given, the same text on
// every call: its last word is the last promise this run was asked for.
WINDOWS_PROMISE(CommandLineHoldsTheArguments) {
  SCRATCH;
  const char *line = os::GetCommandLineA();
  REQUIRE(line != nullptr);
  CHECK(line == os::GetCommandLineA());
  std::string text = line;
  CHECK(!text.empty());
  if (Arguments().size() >= 2) {
    const std::string &name = Arguments().back();
    CHECK(text.size() > name.size());
    CHECK_EQ(text.substr(text.size() - name.size()), name);
  }
}

// Linux: the arguments are main's from the first on, as the Windows rule
// would give them: an empty one left out, none at all once one holds a
// double quote (app/command_line_linux.cpp, which the Linux set links).
LINUX_PROMISE(ArgumentsAreMainsInWindowsTerms) {
  SCRATCH;
  struct Case {
    const char *name;
    std::vector<std::string> argv;
    std::vector<std::string> arguments;
  } cases[] = {
      {"as given", {"prog", "a b", "RESTART", "\xE3\x82\xBD"}, {"a b", "RESTART", "\xE3\x82\xBD"}},
      {"empty ones left out", {"prog", "", "one", "", "two"}, {"one", "two"}},
      {"a quote takes all", {"prog", "one", "t\"wo"}, {}},
      {"no arguments", {"prog"}, {}},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv;
    std::vector<std::string> copies = c.argv;
    for (std::string &word : copies) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    KeepArguments(static_cast<int>(c.argv.size()), argv.data());
    std::vector<std::string> arguments;
    for (int i = 1; !CommandArgument(i).empty(); ++i) arguments.push_back(CommandArgument(i));
    CHECK_EQ(std::string(c.name) + ": " + Joined(arguments),
             std::string(c.name) + ": " + Joined(c.arguments));
  }
  KeepArguments(0, nullptr);
}

// Linux: a log's name may hold what another user planted where others may
// write the folder.  Only a plain file of the user's own with one name is
// written or emptied, one is made only where nothing stands, nothing is
// followed, and nothing planted holds the open; lines are appended.
LINUX_PROMISE(LogOpensOnlyTheUsersOwnPlainFile) {
  SCRATCH;
  struct Case {
    const char *what;
    bool (*plant)(const std::string &path);  // at the log's name; null: nothing
    bool opens;
  };
  static std::string other;
  const Case cases[] = {
      {"nothing", nullptr, true},
      {"the user's file", [](const std::string &p) { return PutFile(p, "old\n"), true; }, true},
      {"a link to the user's file", [](const std::string &p) { return PutLink(p, other); }, false},
      {"a link to nothing", [](const std::string &p) { return PutLink(p, other + ".absent"); },
       false},
      {"a second name of the user's file", [](const std::string &p) { return PutHardLink(p, other); },
       false},
      {"a FIFO", [](const std::string &p) { return PutFifo(p); }, false},
      {"a folder", [](const std::string &p) { return PutFolder(p), true; }, false},
      {"another user's file",
       [](const std::string &p) {
         PutFile(p, "theirs\n");
         return GiveAway(p);
       },
       false},
  };
  other = At("private");
  for (const Case &c : cases) {
    for (bool startAfresh : {false, true}) {
      const std::string log = At(std::string(c.what) + (startAfresh ? " fresh" : " append"));
      PutFile(other, "private\n");
      const bool planted = c.plant == nullptr || c.plant(log);
      // The last row: the others have run by then.
      if (!planted && std::string(c.what) == "another user's file")
        SKIP("handing a file to another user needs root");
      REQUIRE(planted);
      const LogFile h = OpenLog(log, startAfresh);
      const bool opened = h != kNoLogFile;
      CHECK_EQ(std::string(c.what) + (opened ? ": opened" : ": refused"),
               std::string(c.what) +
                   (c.opens && (c.plant || startAfresh) ? ": opened" : ": refused"));
      if (opened) {
        AppendAtEnd(h, "line\n");
        CloseLog(h);
        const bool hadOld = c.plant != nullptr && !startAfresh;
        CHECK_EQ(Read(log), std::string(hadOld ? "old\nline\n" : "line\n"));
      }
      CHECK_EQ(Read(other), std::string("private\n"));
    }
  }
}

// Windows: CharNextA steps over one character, never past the end: an
// ASCII byte is one, and at the NUL it stays.  A lone lead byte (or
// truncated sequence) right before the NUL steps to the NUL, whatever the
// code page makes of it.
WINDOWS_PROMISE(CharNextStaysWithinTheText) {
  SCRATCH;
  const char ascii[] = "ab";
  CHECK(os::CharNextA(ascii) == ascii + 1);
  CHECK(os::CharNextA(ascii + 2) == ascii + 2);
  for (const char *lone : {"\x81", "\xC3", "\xE2\x82"}) {
    const char *end = lone + std::strlen(lone);
    const char *next = lone;
    for (int steps = 0; next < end && steps < 8; ++steps) {
      const char *after = os::CharNextA(next);
      CHECK(after > next);
      CHECK(after <= end);
      if (after <= next || after > end) break;
      next = after;
    }
    CHECK(next == end);
  }
}

#ifdef CONTRACT_LINUX_BACKEND
// Linux: a character step in the user's locale, never past the end: an
// ASCII byte is one, a whole UTF-8 sequence one, at the NUL it stays, and a
// lone lead byte or a sequence the NUL cuts short steps a byte at a time.
LINUX_PROMISE(CharacterStepStaysWithinTheText) {
  SCRATCH;
  // Set before the first step: the step takes the user's locale once.
  setenv("LC_ALL", "C.UTF-8", 1);
  for (const char *whole : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"})
    CHECK(CharacterStep(0, whole) == whole + std::strlen(whole));
  const char ascii[] = "ab";
  CHECK(CharacterStep(0, ascii) == ascii + 1);
  CHECK(CharacterStep(0, ascii + 2) == ascii + 2);
  for (const char *lone : {"\x81", "\xC3", "\xE2\x82"}) {
    const char *end = lone + std::strlen(lone);
    const char *next = lone;
    for (int steps = 0; next < end && steps < 8; ++steps) {
      const char *after = CharacterStep(0, next);
      CHECK(after > next);
      CHECK(after <= end);
      if (after <= next || after > end) break;
      next = after;
    }
    CHECK(next == end);
  }
}
#endif

// Windows: CharNextExA steps by the lead bytes of the code page it is
// given, whatever the process's own: two bytes for a lead byte of 932,
// 936, 949 or 950 and its trail byte, even a trail byte that is ASCII;
// one where that code page has no lead byte, and in any single-byte code
// page; one for a lead byte right before the NUL; none at the NUL.  It
// knows no UTF-8: CP_UTF8 steps a byte at a time.
WINDOWS_PROMISE(CharNextExStepsByTheCodePageGiven) {
  SCRATCH;
  struct Step {
    os::WORD codePage;
    const char *text;
    int bytes;
  } steps[] = {
      {932, "\x81\x79y", 2},  {932, "\x8E\x9E", 2}, {932, "\xA0x", 1}, {932, "\x81", 1},
      {936, "\x81\x40", 2},   {949, "\xB0\xA1", 2}, {950, "\xA4\x40", 2}, {1252, "\x81\x79", 1},
      {os::CP_UTF8, "\xE6\x99\x82", 1}, {932, "", 0},  {1252, "ab", 1},
  };
  for (const Step &step : steps) {
    const char *next = os::CharNextExA(step.codePage, step.text, 0);
    if (next - step.text != step.bytes)
      Fail(__FILE__, __LINE__,
           "code page " + std::to_string(step.codePage) + ": stepped " +
               std::to_string(next - step.text) + " bytes, expected " + std::to_string(step.bytes));
  }
  const char ascii[] = "ab";
  CHECK(os::CharNextExA(os::CP_ACP, ascii, 0) == os::CharNextA(ascii));
}

// Windows: a value that does not fit the room gives the room it needs, its
// NUL counted, and one that fits gives its length; the logic then knows an
// interpreter's path too long for its room from one it can run.  (Linux
// never reads the interpreter's path: the tool starts straight.)
WINDOWS_PROMISE(VariableTooLongForTheRoomGivesTheRoomItNeeds) {
  SCRATCH;
  std::vector<char> room(kPathRoom, '\0');
  os::DWORD length = os::GetEnvironmentVariableA("ComSpec", room.data(), kPathRoom);
  REQUIRE(length > 3 && length < kPathRoom);
  CHECK_EQ(std::string(room.data()), Interpreter());
  CHECK_EQ(static_cast<std::size_t>(length), Interpreter().size());
  char small[3] = {};
  CHECK_EQ(os::GetEnvironmentVariableA("ComSpec", small, sizeof small), length + 1);
}

// Windows: ExitProcess never returns: the process ends (its handle
// signals) and nothing it would do after the call happens.  (The fake's
// child only follows its script.)
PROMISE(ExitProcessEndsTheProcess) {
  SCRATCH;
  os::PROCESS_INFORMATION child = {};
  os::HANDLE readEnd = nullptr;
  REQUIRE(StartHeardChild("exit", &child, &readEnd));
  CHECK_EQ(os::WaitForSingleObject(child.hProcess, kChildEndsMs), os::WAIT_OBJECT_0);
  // What the child itself would write after the call; a sanitizer's report
  // at exit, on the same pipe, is the runtime's and says nothing of it.
  const std::string heard = Heard(readEnd);
  if (heard.find("returned") != std::string::npos) CHECK_EQ(heard, std::string());
  os::CloseHandle(child.hThread);
  os::CloseHandle(child.hProcess);
  os::CloseHandle(readEnd);
}
