// consistency_driver: the host's write of a new file and then one
// InstallNewFile, under the fsrecord shim, for the crash-consistency checker.
//
//   consistency_driver SOURCE NEWFILE TARGETFILE
//
// Reads SOURCE (the new file's bytes) first, then, recording: writes
// NEWFILE as hosts do (create or truncate, write in pieces, close; no
// fsync), marks "swap", swaps, marks "returned 0|1".  The update log is
// started afresh before recording, as a run does.
//
// Environment, each optional:
//   CONSISTENCY_BIND=FROM:TO  first, in a mount namespace of its own, bind
//                             the folder FROM at TO (root only)
//   CONSISTENCY_MODE=0444     the host leaves NEWFILE with this mode
//   CONSISTENCY_OWNER=UID     ... and owned by this user (root only)
//   CONSISTENCY_FOLDER=1      SOURCE, NEWFILE and TARGETFILE are folders:
//                             the host writes SOURCE's tree at NEWFILE
//                             (folders made, files written as above), then
//                             InstallNewFolder; with CONSISTENCY_MODE, the
//                             files named in CONSISTENCY_READONLY (relative,
//                             comma-separated) get that mode
//   CONSISTENCY_PIN=1         NEWFILE is made immutable once written, for
//                             the swap, so that it cannot move (root only)
//
// Exit code: 0 when the swap gave true, 1 when it gave false, 2 on a fault.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "install_folder.h"
#include "files/swap.h"
#include "log/date_time.h"
#include "log/log.h"
#include "probation_course.h"
#include "platform/platform.h"
#include "pinned.h"

extern "C" void fsrecord_arm(void) __attribute__((weak));
extern "C" void fsrecord_disarm(void) __attribute__((weak));
extern "C" void fsrecord_mark(const char *) __attribute__((weak));

namespace {

void Mark(const char *text) {
  if (fsrecord_mark) fsrecord_mark(text);
}

bool HostWrite(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  // Pieces of 48 KiB: more than one write for all but the smallest files.
  const std::size_t piece = 48 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t n = std::min(piece, bytes.size() - at);
    if (write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) {
      close(fd);
      return false;
    }
  }
  return close(fd) == 0;
}

const char *Env(const char *name) {
  const char *value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// A folder of the same file system bound elsewhere: rename(2) across the
// two fails with EXDEV although both show one device.  Private to this
// process, so that nothing outlives it.
bool Bind(const std::string &spec) {
  std::size_t colon = spec.find(':');
  if (colon == std::string::npos) return false;
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(spec.substr(0, colon).c_str(), spec.substr(colon + 1).c_str(), nullptr, MS_BIND,
               nullptr) == 0;
}

// A tree as the host will write it: each folder before what it holds;
// empty bytes and a trailing '/' for a folder.
bool ReadTree(const std::string &root, std::vector<std::pair<std::string, std::string>> *tree) {
  std::error_code error;
  std::vector<std::string> relatives;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    relatives.push_back(std::filesystem::relative(it->path(), root).string() +
                        (it->is_directory() ? "/" : ""));
  if (error) return false;
  std::sort(relatives.begin(), relatives.end());
  for (const std::string &relative : relatives) {
    std::string bytes;
    if (relative.back() != '/') {
      std::ifstream in(root + "/" + relative, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!in && !in.eof()) return false;
    }
    tree->push_back({relative, bytes});
  }
  return true;
}

int FolderRun(const std::string &source, const std::string &newFolder, const std::string &app) {
  std::vector<std::pair<std::string, std::string>> tree;
  if (!ReadTree(source, &tree)) return 2;
  LoadLogFormats();
  WriteLog("RUNNING UPDATE", true);
  if (fsrecord_arm) fsrecord_arm();
  Mark("host");
  if (mkdir(newFolder.c_str(), 0755) != 0) return 2;
  for (const auto &entry : tree) {
    const std::string path = newFolder + "/" + entry.first;
    if (entry.first.back() == '/' ? mkdir(path.c_str(), 0755) != 0 : !HostWrite(path, entry.second))
      return 2;
  }
  if (Env("CONSISTENCY_MODE") && Env("CONSISTENCY_READONLY")) {
    std::string names = Env("CONSISTENCY_READONLY");
    for (std::size_t at = 0; at <= names.size();) {
      std::size_t comma = std::min(names.find(',', at), names.size());
      const std::string path = newFolder + "/" + names.substr(at, comma - at);
      if (chmod(path.c_str(), static_cast<mode_t>(std::strtol(Env("CONSISTENCY_MODE"), nullptr, 8))) != 0)
        return 2;
      at = comma + 1;
    }
  }
  Mark("swap");
  const bool installed = Env("CONSISTENCY_PROBATION")
                             ? FolderProbationCourse(Env("CONSISTENCY_PROBATION"), newFolder, app)
                             : InstallNewFolder(newFolder, app);
  Mark(installed ? "returned 1" : "returned 0");
  if (fsrecord_disarm) fsrecord_disarm();
  return installed ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: consistency_driver SOURCE NEWFILE TARGETFILE\n");
    return 2;
  }
  if (Env("CONSISTENCY_BIND") && !Bind(Env("CONSISTENCY_BIND"))) {
    std::perror("consistency_driver: bind mount");
    return 2;
  }
  if (Env("CONSISTENCY_FOLDER")) return FolderRun(argv[1], argv[2], argv[3]);
  std::ifstream source(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  if (!source) return 2;
  LoadLogFormats();
  WriteLog("RUNNING UPDATE", true);

  if (fsrecord_arm) fsrecord_arm();
  Mark("host");
  if (!HostWrite(argv[2], bytes)) return 2;
  if (Env("CONSISTENCY_MODE") &&
      chmod(argv[2], static_cast<mode_t>(std::strtol(Env("CONSISTENCY_MODE"), nullptr, 8))) != 0)
    return 2;
  if (Env("CONSISTENCY_OWNER")) {
    uid_t owner = static_cast<uid_t>(std::atol(Env("CONSISTENCY_OWNER")));
    if (chown(argv[2], owner, owner) != 0) return 2;
  }
  bool pin = Env("CONSISTENCY_PIN") != nullptr;
  if (pin && !crash::SetPinned(argv[2], true)) return 2;
  Mark("swap");
  bool installed = Env("CONSISTENCY_PROBATION")
                       ? ProbationCourse(Env("CONSISTENCY_PROBATION"), argv[2], argv[3])
                       : InstallNewFile(argv[2], argv[3]);
  Mark(installed ? "returned 1" : "returned 0");
  if (fsrecord_disarm) fsrecord_disarm();
  if (pin && !crash::SetPinned(argv[2], false)) return 2;
  return installed ? 0 : 1;
}
