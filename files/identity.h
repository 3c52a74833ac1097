// Which file a name stands for, apart from the name: update mode asks it of
// the target it left behind, the folder run of the folders it is given.
// "The same" and "inside" are asked of identity alone; whether a rename can
// go from one place to another is another question (RenameWorksInto).
// What is asked of a name, each system asks its own way: Windows through a
// handle opened on it (identity_windows.cpp), Linux by fstatat and up
// through each folder's ".." (identity_linux.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/platform.h"

// Names one file while it exists, whatever it is called and however it is
// reached: a rename within its volume keeps it, a file made anew at the
// same name never has it.  Windows: the volume serial and the file index;
// Linux: the device and the inode, so that a bind mount shows the same
// folder as the same.
struct FileIdentity {
  std::uint32_t volume = 0;
  std::uint32_t indexHigh = 0;
  std::uint32_t indexLow = 0;
};
// False when path names nothing that can be opened (a folder counts).
bool IdentityOf(const std::string &path, FileIdentity *identity);
// The identity a handle's information tells.
inline FileIdentity IdentityIn(const os::BY_HANDLE_FILE_INFORMATION &information) {
  FileIdentity identity;
  identity.volume = information.dwVolumeSerialNumber;
  identity.indexHigh = information.nFileIndexHigh;
  identity.indexLow = information.nFileIndexLow;
  return identity;
}
inline bool SameFile(const FileIdentity &a, const FileIdentity &b) {
  return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

// The path of what stands behind a name as its volume knows it, with every
// link and junction on the way resolved (Windows: GetFinalPathNameByHandleA;
// Linux: the kernel's name of a descriptor opened on it).
bool FinalPathOf(const std::string &path, std::string *finalPath);
// Whether path lies inside the folder with identity `folder` (or is it),
// decided by identity alone: from where path really is (its final path),
// each folder above it is opened and compared (Linux: through "..", never
// by text), so that case, short names, links, junctions and substituted
// drives cannot make two spellings of one folder look like two.  *relative, when given, gets the part of the final
// path below that folder ("" for the folder itself).
bool LiesInside(const std::string &path, const FileIdentity &folder, std::string *relative);
// The same walk from a folder already as the system names it (a final path,
// or a folder as a process list names it), not resolved again (Linux: a
// link there is no folder).  *seen, when given, keeps each folder's answer
// met on the way for the next question: the same few folders hold most of
// what a desktop's processes have open.
bool FolderLiesInside(const std::string &named, const FileIdentity &folder,
                      std::map<std::string, bool> *seen);
// A path without the separators at its end, but a root keeps its own.
std::string WithoutTrailingSeparators(const std::string &path);
// The folder a path lies in, without its separator (a root keeps it); the
// path itself for a root.
std::string ParentFolder(const std::string &path);

// Whether path names a plain file of its own: not a link (on Windows any
// reparse point), a folder, or a device, FIFO or socket.  The name itself is
// looked at, never what a link there points to.  *identity, when given,
// gets the file's.
bool IsPlainFile(const std::string &path, FileIdentity *identity = nullptr);

// Whether what stands at path itself (never followed) is the file or
// folder with that identity, and no link.
bool StandsAt(const std::string &path, const FileIdentity &identity);

// Whether a rename can take path (a file or a folder) into folder, without
// a copy: both known to lie on one volume (Windows), or on one mount of
// one file system (Linux, where a bind mount shows the same files yet
// rename(2) across it fails).  False when either cannot be asked.  The one
// question that hangs on the mount; volume_windows.cpp and
// volume_linux.cpp answer it.
bool RenameWorksInto(const std::string &path, const std::string &folder);

// Two folders of one file system exchanged in one rename, so that neither
// name is ever free: true once each stands at the other's name.  Linux:
// renameat2 with RENAME_EXCHANGE; false, nothing changed, where it fails
// (a file system without it answers EINVAL, an older kernel ENOSYS).
// Windows has no such rename: always false, and no call is made, so that
// the Windows way keeps its two renames.  volume_windows.cpp and
// volume_linux.cpp answer it.
bool ExchangeFolders(const std::string &a, const std::string &b);
