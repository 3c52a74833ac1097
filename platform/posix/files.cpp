// Files: search, open/read/write, temporary names, moves, deletion.
#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/path_names.h"
#include "platform/posix/posix.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace posix {
namespace {

// The attributes of what stands at a name, as lstat(2) gave it: a symbolic
// link is a reparse point, as Windows shows one, with DIRECTORY when what
// it names is a folder, for Windows makes a link to a folder a folder link.
os::DWORD AttributesOf(const std::string &path, const struct stat &st) {
  os::DWORD attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    struct stat named;
    attributes = os::FILE_ATTRIBUTE_REPARSE_POINT;
    if (stat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode))
      attributes |= os::FILE_ATTRIBUTE_DIRECTORY;
    return attributes;
  }
  if (S_ISDIR(st.st_mode)) attributes |= os::FILE_ATTRIBUTE_DIRECTORY;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) attributes |= os::FILE_ATTRIBUTE_DEVICE;
  if (ReadOnlyMode(st.st_mode)) attributes |= os::FILE_ATTRIBUTE_READONLY;
  return attributes ? attributes : os::FILE_ATTRIBUTE_NORMAL;
}

void FillFindData(const std::string &path, const std::string &name, const struct stat &st,
                  os::WIN32_FIND_DATAA *data) {
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = AttributesOf(path, st);
  data->ftLastWriteTime = FileTimeFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  data->ftLastAccessTime = FileTimeFromTimespec(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  // Linux keeps no creation time in struct stat; the status change time is
  // the nearest it has.
  data->ftCreationTime = FileTimeFromTimespec(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  std::uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  data->nFileSizeHigh = static_cast<os::DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<os::DWORD>(size);
  std::size_t n = std::min(name.size(), sizeof data->cFileName - 1);
  std::memcpy(data->cFileName, name.data(), n);
}

// The Windows wildcards are '*' and '?' only; everything else is literal.
std::string WildcardToFnmatch(const std::string &pattern) {
  if (pattern == "*.*") return "*";  // the DOS spelling of "everything"
  std::string out;
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool RenameNoReplace(const char *from, const char *to) {
#ifdef SYS_renameat2
  if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // File systems without RENAME_NOREPLACE: a hard link fails on an
  // existing name, as the move must.
  struct stat st;
  if (lstat(from, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    if (link(from, to) == 0) {
      if (unlink(from) == 0) return true;
      int saved = errno;
      unlink(to);
      errno = saved;
      return false;
    }
    if (errno != EPERM && errno != ENOTSUP) return false;
  }
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return rename(from, to) == 0;
}

bool Move(const char *from, const char *to, bool replace) {
  if (from == nullptr || to == nullptr || PathTooLong(from) || PathTooLong(to)) return false;
  struct stat source, target;
  if (lstat(from, &source) != 0) return false;
  bool targetExists = lstat(to, &target) == 0;
  if (targetExists) {
    if (!replace || S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode)) return false;
    if (S_ISREG(target.st_mode) && ReadOnlyMode(target.st_mode)) return false;
  }
  // Within one file system only, as the logic moves: it stages a copy
  // across volumes itself.
  return replace ? rename(from, to) == 0 : RenameNoReplace(from, to);
}

}  // namespace

bool UnsupportedHere(int fd, int error) {
  if (error == ENOSYS || error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP) return true;
  const long kMsdosMagic = 0x4d44;
  struct statfs fs;
  return error == EPERM && fstatfs(fd, &fs) == 0 && fs.f_type == kMsdosMagic;
}

bool WriteAll(int fd, const char *data, std::size_t size, std::size_t *done) {
  *done = 0;
  while (*done < size) {
    ssize_t n = write(fd, data + *done, size - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace posix

namespace os {

HANDLE FindFirstFileA(const char *fileName, WIN32_FIND_DATAA *findData) {
  if (fileName == nullptr || *fileName == '\0' || findData == nullptr ||
      posix::PathTooLong(fileName))
    return InvalidHandle();
  std::string path(fileName);
  if (path.back() == '/') return InvalidHandle();
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  posix::Object object;
  object.kind = posix::Kind::Find;
  object.prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  if (base.find_first_of("*?") == std::string::npos) {
    object.names.push_back(base);
  } else {
    // Entries come in byte order of their names, much as NTFS gives them.
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) return InvalidHandle();
    std::string pattern = posix::WildcardToFnmatch(base);
    while (dirent *entry = readdir(listing))
      if (fnmatch(pattern.c_str(), entry->d_name, 0) == 0) object.names.push_back(entry->d_name);
    closedir(listing);
    std::sort(object.names.begin(), object.names.end());
  }
  HANDLE find = posix::AddObject(std::move(object));
  if (FindNextFileA(find, findData)) return find;
  posix::RemoveObject(find);
  return InvalidHandle();
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA *findData) {
  posix::Object *object = posix::FindObject(find);
  if (object == nullptr || object->kind != posix::Kind::Find || findData == nullptr) return FALSE;
  // A name that went since the listing was read is passed over.  A link
  // is told as itself, never as what it names.
  while (object->next < object->names.size()) {
    const std::string &name = object->names[object->next++];
    struct stat st;
    if (lstat((object->prefix + name).c_str(), &st) != 0) continue;
    posix::FillFindData(object->prefix + name, name, st, findData);
    return TRUE;
  }
  return FALSE;
}

BOOL FindClose(HANDLE find) {
  posix::Object *object = posix::FindObject(find);
  if (object == nullptr || object->kind != posix::Kind::Find) return FALSE;
  return posix::RemoveObject(find) ? TRUE : FALSE;
}

namespace {

// A descriptor of a file or a folder, as a handle.
HANDLE FileHandle(int fd) {
  posix::Object object;
  object.kind = posix::Kind::File;
  object.fd = fd;
  return posix::AddObject(std::move(object));
}

// No access, as Windows gives it: enough to ask what the file is, with no
// read permission needed and nothing opened for real (a FIFO, a device).
HANDLE OpenToAsk(const char *fileName, int noFollow) {
  int pathFd = open(fileName, O_PATH | O_CLOEXEC | noFollow);
  if (pathFd < 0) return InvalidHandle();
  struct stat st;
  // The link itself, which O_PATH opens under O_NOFOLLOW, is refused as
  // every other open refuses it.
  if (fstat(pathFd, &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
    close(pathFd);
    return InvalidHandle();
  }
  return FileHandle(pathFd);
}

// The file opened with flags, made when they say so; *created tells
// whether this call made it, so that a read-only mode left by the umask
// does not refuse our own new file.  -1 when it cannot be opened.
int OpenOrMake(const char *fileName, int flags, bool *created) {
  *created = false;
  int fd = -1;
  if (flags & O_CREAT) {
    fd = open(fileName, (flags & ~O_EXCL) | O_EXCL, 0666);
    *created = fd >= 0;
    if (fd < 0 && (errno != EEXIST || (flags & O_EXCL))) return -1;
  }
  if (fd < 0) fd = open(fileName, flags & ~(O_CREAT | O_EXCL));
  return fd;
}

// A template gives a file this call made its attributes: here the
// permission bits, so that a copy of a program can still be run and a
// read-only one stays so (the descriptor made here writes all the same).
// Never set-user or set-group, and, from another user's file, no write
// for group or others: a copy is made so that they cannot change it.
// False when the template is no file or the mode cannot be given.
bool TakeTemplateMode(int fd, HANDLE templateFile) {
  posix::Object *model = posix::FindObject(templateFile);
  struct stat modelStat;
  if (model == nullptr || model->kind != posix::Kind::File || fstat(model->fd, &modelStat) != 0)
    return false;
  mode_t mode = modelStat.st_mode & 0777;
  if (modelStat.st_uid != geteuid() && modelStat.st_uid != 0)
    mode &= static_cast<mode_t>(~(S_IWGRP | S_IWOTH));
  return fchmod(fd, mode) == 0 || posix::UnsupportedHere(fd, errno);
}

}  // namespace

HANDLE CreateFileA(const char *fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES *, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile) {
  if (fileName == nullptr || *fileName == '\0' || posix::PathTooLong(fileName))
    return InvalidHandle();
  // A link is never followed where the caller asks so: the open fails on it.
  const int noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) ? O_NOFOLLOW : 0;
  if ((flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) && creationDisposition == OPEN_EXISTING) {
    // A folder: Linux opens none for writing, and fsync of a read-only
    // descriptor is what makes its entries durable.
    int dirFd = open(fileName, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | noFollow);
    if (dirFd >= 0) return FileHandle(dirFd);
    if (errno != ENOTDIR) return InvalidHandle();
  }
  if (desiredAccess == 0 && creationDisposition == OPEN_EXISTING)
    return OpenToAsk(fileName, noFollow);
  const bool reading = desiredAccess & GENERIC_READ;
  const bool writing = desiredAccess & GENERIC_WRITE;
  // O_NONBLOCK keeps a FIFO at that path from holding the open; it is
  // cleared again before the handle is used.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow;
  flags |= writing ? (reading ? O_RDWR : O_WRONLY) : O_RDONLY;
  bool truncate = false;
  switch (creationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT; truncate = true; break;
    case OPEN_EXISTING: break;
    default: return InvalidHandle();
  }
  bool created = false;
  const int fd = OpenOrMake(fileName, flags, &created);
  if (fd < 0) return InvalidHandle();
  struct stat st;
  bool refused = fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
                 (writing && !created && S_ISREG(st.st_mode) && posix::ReadOnlyMode(st.st_mode));
  // Share modes have no Linux twin, and a stand-in that others' locks could
  // trip would let any user who can read a file block what is done to it.
  // Only a handle that shares nothing takes a lock and is refused by one:
  // the logic asks that only of files the updater makes (its staging copy
  // while it is written) and of the clean-up of such files, which so leaves
  // a live run's copy alone.
  if (!refused && S_ISREG(st.st_mode) && shareMode == 0) refused = flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!refused && truncate && S_ISREG(st.st_mode)) refused = ftruncate(fd, 0) != 0;
  if (!refused && created && templateFile != nullptr) refused = !TakeTemplateMode(fd, templateFile);
  if (!refused) refused = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0;
  if (refused) {
    close(fd);
    if (created) unlink(fileName);
    return InvalidHandle();
  }
  return FileHandle(fd);
}

BOOL FlushFileBuffers(HANDLE file) {
  posix::Object *object = posix::FindObject(file);
  if (object == nullptr || object->kind != posix::Kind::File || object->fd < 0) return FALSE;
  int result;
  do result = fsync(object->fd);
  while (result != 0 && errno == EINTR);
  if (result == 0) return TRUE;
  // A folder that the file system will not flush: nothing more to be had.
  const int error = errno;
  struct stat st;
  return fstat(object->fd, &st) == 0 && S_ISDIR(st.st_mode) &&
                 posix::UnsupportedHere(object->fd, error)
             ? TRUE
             : FALSE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION *information) {
  posix::Object *object = posix::FindObject(file);
  struct stat st;
  if (information == nullptr || object == nullptr || object->kind != posix::Kind::File ||
      object->fd < 0 || fstat(object->fd, &st) != 0)
    return FALSE;
  std::memset(information, 0, sizeof *information);
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // A FIFO, socket or device node: Windows has such files only as devices.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
  if (posix::ReadOnlyMode(st.st_mode)) attributes |= FILE_ATTRIBUTE_READONLY;
  information->dwFileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  information->ftCreationTime = posix::FileTimeFromTimespec(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  information->ftLastAccessTime =
      posix::FileTimeFromTimespec(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  information->ftLastWriteTime = posix::FileTimeFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // The device as the kernel numbers it (12 bits of major, 20 of minor):
  // a bind mount shows the same file with the same pair.  Whether a rename
  // can go between two mounts is asked elsewhere (files/volume_linux.cpp).
  information->dwVolumeSerialNumber =
      static_cast<DWORD>((major(st.st_dev) << 20) | (minor(st.st_dev) & 0xFFFFF));
  std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(size);
  information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  std::uint64_t inode = static_cast<std::uint64_t>(st.st_ino);
  information->nFileIndexHigh = static_cast<DWORD>(inode >> 32);
  information->nFileIndexLow = static_cast<DWORD>(inode);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten, void *) {
  if (bytesWritten) *bytesWritten = 0;
  posix::Object *object = posix::FindObject(file);
  if (object == nullptr || object->fd < 0 || object->kind == posix::Kind::PipeRead) return FALSE;
  std::size_t done = 0;
  bool ok = posix::WriteAll(object->fd, static_cast<const char *>(buffer), bytesToWrite, &done);
  if (bytesWritten) *bytesWritten = static_cast<DWORD>(done);
  return ok ? TRUE : FALSE;
}

BOOL ReadFile(HANDLE file, void *buffer, DWORD bytesToRead, DWORD *bytesRead, void *) {
  if (bytesRead) *bytesRead = 0;
  posix::Object *object = posix::FindObject(file);
  if (object == nullptr || object->fd < 0) return FALSE;
  char *out = static_cast<char *>(buffer);
  std::size_t done = 0;
  if (object->kind == posix::Kind::PipeRead) {
    // One read: whatever the writer has put in so far.  All writers gone
    // and nothing left is ERROR_BROKEN_PIPE on Windows.
    if (bytesToRead == 0) return TRUE;
    ssize_t n;
    do n = read(object->fd, out, bytesToRead);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return FALSE;
    if (bytesRead) *bytesRead = static_cast<DWORD>(n);
    return TRUE;
  }
  while (done < bytesToRead) {
    ssize_t n = read(object->fd, out + done, bytesToRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (bytesRead) *bytesRead = static_cast<DWORD>(done);
      return FALSE;
    }
    if (n == 0) break;  // end of file: TRUE with what there was
    done += static_cast<std::size_t>(n);
  }
  if (bytesRead) *bytesRead = static_cast<DWORD>(done);
  return TRUE;
}

UINT GetTempFileNameA(const char *pathName, const char *prefixString, UINT unique,
                      char *tempFileName) {
  // The logic only ever lets the call pick the number and make the file; a
  // name made without a file would be a name another process could take.
  if (pathName == nullptr || tempFileName == nullptr || unique != 0) return 0;
  std::string dir(pathName);
  if (dir.empty()) dir = ".";
  if (dir.back() != '/') dir += '/';
  if (dir.size() > posix::kMaxPath - 14) return 0;  // room for "pppXXXX.tmp"
  if (prefixString) dir.append(prefixString, strnlen(prefixString, 3));
  auto nameFor = [&dir](unsigned number) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", number & 0xFFFF);
    return dir + hex + ".tmp";
  };
  unsigned start = GetTickCount() & 0xFFFF;
  if (start == 0) start = 1;
  unsigned number = start;
  do {
    std::string name = nameFor(number);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      // A umask without the owner's write bit would make the file read-only
      // by this backend's rule, and nothing could then replace or delete it.
      struct stat st;
      if (fstat(fd, &st) != 0 ||
          (!(st.st_mode & S_IWUSR) && fchmod(fd, (st.st_mode & 07777) | S_IWUSR) != 0 &&
           !posix::UnsupportedHere(fd, errno))) {
        close(fd);
        unlink(name.c_str());
        return 0;
      }
      close(fd);
      std::memcpy(tempFileName, name.c_str(), name.size() + 1);
      return number;
    }
    if (errno != EEXIST) return 0;  // missing or unwritable directory
    number = number == 0xFFFF ? 1 : number + 1;
  } while (number != start);
  return 0;
}

BOOL MoveFileExA(const char *existingFileName, const char *newFileName, DWORD flags) {
  // Linux deletes nothing as it starts: refused, as Windows refuses a
  // standard user (the logic keeps a list of its own then, files/pending.h).
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    errno = EACCES;
    return FALSE;
  }
  return posix::Move(existingFileName, newFileName, flags & MOVEFILE_REPLACE_EXISTING) ? TRUE
                                                                                  : FALSE;
}

BOOL CreateHardLinkA(const char *fileName, const char *existingFileName,
                     SECURITY_ATTRIBUTES *securityAttributes) {
  if (fileName == nullptr || existingFileName == nullptr || securityAttributes != nullptr ||
      posix::PathTooLong(fileName) || posix::PathTooLong(existingFileName))
    return FALSE;
  // Without AT_SYMLINK_FOLLOW a link at the name is linked itself; a folder
  // is refused by the kernel.
  return linkat(AT_FDCWD, existingFileName, AT_FDCWD, fileName, 0) == 0 ? TRUE : FALSE;
}

BOOL DeleteFileA(const char *fileName) {
  if (fileName == nullptr || posix::PathTooLong(fileName)) return FALSE;
  struct stat st;
  if (lstat(fileName, &st) != 0 || S_ISDIR(st.st_mode)) return FALSE;
  if (S_ISREG(st.st_mode) && posix::ReadOnlyMode(st.st_mode)) return FALSE;
  return unlink(fileName) == 0 ? TRUE : FALSE;
}

}  // namespace os

namespace os {

DWORD GetLastError() {
  switch (errno) {
    // Linux refuses a rename for want of permission, never for another
    // process's hold on what it moves: nothing a wait would change, so not
    // the code that a held file gets.
    case ETXTBSY:
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case EEXIST:
    case ENOTEMPTY:
      return 183;  // ERROR_ALREADY_EXISTS
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

DWORD GetFileAttributesA(const char *fileName) {
  if (fileName == nullptr || *fileName == '\0' || posix::PathTooLong(fileName))
    return INVALID_FILE_ATTRIBUTES;
  std::string path(fileName);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  // "x/" names a folder only, as on Windows.
  if (path.size() != std::strlen(fileName) && !S_ISDIR(st.st_mode) &&
      !(S_ISLNK(st.st_mode) && (posix::AttributesOf(path, st) & FILE_ATTRIBUTE_DIRECTORY)))
    return INVALID_FILE_ATTRIBUTES;
  return posix::AttributesOf(path, st);
}

BOOL SetFileAttributesA(const char *fileName, DWORD attributes) {
  if (fileName == nullptr || posix::PathTooLong(fileName)) return FALSE;
  struct stat st;
  if (lstat(fileName, &st) != 0 || S_ISLNK(st.st_mode)) return FALSE;
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  else if (posix::ReadOnlyMode(st.st_mode))
    mode |= S_IWUSR;
  if (mode == (st.st_mode & 07777)) return TRUE;
  return chmod(fileName, mode) == 0 ? TRUE : FALSE;
}

DWORD GetFullPathNameA(const char *fileName, DWORD bufferLength, char *buffer, char **filePart) {
  if (fileName == nullptr || *fileName == '\0' || filePart != nullptr) return 0;
  std::string joined;
  if (fileName[0] == '/') {
    joined = fileName;
  } else {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) return 0;
    joined = std::string(here) + "/" + fileName;
  }
  // By the text alone, as Windows does: "." and ".." and repeated '/'.
  const bool trailing = joined.back() == '/';
  const std::vector<std::string> parts =
      path_names::AfterRoot(joined, 1, [](char c) { return c == '/'; });
  std::string full;
  for (const std::string &p : parts) full += "/" + p;
  if (full.empty() || trailing) full += "/";
  if (full.size() + 1 > bufferLength || buffer == nullptr) return static_cast<DWORD>(full.size() + 1);
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  return static_cast<DWORD>(full.size());
}

BOOL SetCurrentDirectoryA(const char *pathName) {
  if (pathName == nullptr || *pathName == '\0' || posix::PathTooLong(pathName)) return FALSE;
  return chdir(pathName) == 0 ? TRUE : FALSE;
}

}  // namespace os

// A Linux name may hold '\' and ':'; only '/' separates.

// Linux keeps owner, group and mode where Windows keeps an access list; only
// the folder's own are given (what it holds keeps its own modes), and a
// file system that stores none (FAT) is taken as it is.
bool CopyFolderAccess(os::HANDLE from, os::HANDLE to) {
  posix::Object *source = posix::FindObject(from), *target = posix::FindObject(to);
  struct stat model, now;
  if (source == nullptr || target == nullptr || source->fd < 0 || target->fd < 0 ||
      fstat(source->fd, &model) != 0 || fstat(target->fd, &now) != 0)
    return false;
  if ((model.st_uid != now.st_uid || model.st_gid != now.st_gid) &&
      fchown(target->fd, model.st_uid, model.st_gid) != 0 &&
      !posix::UnsupportedHere(target->fd, errno))
    return false;
  if ((model.st_mode & 07777) != (now.st_mode & 07777) &&
      fchmod(target->fd, model.st_mode & 07777) != 0 && !posix::UnsupportedHere(target->fd, errno))
    return false;
  return true;
}

FileOwner OwnerOfFile(os::HANDLE file) {
  posix::Object *object = posix::FindObject(file);
  struct stat st;
  if (object == nullptr || object->kind != posix::Kind::File || object->fd < 0 ||
      fstat(object->fd, &st) != 0)
    return FileOwner::Unknown;
  if (st.st_uid == geteuid()) return FileOwner::Self;
  return st.st_uid == 0 ? FileOwner::Administrator : FileOwner::Other;
}

bool OthersMayChange(os::HANDLE file) {
  posix::Object *object = posix::FindObject(file);
  struct stat st;
  if (object == nullptr || object->kind != posix::Kind::File || object->fd < 0 ||
      fstat(object->fd, &st) != 0)
    return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}
