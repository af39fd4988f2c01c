#ifndef HULLPEEL_PLATFORM_WIN32_WIN32_FILES_H
#define HULLPEEL_PLATFORM_WIN32_WIN32_FILES_H

// What the Windows files share with each other; not for callers outside
// src/platform.

// windows.h must come first: aclapi.h builds on its types.
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "file_access.h"
#include "path_char.h"

// FILETIME counts 100-nanosecond ticks from 1601, unsigned: split into
// seconds and what remains, it is handed back as it came.
const uint64_t TICKS_PER_SECOND = 10000000;

inline FileTime ticksOf(const FILETIME& time) {
  uint64_t ticks = static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  return FileTime{static_cast<int64_t>(ticks / TICKS_PER_SECOND),
                  static_cast<uint32_t>(ticks % TICKS_PER_SECOND * 100)};
}

inline FILETIME fileTimeOf(const FileTime& moment) {
  uint64_t ticks = static_cast<uint64_t>(moment.seconds) * TICKS_PER_SECOND + moment.nanoseconds / 100;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

inline HANDLE handleOf(FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

inline uint64_t fileIndexOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
}

// An unbuffered stream (see file_access.h) on `handle`, which it then owns;
// null, with the handle closed, if it cannot be made.
inline FILE* streamOf(HANDLE handle, int flags, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, mode);
  if (stream == nullptr) {
    _close(fd);
    return nullptr;
  }
  setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

// Marks the file open through `handle` to go with its last close.
bool markForRemoval(HANDLE handle);

// Closes `stream`; the interrupt handler forgets its handle first, so that it
// never acts on a handle that is being closed.
bool closeGuarded(FILE* stream);
// The interrupt handler no longer removes the file open through `handle`.
void forgetHandleOnInterrupt(HANDLE handle);

// The run guard takes every lock of the image through this, LockFileEx
// itself; the unit tests put a stand-in here for the answers of drives that
// keep no byte locks, which Wine never gives.
typedef BOOL(WINAPI* LockFileExFunction)(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED);
extern LockFileExFunction lockFileEx;

// nameTooLong looks a name up through this, GetFileAttributesW itself; the
// unit tests put a stand-in here for Windows' answers to a name too long
// (ERROR_INVALID_NAME for some, as for \\?\ paths), which Wine never gives.
typedef DWORD(WINAPI* GetFileAttributesFunction)(LPCWSTR);
extern GetFileAttributesFunction getFileAttributes;

// SetFileInformationByHandle, which Windows Vista and later have.
typedef BOOL(WINAPI* SetInformationByHandle)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

// Renames the file open through `handle`, which has DELETE access, over `to`
// by `setInformation`, tried again over the retry schedule while a scanner
// holds either file for a moment.
bool renameThroughHandle(HANDLE handle, const PathChar* to, SetInformationByHandle setInformation);

// The current user, as the process's token names it.
struct CurrentUser {
  DWORD record[(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE) / sizeof(DWORD) + 1];  // a TOKEN_USER
};
bool currentUser(CurrentUser* user);
PSID sidOf(CurrentUser* user);
// OWNER RIGHTS, through which the copy's entries name its owner (see
// file_access_win32.cc for why under Wine).
PSID ownerRights();

// The descriptor a new copy is made with: owned by the current user, with a
// DACL protected from its folder's entries that lets the owner alone in.
// Freed with freeCopySecurity, also after a failure.
struct CopySecurity {
  SECURITY_DESCRIPTOR descriptor;
  ACL* list;  // heap
  CurrentUser user;
};
bool makeCopySecurity(CopySecurity* security);
void freeCopySecurity(CopySecurity* security);

// Gives the file open through `handle`, with WRITE_DAC and WRITE_OWNER
// access, `list` as its whole DACL, protected from its folder's entries, in
// the form Windows takes and in the one that sets Wine's Unix bits right.
bool giveAccessList(HANDLE handle, ACL* list);

// The copy's access is read and handed over through these, GetSecurityInfo
// and SetKernelObjectSecurity themselves; the unit tests put stand-ins here
// for the lists of real Windows (deny entries, a null DACL), which Wine,
// mapping every DACL to Unix bits, never gives.
typedef DWORD(WINAPI* GetSecurityInfoFunction)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                                               PSECURITY_DESCRIPTOR*);
extern GetSecurityInfoFunction getSecurityInfo;
typedef BOOL(WINAPI* SetKernelObjectSecurityFunction)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
extern SetKernelObjectSecurityFunction setKernelObjectSecurity;

#endif
