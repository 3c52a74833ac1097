// host_samples DIR: writes each sample log of samples.cpp into DIR under
// its name (a folder for an unreadable one, nothing for an absent one) and
// DIR/index, one row per sample for tests/host/drive.sh:
//   name outcome code-page forced closed new-file target line kept-folder
//   kept-version why
// (fields apart by the byte 1F, which no sample holds, so that empty ones
// stay; forced and closed are yes or no; code page 0: the reader's own;
// the paths shown as the test hosts print them: backslash, LF and CR as
// \\, \n and \r).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "samples.h"

namespace {

// A path on one line, as the test hosts print it.
std::string Shown(const std::string &path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_samples DIR\n");
    return 64;
  }
  const std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  std::FILE *index = std::fopen((dir + "/index").c_str(), "wb");
  if (!index) {
    std::perror(dir.c_str());
    return 1;
  }
  for (const Sample &s : Samples()) {
    const std::string path = dir + "/" + s.name;
    if (s.file == SampleFile::kFolder) {
      mkdir(path.c_str(), 0755);
    } else if (s.file == SampleFile::kBytes) {
      std::FILE *f = std::fopen(path.c_str(), "wb");
      if (!f || std::fwrite(s.log.data(), 1, s.log.size(), f) != s.log.size() ||
          std::fclose(f) != 0) {
        std::perror(path.c_str());
        return 1;
      }
    }
    // Dated on a whole second: the index's reader takes the second from
    // stat, Node.js rounds the time to a millisecond first, and a time in a
    // second's last half millisecond would read as the next.
    struct stat st;
    if (s.file != SampleFile::kAbsent) {
      if (stat(path.c_str(), &st) != 0) {
        std::perror(path.c_str());
        return 1;
      }
      const struct timespec when[2] = {{st.st_mtim.tv_sec, 0}, {st.st_mtim.tv_sec, 0}};
      if (utimensat(AT_FDCWD, path.c_str(), when, 0) != 0) {
        std::perror(path.c_str());
        return 1;
      }
    }
    std::fprintf(index, "%s\x1f%s\x1f%u\x1f%s\x1f%s\x1f%s\x1f%s\x1f%s\x1f%s\x1f%s\x1f%s\n",
                 s.name.c_str(), s.outcome.c_str(), s.codePage, s.forced ? "yes" : "no",
                 s.closed ? "yes" : "no", Shown(s.newFile).c_str(), Shown(s.target).c_str(),
                 s.line.c_str(), Shown(s.keptFolder).c_str(), Shown(s.keptVersion).c_str(), s.why.c_str());
  }
  return std::fclose(index) == 0 ? 0 : 1;
}
