// probe: runs one operation of the updater's file logic, linked with the
// same backend as the updater, so that tests can drive it on real files and
// real processes.
//
//   probe tool PROGRAM ARGUMENT OUTFILE      OUTFILE: the bytes captured from
//                                            PROGRAM run with ARGUMENT
//   probe owners NAME OUTFILE                OUTFILE: "true" or "false" LF,
//                                            then each owner line and LF
//   probe install NEWFILE TARGETFILE OUTFILE OUTFILE: "true" or "false" LF
//   probe identity PATH... OUTFILE           OUTFILE: per PATH one line,
//                                            "<volume> <index>" in hex, or
//                                            "none" when it cannot be read
//   probe parent STARTED GO OUTFILE          writes its pid to STARTED, waits
//                                            (at most 60 s) until GO exists,
//                                            then finds, names and waits for
//                                            its parent as the updater does
//                                            (ending it by force after 15 s).
//                                            OUTFILE: the parent id LF, its
//                                            file name LF, "true" or "false"
//                                            LF (the wait ended)
//
// The operation's log lines go to "updatelog.txt" (and "log.txt" when it is
// there) beside the probe, as the updater's do.  OUTFILE is written only
// once the operation has returned; "OUTFILE.ms" then holds how long the
// operation took, in milliseconds.
//
// Exit code: 0 once OUTFILE is written, 2 on a usage error, 3 when OUTFILE
// cannot be written.

#include <cstdio>
#include <cstring>
#include <string>

#include "common/string_list.h"
#include "files/identity.h"
#include "files/owners.h"
#include "files/swap.h"
#include "log/date_time.h"
#include "platform/platform.h"
#include "process/parent.h"
#include "process/parent_proof.h"

namespace {

bool Exists(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

bool WriteAll(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

int Usage() {
  std::fprintf(stderr,
               "usage: probe tool PROGRAM ARGUMENT OUTFILE\n"
               "       probe owners NAME OUTFILE\n"
               "       probe install NEWFILE TARGETFILE OUTFILE\n"
               "       probe identity PATH... OUTFILE\n"
               "       probe parent STARTED GO OUTFILE\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // As the updater starts: "parent" finds its parent as the updater does,
  // proven by UPDATER_HOST alone (no run's file, no folders).
  ProveParent(RunStart());
  if (argc < 2) return Usage();
  std::string op = argv[1];
  LoadLogFormats();

  std::string result, outFile;
  os::DWORD start = os::GetTickCount();
  if (op == "tool" && argc == 5) {
    result = RunTool(argv[2], argv[3]);
    outFile = argv[4];
  } else if (op == "owners" && argc == 4) {
    StringList owners;
    bool found = ListFileOwners(argv[2], &owners);
    result = found ? "true\n" : "false\n";
    for (int i = 0; i < Count(owners); ++i) result += LineAt(owners, i) + "\n";
    outFile = argv[3];
  } else if (op == "install" && argc == 5) {
    result = InstallNewFile(argv[2], argv[3]) ? "true\n" : "false\n";
    outFile = argv[4];
  } else if (op == "identity" && argc >= 4) {
    for (int i = 2; i < argc - 1; ++i) {
      FileIdentity identity;
      char line[64];
      if (IdentityOf(argv[i], &identity))
        std::snprintf(line, sizeof line, "%08X %08X%08X\n", static_cast<unsigned>(identity.volume),
                      static_cast<unsigned>(identity.indexHigh),
                      static_cast<unsigned>(identity.indexLow));
      else
        std::snprintf(line, sizeof line, "none\n");
      result += line;
    }
    outFile = argv[argc - 1];
  } else if (op == "parent" && argc == 5) {
    // STARTED tells the test that the start-up has run; GO that
    // the test has arranged what the parent lookup is to meet.
    if (!WriteAll(argv[2], std::to_string(os::GetCurrentProcessId()) + "\n")) return 3;
    for (int waited = 0; !Exists(argv[3]) && waited < 60000; waited += 5) os::Sleep(5);
    std::int32_t parent = GetParentProcessId();
    std::string name = GetProcessFileName(parent);
    bool ended = WaitForProcessExit(parent, 15000);
    if (!ended) {
      TerminateProcessById(parent);
      ended = WaitForProcessExit(parent, 10000);
    }
    result = std::to_string(parent) + "\n" + name + "\n" + (ended ? "true\n" : "false\n");
    outFile = argv[4];
  } else {
    return Usage();
  }
  os::DWORD elapsed = os::GetTickCount() - start;

  // The timing first: a test that sees OUTFILE may read it at once.  OUTFILE
  // itself appears whole, by a rename: a tool that waits for it to exist
  // and then notes its own end must not run between the file's creation and
  // its last write, as a loaded machine may let it.
  if (!WriteAll(outFile + ".ms", std::to_string(elapsed) + "\n")) return 3;
  const std::string part = outFile + ".part";
  if (!WriteAll(part, result) || std::rename(part.c_str(), outFile.c_str()) != 0) return 3;
  return 0;
}
