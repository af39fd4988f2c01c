#ifndef HULLPEEL_PLATFORM_WIN32_WIN32_FILES_H
#define HULLPEEL_PLATFORM_WIN32_WIN32_FILES_H

// What the Windows files share with each other; not for callers outside
// src/platform.

#include <windows.h>

#include <io.h>

#include <cstdio>

#include "path_char.h"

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

// The descriptor a copy of the file open in `like` is made with: owned by
// the current user, with a DACL protected from its folder's entries; the
// image's where the current user owns it, else one that lets the owner
// alone in. Freed with freeCopySecurity, also after a failure.
struct CopySecurity {
  SECURITY_DESCRIPTOR descriptor;
  ACL* list;  // heap
  DWORD user[(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE) / sizeof(DWORD) + 1];
};
bool makeCopySecurity(FILE* like, CopySecurity* security);
void freeCopySecurity(CopySecurity* security);

#endif
