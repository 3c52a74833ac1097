// Private to the win32 backend: the SDK headers and the proof that the
// seam's mirror types are the SDK's own layouts, so that every call below
// can hand its arguments straight through.
#pragma once

// The seam comes first: its constants share their names with the SDK's
// macros and would not parse once <windows.h> has defined them.
#include "platform/platform.h"

// The logic hands the seam's constants to the SDK unchanged; keep copies
// under other names so that they can be held against the SDK's macros.
#define OS_CONSTANTS(X)                                                           \
  X(TRUE) X(FALSE) X(TH32CS_SNAPPROCESS) X(SYNCHRONIZE) X(PROCESS_TERMINATE)      \
  X(PROCESS_VM_READ) X(PROCESS_QUERY_INFORMATION) X(WAIT_OBJECT_0)                \
  X(PROCESS_QUERY_LIMITED_INFORMATION) X(MAX_PATH) X(CP_ACP)                      \
  X(WAIT_TIMEOUT) X(WAIT_FAILED) X(INFINITE) X(GENERIC_READ) X(GENERIC_WRITE)     \
  X(FILE_SHARE_READ) X(FILE_SHARE_WRITE) X(CREATE_ALWAYS) X(OPEN_EXISTING)        \
  X(FILE_SHARE_DELETE) X(CREATE_NEW) X(FILE_FLAG_BACKUP_SEMANTICS)                \
  X(MOVEFILE_WRITE_THROUGH)                                                       \
  X(FILE_ATTRIBUTE_READONLY) X(FILE_ATTRIBUTE_DIRECTORY) X(FILE_ATTRIBUTE_NORMAL) \
  X(FILE_ATTRIBUTE_REPARSE_POINT) X(FILE_FLAG_OPEN_REPARSE_POINT)                 \
  X(FILE_ATTRIBUTE_DEVICE) X(DELETE) X(FILE_READ_ATTRIBUTES) X(FILE_WRITE_ATTRIBUTES)     \
  X(FILE_BEGIN) X(FILE_END) X(INVALID_SET_FILE_POINTER)                           \
  X(MOVEFILE_REPLACE_EXISTING) X(MOVEFILE_DELAY_UNTIL_REBOOT)                     \
  X(STARTF_USESTDHANDLES) X(HANDLE_FLAG_INHERIT) X(CREATE_NO_WINDOW) X(NORMAL_PRIORITY_CLASS)            \
  X(SW_SHOWNORMAL) X(LOCALE_SDATE) X(LOCALE_STIME) X(LOCALE_SSHORTDATE)           \
  X(LOCALE_ITIME) X(LOCALE_ITLZERO) X(LOCALE_S1159) X(LOCALE_S2359)               \
  X(LOCALE_SDAYNAME1) X(LOCALE_SABBREVDAYNAME1) X(LOCALE_SMONTHNAME1)             \
  X(LOCALE_SABBREVMONTHNAME1) X(LOCALE_ITIMEMARKPOSN)                             \
  X(LOCALE_IDEFAULTANSICODEPAGE) X(LOCALE_SYSTEM_DEFAULT) X(CP_UTF8)              \
  X(WC_NO_BEST_FIT_CHARS) X(KEY_QUERY_VALUE) X(REG_SZ) X(ERROR_SUCCESS)         \
  X(SEE_MASK_NOCLOSEPROCESS) X(SEE_MASK_NOASYNC) X(SEE_MASK_FLAG_NO_UI)           \
  X(SEM_FAILCRITICALERRORS) X(SEM_NOGPFAULTERRORBOX)
namespace win32 {
namespace seam {
// Each seam constant is copied into win32::seam under its name plus an underscore, for example
// TRUE_ from os::TRUE, while the plain names still mean the seam's; once <windows.h> is included
// the plain name becomes the SDK's macro and only the copy still reaches the seam's value.
#define OS_KEEP(name) constexpr auto name##_ = ::os::name;
// The same list is expanded again below with OS_SAME_VALUE, so a constant added to OS_CONSTANTS is
// both kept here and checked there.
OS_CONSTANTS(OS_KEEP)
#undef OS_KEEP
}  // namespace seam
}  // namespace win32

#undef UNICODE
#undef _UNICODE
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Must be defined before <psapi.h> is included, for that header chooses which names it declares by
// this value.
#define PSAPI_VERSION 1  // psapi.dll's own GetModuleFileNameExA, not K32*
#include <windows.h>
#include <tlhelp32.h>
#include <psapi.h>
#include <shellapi.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <vector>

#include "platform/win32/lookup.h"

#if !defined(_WIN32) || defined(_WIN64)
#error "the win32 backend is built for 32-bit Windows only"
#endif

// A compile-time check: a mirror of another size stops the build with a message naming both types,
// such as "os::DWORD differs from ::DWORD".
#define OS_SAME_SIZE(a, b) static_assert(sizeof(a) == sizeof(b), #a " differs from " #b)
// Both the offset and the width are compared, for a field at the right place but of another width
// would still shift or cut what the SDK writes; the sizeof through a cast null pointer is never
// evaluated, so nothing is dereferenced.
#define OS_SAME_FIELD(T, f)                                                       \
  static_assert(offsetof(os::T, f) == offsetof(::T, f) &&                         \
                    sizeof(static_cast<os::T *>(nullptr)->f) ==                   \
                        sizeof(static_cast<::T *>(nullptr)->f),                   \
                #T "." #f " is not where the SDK has it")

// The sizes the logic hands to the system as they are on 32-bit Windows
// (cb, nLength, dwSize); the mirrors below must match them too.
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(::STARTUPINFOA) == 68, "STARTUPINFOA is not 68 bytes");
// Three four-byte members on this target: nLength, the descriptor pointer and a BOOL, so 3 × 4 =
// 12.
static_assert(sizeof(::SECURITY_ATTRIBUTES) == 12, "SECURITY_ATTRIBUTES is not 12 bytes");
// Nine four-byte members (9 × 4 = 36) and szExeFile of MAX_PATH chars (260) make 296.
static_assert(sizeof(::PROCESSENTRY32) == 296, "PROCESSENTRY32 is not 296 bytes");
#endif

// These scalar checks are what let As below pass the seam's DWORD, LONG and handle pointers to the
// SDK unchanged.
OS_SAME_SIZE(os::DWORD, ::DWORD);
OS_SAME_SIZE(os::WORD, ::WORD);
OS_SAME_SIZE(os::LONG, ::LONG);
OS_SAME_SIZE(os::BOOL, ::BOOL);
OS_SAME_SIZE(os::HANDLE, ::HANDLE);
OS_SAME_SIZE(os::HKEY, ::HKEY);
// Lets As<::WCHAR> hand the seam's wide buffers to MultiByteToWideChar and WideCharToMultiByte.
OS_SAME_SIZE(os::WCHAR, ::WCHAR);

// The whole size and every field, so padding or a swapped order in the mirror fails the build.
OS_SAME_SIZE(os::FILETIME, ::FILETIME);
OS_SAME_FIELD(FILETIME, dwLowDateTime);
OS_SAME_FIELD(FILETIME, dwHighDateTime);

// GetLocalTime writes through As straight into the seam's record, so all eight fields are checked.
OS_SAME_SIZE(os::SYSTEMTIME, ::SYSTEMTIME);
OS_SAME_FIELD(SYSTEMTIME, wYear);
OS_SAME_FIELD(SYSTEMTIME, wMonth);
OS_SAME_FIELD(SYSTEMTIME, wDayOfWeek);
OS_SAME_FIELD(SYSTEMTIME, wDay);
OS_SAME_FIELD(SYSTEMTIME, wHour);
OS_SAME_FIELD(SYSTEMTIME, wMinute);
OS_SAME_FIELD(SYSTEMTIME, wSecond);
OS_SAME_FIELD(SYSTEMTIME, wMilliseconds);

// Only the listed fields are checked by place; the whole size still covers any member between
// them.
OS_SAME_SIZE(os::WIN32_FIND_DATAA, ::WIN32_FIND_DATAA);
OS_SAME_FIELD(WIN32_FIND_DATAA, dwFileAttributes);
OS_SAME_FIELD(WIN32_FIND_DATAA, ftCreationTime);
OS_SAME_FIELD(WIN32_FIND_DATAA, ftLastAccessTime);
OS_SAME_FIELD(WIN32_FIND_DATAA, ftLastWriteTime);
OS_SAME_FIELD(WIN32_FIND_DATAA, nFileSizeHigh);
OS_SAME_FIELD(WIN32_FIND_DATAA, nFileSizeLow);
OS_SAME_FIELD(WIN32_FIND_DATAA, cFileName);
OS_SAME_FIELD(WIN32_FIND_DATAA, cAlternateFileName);

// Every member is listed, the order the snapshot fills them in.
OS_SAME_SIZE(os::PROCESSENTRY32, ::PROCESSENTRY32);
OS_SAME_FIELD(PROCESSENTRY32, dwSize);
OS_SAME_FIELD(PROCESSENTRY32, cntUsage);
OS_SAME_FIELD(PROCESSENTRY32, th32ProcessID);
OS_SAME_FIELD(PROCESSENTRY32, th32DefaultHeapID);
OS_SAME_FIELD(PROCESSENTRY32, th32ModuleID);
OS_SAME_FIELD(PROCESSENTRY32, cntThreads);
OS_SAME_FIELD(PROCESSENTRY32, th32ParentProcessID);
OS_SAME_FIELD(PROCESSENTRY32, pcPriClassBase);
OS_SAME_FIELD(PROCESSENTRY32, dwFlags);
OS_SAME_FIELD(PROCESSENTRY32, szExeFile);

// The creation and access times are not listed; the size check alone covers them.
OS_SAME_SIZE(os::BY_HANDLE_FILE_INFORMATION, ::BY_HANDLE_FILE_INFORMATION);
OS_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, dwFileAttributes);
OS_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, ftLastWriteTime);
OS_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber);
OS_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nFileSizeHigh);
OS_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nFileSizeLow);
OS_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nNumberOfLinks);
OS_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nFileIndexHigh);
OS_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nFileIndexLow);

// Only the two fields listed are checked by place; the size covers the rest.
OS_SAME_SIZE(os::FILE_BASIC_INFO, ::FILE_BASIC_INFO);
OS_SAME_FIELD(FILE_BASIC_INFO, LastWriteTime);
OS_SAME_FIELD(FILE_BASIC_INFO, FileAttributes);
OS_SAME_SIZE(os::FILE_DISPOSITION_INFO, ::FILE_DISPOSITION_INFO);
// The information classes are different enum types on each side, so they are compared as int.
static_assert(static_cast<int>(os::FileBasicInfo) == static_cast<int>(::FileBasicInfo) &&
                  static_cast<int>(os::FileDispositionInfo) == static_cast<int>(::FileDispositionInfo),
              "the information classes differ from the SDK's");

// Its nLength is one of the sizes the logic hands to the system, held to 12 bytes above.
OS_SAME_SIZE(os::SECURITY_ATTRIBUTES, ::SECURITY_ATTRIBUTES);
OS_SAME_FIELD(SECURITY_ATTRIBUTES, nLength);
OS_SAME_FIELD(SECURITY_ATTRIBUTES, lpSecurityDescriptor);
OS_SAME_FIELD(SECURITY_ATTRIBUTES, bInheritHandle);

// Every field, for the logic fills the record itself and hands it to the SDK whole.
OS_SAME_SIZE(os::STARTUPINFOA, ::STARTUPINFOA);
OS_SAME_FIELD(STARTUPINFOA, cb);
OS_SAME_FIELD(STARTUPINFOA, lpReserved);
OS_SAME_FIELD(STARTUPINFOA, lpDesktop);
OS_SAME_FIELD(STARTUPINFOA, lpTitle);
OS_SAME_FIELD(STARTUPINFOA, dwX);
OS_SAME_FIELD(STARTUPINFOA, dwY);
OS_SAME_FIELD(STARTUPINFOA, dwXSize);
OS_SAME_FIELD(STARTUPINFOA, dwYSize);
OS_SAME_FIELD(STARTUPINFOA, dwXCountChars);
OS_SAME_FIELD(STARTUPINFOA, dwYCountChars);
OS_SAME_FIELD(STARTUPINFOA, dwFillAttribute);
OS_SAME_FIELD(STARTUPINFOA, dwFlags);
OS_SAME_FIELD(STARTUPINFOA, wShowWindow);
OS_SAME_FIELD(STARTUPINFOA, cbReserved2);
OS_SAME_FIELD(STARTUPINFOA, lpReserved2);
OS_SAME_FIELD(STARTUPINFOA, hStdInput);
OS_SAME_FIELD(STARTUPINFOA, hStdOutput);
OS_SAME_FIELD(STARTUPINFOA, hStdError);

// Only the three process counts are checked by place; the size covers the times.
OS_SAME_SIZE(os::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION, ::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION);
OS_SAME_FIELD(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION, TotalProcesses);
OS_SAME_FIELD(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION, ActiveProcesses);
OS_SAME_FIELD(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION, TotalTerminatedProcesses);
static_assert(static_cast<int>(os::JobObjectBasicAccountingInformation) ==
                  static_cast<int>(::JobObjectBasicAccountingInformation),
              "the job's information class differs from the SDK's");

// CreateProcess fills this record through the seam's pointer, so each of its four fields is
// checked.
OS_SAME_SIZE(os::PROCESS_INFORMATION, ::PROCESS_INFORMATION);
OS_SAME_FIELD(PROCESS_INFORMATION, hProcess);
OS_SAME_FIELD(PROCESS_INFORMATION, hThread);
OS_SAME_FIELD(PROCESS_INFORMATION, dwProcessId);
OS_SAME_FIELD(PROCESS_INFORMATION, dwThreadId);

// Now that <windows.h> has defined the macro, the kept copy is held against it; the parentheses
// keep a macro that expands to an expression whole.
#define OS_SAME_VALUE(name) \
  static_assert(win32::seam::name##_ == (name), #name " differs from the SDK's");
// Both macros are undefined right after, so no header included later sees them.
OS_CONSTANTS(OS_SAME_VALUE)
#undef OS_SAME_VALUE
#undef OS_CONSTANTS

#undef OS_SAME_FIELD
#undef OS_SAME_SIZE

// The SDK's LPDWORD is unsigned long *, the seam's is std::uint32_t *: the
// same four bytes on this target (checked above), a different C++ type.
namespace win32 {
// A cast between pointer types that are only known to be the same size where the checks above
// prove it; using it for any other pair is not checked.
template <class To, class From>
inline To *As(From *p) { return reinterpret_cast<To *>(p); }
// The const overload keeps source buffers const, so input text passes without a const_cast.
template <class To, class From>
inline const To *As(const From *p) { return reinterpret_cast<const To *>(p); }

// Vectors, not std::wstring: the wide string's library code would add about
// 35 KB to the exe.  Holds the NUL; empty on failure.
inline std::vector<wchar_t> WideFromUtf8(const char *text) {
  // With no output buffer and a length of -1 the call returns the units needed including the NUL:
  // "añ" gives 3.
  int units = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  // Invalid UTF-8 or a null text yields 0 here; callers test empty(), as GetEnvironmentVariableA
  // does before falling back to the 8-bit call.
  if (units <= 0) return std::vector<wchar_t>();
  // Sized by the first call and already filled with NULs, so the terminator is there even before
  // the second call writes.
  std::vector<wchar_t> wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
  // The second call's result is not checked; the first call sized the vector for it.
  return wide;
}

// The 8-bit text of this process's calls in UTF-16, with its NUL; empty on
// failure.
inline std::vector<wchar_t> WideFromAnsi(const char *text) {
  // Picks the code page of the process's own 8-bit calls, so text those calls give reads back as
  // the same characters.
  const UINT codePage = ::GetACP() == CP_UTF8 ? CP_UTF8 : CP_ACP;
  // As in WideFromUtf8, a first call with no output counts the units with the NUL.
  int units = ::MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
  // Zero units, a failure, gives an empty vector.
  if (units <= 0) return std::vector<wchar_t>();
  std::vector<wchar_t> wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(codePage, 0, text, -1, wide.data(), units);
  return wide;
}
}  // namespace win32
