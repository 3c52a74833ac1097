// Files: search, times, reading and writing, temporary names, moves.
#include "platform/win32/win32.h"

#include <cwchar>
#include <vector>

using win32::As;
using win32::WideFromUtf8;

namespace os {

HANDLE FindFirstFileA(const char *fileName, WIN32_FIND_DATAA *findData) {
  return ::FindFirstFileA(fileName, As<::WIN32_FIND_DATAA>(findData));
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA *findData) {
  return ::FindNextFileA(find, As<::WIN32_FIND_DATAA>(findData));
}

BOOL FindClose(HANDLE find) { return ::FindClose(find); }

BOOL FileTimeToLocalFileTime(const FILETIME *fileTime, FILETIME *localFileTime) {
  return ::FileTimeToLocalFileTime(As<::FILETIME>(fileTime), As<::FILETIME>(localFileTime));
}

BOOL FileTimeToDosDateTime(const FILETIME *fileTime, WORD *fatDate, WORD *fatTime) {
  return ::FileTimeToDosDateTime(As<::FILETIME>(fileTime), fatDate, fatTime);
}

HANDLE CreateFileA(const char *fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES *securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  return ::CreateFileA(fileName, desiredAccess, shareMode,
                       As<::SECURITY_ATTRIBUTES>(securityAttributes), creationDisposition,
                       flagsAndAttributes, templateFile);
}

BOOL FlushFileBuffers(HANDLE file) {
  if (::FlushFileBuffers(file)) return TRUE;
  // Windows documents no flush of a folder: file systems that do not offer
  // one refuse it with one of these codes.  That is "nothing more to be had",
  // not a failed write, so the old file may still go.  A real I/O error on a
  // folder, and every failure on a file, still counts.
  DWORD error = ::GetLastError();
  ::BY_HANDLE_FILE_INFORMATION information;
  bool folder = ::GetFileInformationByHandle(file, &information) &&
                (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  bool refused = error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
                 error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER;
  return folder && refused ? TRUE : FALSE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION *information) {
  return ::GetFileInformationByHandle(file, As<::BY_HANDLE_FILE_INFORMATION>(information));
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD moveMethod) {
  return ::SetFilePointer(file, distance, As<::LONG>(distanceHigh), moveMethod);
}

BOOL WriteFile(HANDLE file, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten,
               void *overlapped) {
  return ::WriteFile(file, buffer, bytesToWrite, As<::DWORD>(bytesWritten),
                     static_cast<::OVERLAPPED *>(overlapped));
}

BOOL ReadFile(HANDLE file, void *buffer, DWORD bytesToRead, DWORD *bytesRead, void *overlapped) {
  return ::ReadFile(file, buffer, bytesToRead, As<::DWORD>(bytesRead),
                    static_cast<::OVERLAPPED *>(overlapped));
}

// With UTF-8 8-bit calls a name of MAX_PATH characters can take more than
// MAX_PATH bytes, and the 8-bit call then hands back the name cut short,
// without its NUL: a name of some other file, which the swap would move the
// application onto.  So the name is made through the wide call into the
// room the caller gives (kPathRoom), and one that does not fit it counts as
// no name: the file made for it is removed again and 0 returned.
UINT GetTempFileNameA(const char *pathName, const char *prefixString, UINT unique,
                      char *tempFileName) {
  if (::GetACP() != CP_UTF8 || !pathName || !prefixString || !tempFileName)
    return ::GetTempFileNameA(pathName, prefixString, unique, tempFileName);
  std::vector<wchar_t> path = WideFromUtf8(pathName), prefix = WideFromUtf8(prefixString);
  if (path.empty() || prefix.empty())
    return ::GetTempFileNameA(pathName, prefixString, unique, tempFileName);
  // The documented limit, checked here: Wine's wide call does not check it
  // and writes past the caller's room.
  if (path.size() - 1 > MAX_PATH - 14) {
    tempFileName[0] = '\0';
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  wchar_t name[MAX_PATH * 2] = {};
  UINT result = ::GetTempFileNameW(path.data(), prefix.data(), unique, name);
  if (result == 0) return 0;
  if (::WideCharToMultiByte(CP_UTF8, 0, name, -1, tempFileName, static_cast<int>(kPathRoom),
                            nullptr, nullptr) == 0) {
    if (unique == 0) ::DeleteFileW(name);
    tempFileName[0] = '\0';
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  return result;
}

BOOL MoveFileExA(const char *existingFileName, const char *newFileName, DWORD flags) {
#ifdef UPDATER_AS_STANDARD_USER
  // A test build's stand-in for a standard user, whom Windows refuses this;
  // Wine runs every program as an administrator and never does.
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
#endif
  return ::MoveFileExA(existingFileName, newFileName, flags);
}

BOOL CreateHardLinkA(const char *fileName, const char *existingFileName,
                     SECURITY_ATTRIBUTES *securityAttributes) {
  return ::CreateHardLinkA(fileName, existingFileName,
                           As<::SECURITY_ATTRIBUTES>(securityAttributes));
}

BOOL DeleteFileA(const char *fileName) { return ::DeleteFileA(fileName); }

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                void *information, DWORD size) {
  typedef ::BOOL(WINAPI * SetInformationProc)(::HANDLE, ::FILE_INFO_BY_HANDLE_CLASS, ::LPVOID,
                                               ::DWORD);
  static SetInformationProc proc = win32::Lookup<SetInformationProc>(
      ::GetModuleHandleA("kernel32.dll"), "SetFileInformationByHandle");
  if (proc == nullptr) return FALSE;
  return proc(file, static_cast<::FILE_INFO_BY_HANDLE_CLASS>(informationClass), information, size);
}

DWORD GetLastError() { return ::GetLastError(); }

DWORD GetFileAttributesA(const char *fileName) { return ::GetFileAttributesA(fileName); }

BOOL SetFileAttributesA(const char *fileName, DWORD attributes) {
  return ::SetFileAttributesA(fileName, attributes);
}

BOOL CreateDirectoryA(const char *pathName, SECURITY_ATTRIBUTES *securityAttributes) {
  return ::CreateDirectoryA(pathName, As<::SECURITY_ATTRIBUTES>(securityAttributes));
}

BOOL RemoveDirectoryA(const char *pathName) { return ::RemoveDirectoryA(pathName); }

DWORD GetFullPathNameA(const char *fileName, DWORD bufferLength, char *buffer, char **filePart) {
  return ::GetFullPathNameA(fileName, bufferLength, buffer, filePart);
}

BOOL SetCurrentDirectoryA(const char *pathName) { return ::SetCurrentDirectoryA(pathName); }

// Through the wide call and one conversion, for the 8-bit one gives UTF-16
// counts under UTF-8 8-bit calls on some systems; then without the "\\?\"
// that marks the path as one no parser has touched, which the logic's
// folder walk and the other 8-bit calls do not want.
DWORD GetFinalPathNameByHandleA(HANDLE file, char *filePath, DWORD size, DWORD flags) {
  typedef ::DWORD(WINAPI * FinalPathProc)(::HANDLE, ::LPWSTR, ::DWORD, ::DWORD);
  static FinalPathProc proc =
      win32::Lookup<FinalPathProc>(::GetModuleHandleA("kernel32.dll"), "GetFinalPathNameByHandleW");
  if (proc == nullptr) return 0;
  std::vector<wchar_t> wide(32768, L'\0');
  DWORD units = proc(file, wide.data(), static_cast<DWORD>(wide.size()), flags);
  if (units == 0 || units >= wide.size()) return 0;
  std::size_t skip = 0;
  if (units >= 8 && std::wcsncmp(wide.data(), L"\\\\?\\UNC\\", 8) == 0) {
    skip = 6;  // "\\?\UNC\server" becomes "\\server"
    wide[6] = L'\\';
  } else if (units >= 6 && std::wcsncmp(wide.data(), L"\\\\?\\", 4) == 0 && wide[5] == L':') {
    skip = 4;
  }
  const UINT codePage = ::GetACP() == CP_UTF8 ? CP_UTF8 : CP_ACP;
  const wchar_t *start = wide.data() + skip;
  const int count = static_cast<int>(units - skip);
  BOOL lossy = FALSE;
  int bytes = ::WideCharToMultiByte(codePage, 0, start, count, nullptr, 0, nullptr,
                                    codePage == CP_UTF8 ? nullptr : &lossy);
  // A name the code page cannot spell would name another file.
  if (bytes <= 0 || lossy) return 0;
  if (filePath == nullptr || static_cast<DWORD>(bytes) + 1 > size) return static_cast<DWORD>(bytes) + 1;
  ::WideCharToMultiByte(codePage, 0, start, count, filePath, bytes, nullptr, nullptr);
  filePath[bytes] = '\0';
  return static_cast<DWORD>(bytes);
}

}  // namespace os


// The old folder's list is given whole, each entry made the new folder's
// own and the list protected from inheriting: inherited entries would
// otherwise be worked out again from the folder the new tree stands in
// now, a temporary folder that is often the user's alone.  SetSecurityInfo
// carries the inheritable entries down to what the folder holds.
bool CopyFolderAccess(os::HANDLE from, os::HANDLE to) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                        nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  std::vector<unsigned char> own;
  bool copied = true;
  if (list != nullptr) {
    ACL_SIZE_INFORMATION size = {};
    copied = ::GetAclInformation(list, &size, sizeof size, AclSizeInformation) != 0;
    if (copied) {
      const unsigned char *bytes = reinterpret_cast<const unsigned char *>(list);
      own.assign(bytes, bytes + size.AclBytesInUse);
      PACL mine = reinterpret_cast<PACL>(own.data());
      mine->AclSize = static_cast<WORD>(own.size());
      for (DWORD i = 0; i < size.AceCount && copied; ++i) {
        void *ace = nullptr;
        copied = ::GetAce(mine, i, &ace) != 0;
        if (copied) static_cast<ACE_HEADER *>(ace)->AceFlags &= static_cast<BYTE>(~INHERITED_ACE);
      }
    }
  }
  if (copied)
    copied = ::SetSecurityInfo(to, SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr,
                               list == nullptr ? nullptr : reinterpret_cast<PACL>(own.data()),
                               nullptr) == ERROR_SUCCESS;
  ::LocalFree(descriptor);
  return copied;
}

namespace {

// The token's user, or its default owner (an elevated run's files are made
// with the Administrators group as owner): both are this run's own.
bool OwnedByToken(PSID owner) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool own = false;
  for (TOKEN_INFORMATION_CLASS item : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    ::GetTokenInformation(token, item, nullptr, 0, &size);
    if (size == 0) continue;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, item, buffer.data(), size, &size)) continue;
    PSID sid = item == TokenUser ? reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER *>(buffer.data())->Owner;
    if (::EqualSid(owner, sid)) own = true;
  }
  ::CloseHandle(token);
  return own;
}

// Trustees who may change anything anyway, or who stand for the owner.
bool AlwaysMayChange(PSID sid) {
  if (OwnedByToken(sid)) return true;
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                   WinCreatorOwnerSid, WinCreatorOwnerRightsSid})
    if (::IsWellKnownSid(sid, type)) return true;
  // NT SERVICE\TrustedInstaller, which owns what Windows installs.
  static const char kTrustedInstaller[] =
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  PSID installer = nullptr;
  bool same = ::ConvertStringSidToSidA(kTrustedInstaller, &installer) && ::EqualSid(sid, installer);
  if (installer) ::LocalFree(installer);
  return same;
}

}  // namespace

// A handle open for reading or writing has READ_CONTROL, which is all that
// the owner takes.
FileOwner OwnerOfFile(os::HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return FileOwner::Unknown;
  FileOwner answer = FileOwner::Other;
  if (owner == nullptr || !::IsValidSid(owner))
    answer = FileOwner::Unknown;
  else if (OwnedByToken(owner))
    answer = FileOwner::Self;
  else if (::IsWellKnownSid(owner, WinLocalSystemSid) ||
           ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
    answer = FileOwner::Administrator;
  ::LocalFree(descriptor);
  return answer;
}

// Rights that change a file or a folder: its data (a folder: adding files or
// folders, removing what it holds), its being there, its permissions and
// owner, and the generic rights that hold them.
bool OthersMayChange(os::HANDLE file) {
  const ACCESS_MASK kChanging = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &descriptor) != ERROR_SUCCESS)
    return true;
  bool others = dacl == nullptr;  // no list: everyone may do everything
  for (DWORD i = 0; !others && i < dacl->AceCount; ++i) {
    void *ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      others = true;
      break;
    }
    const ACE_HEADER *header = static_cast<const ACE_HEADER *>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // An allowing entry of a kind not read here is taken at its worst.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      others = true;
      break;
    }
    const ACCESS_ALLOWED_ACE *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
    PSID sid = const_cast<DWORD *>(&allowed->SidStart);
    if ((allowed->Mask & kChanging) && !AlwaysMayChange(sid)) others = true;
  }
  ::LocalFree(descriptor);
  return others;
}
