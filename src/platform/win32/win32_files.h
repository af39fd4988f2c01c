#ifndef HULLPEEL_PLATFORM_WIN32_WIN32_FILES_H
#define HULLPEEL_PLATFORM_WIN32_WIN32_FILES_H

// What the Windows files share with each other; not for callers outside
// src/platform.

#include <windows.h>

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

// Marks the file open through `handle` to go with its last close.
bool markForRemoval(HANDLE handle);

// Closes `stream`; the interrupt handler forgets its handle first, so that it
// never acts on a handle that is being closed.
bool closeGuarded(FILE* stream);
// The interrupt handler no longer removes the file open through `handle`.
void forgetHandleOnInterrupt(HANDLE handle);

// How the run guard reads a failed LockFileEx: some network redirectors and
// file system drivers keep no byte locks at all; only a lock violation is a
// lock that another program holds.
bool keepsNoByteLocks(DWORD error);
bool probeFailureMeansInUse(DWORD error);

// Whether a rename or removal that failed with `error` is worth another try:
// a scanner holding the file for a look makes it fail so until it lets go
// (Windows answers a sharing or lock violation, Wine access denied).
bool heldForAMoment(DWORD error);

// The record SetFileInformationByHandle renames a file by: `to` made a full
// path, replacing what is there. FileNameLength is in bytes without the
// terminating zero, and `size` is the whole record's with the name; Windows
// reads the name by the length alone. Freed with free(); null if `to` has no
// full path.
FILE_RENAME_INFO* renameRecord(const PathChar* to, DWORD* size);

#endif
