// Linux: presence is one look at the name itself in the folder above it
// (fstatat, the link at it not followed), with no wildcards: a Linux name
// may hold '*' and '?', and a pattern would let a name "app*" stand for a
// file "app-old".
#include <time.h>

#include "files/identity_linux.h"
#include "files/presence.h"

namespace {

// Something stands at path that is not a folder; a link counts as what it
// names when that is a folder (as Windows shows a folder link), else as a
// file, a dangling one too.
bool PlainEntry(const std::string &path, struct stat *st) {
  if (!LookAt(path, false, st) || S_ISDIR(st->st_mode)) return false;
  struct stat named;
  return !S_ISLNK(st->st_mode) || !LookAt(path, true, &named) || !S_ISDIR(named.st_mode);
}

}  // namespace

// Whatever its date: a file from a tar made with --mtime=@0, or from a
// store that dates every file 1970, is as much there as any other.
bool FileIsPresent(const std::string &path) {
  struct stat st;
  return PlainEntry(path, &st);
}

// The last write as the local time of that moment, in the user's zone.
bool FileIsPresentAndDosDated(const std::string &path) {
  struct stat st;
  struct tm local;
  if (!PlainEntry(path, &st) || localtime_r(&st.st_mtim.tv_sec, &local) == nullptr) return false;
  const long long year = 1900LL + local.tm_year;
  return year >= 1980 && year <= 2107;
}
