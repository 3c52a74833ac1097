#include "files/identity.h"

#include "platform/platform.h"

bool IdentityOf(const std::string &path, FileIdentity *identity) {
  // No rights and every sharing: asking must never stand in the way of
  // another process, nor of the swap's own moves.
  const os::DWORD shareAll = os::FILE_SHARE_READ | os::FILE_SHARE_WRITE | os::FILE_SHARE_DELETE;
  os::HANDLE handle = os::CreateFileA(path.c_str(), 0, shareAll, nullptr, os::OPEN_EXISTING,
                                      os::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return false;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  bool known = os::GetFileInformationByHandle(handle, &information) != 0;
  os::CloseHandle(handle);
  if (!known) return false;
  identity->volume = information.dwVolumeSerialNumber;
  identity->indexHigh = information.nFileIndexHigh;
  identity->indexLow = information.nFileIndexLow;
  return true;
}

bool SameFile(const FileIdentity &a, const FileIdentity &b) {
  return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}
