// windows.h must come first: shellapi.h builds on its types.
#include <windows.h>

#include <shellapi.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <wchar.h>

#include "platform.h"

PathChar** obtainArgumentList(int /*argc*/, char** /*argv*/, int* count) {
  // The runtime's argv is in the ANSI code page and loses characters outside
  // it; the wide command line carries the full name.
  *count = 0;
  return CommandLineToArgvW(GetCommandLineW(), count);
}

void releaseArgumentList(PathChar** list) { LocalFree(list); }

static HANDLE handleOf(FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

static int64_t ticksOf(const FILETIME& time) {
  return static_cast<int64_t>(static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
}

static FILETIME fileTimeOf(int64_t ticks) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return time;
}

static uint64_t fileIndexOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
}

static bool describe(FILE* stream, BY_HANDLE_FILE_INFORMATION* information) {
  // Devices such as NUL or CON open like files; only a disk file is an image.
  struct _stat64 status;
  if (_fstat64(_fileno(stream), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return false;
  return GetFileInformationByHandle(handleOf(stream), information) != 0;
}

// Wine's GetFileType, which the C runtime calls on every open, reads the
// file's first bytes, and Linux then sets its access time to now: the
// information the name gives before the open still has the image's own. It is
// the image's if the file opened is the one the name gave.
static FILETIME accessTimeBeforeOpening(bool known, const WIN32_FILE_ATTRIBUTE_DATA& before,
                                        const BY_HANDLE_FILE_INFORMATION& opened) {
  if (known && CompareFileTime(&before.ftLastWriteTime, &opened.ftLastWriteTime) == 0 &&
      CompareFileTime(&before.ftCreationTime, &opened.ftCreationTime) == 0 &&
      before.nFileSizeHigh == opened.nFileSizeHigh && before.nFileSizeLow == opened.nFileSizeLow) {
    return before.ftLastAccessTime;
  }
  return opened.ftLastAccessTime;
}

FILE* openImageForReading(const PathChar* path, FileFacts* facts) {
  WIN32_FILE_ATTRIBUTE_DATA beforeOpening;
  bool knownBeforeOpening = GetFileAttributesExW(path, GetFileExInfoStandard, &beforeOpening) != 0;
  FILE* stream = unbuffered(_wfopen(path, L"rb"));
  if (stream == nullptr) return nullptr;
  BY_HANDLE_FILE_INFORMATION information;
  if (!describe(stream, &information)) {
    fclose(stream);
    return nullptr;
  }
  facts->volume = information.dwVolumeSerialNumber;
  facts->fileIndex = fileIndexOf(information);
  // A new file's attributes are what the backup should have: a read-only one
  // could not be replaced by the next run.
  facts->permissions = 0;
  facts->owner = 0;
  facts->group = 0;
  facts->accessTime = ticksOf(accessTimeBeforeOpening(knownBeforeOpening, beforeOpening, information));
  facts->modificationTime = ticksOf(information.ftLastWriteTime);
  facts->creationTime = ticksOf(information.ftCreationTime);
  return stream;
}

FILE* openSameFileForWriting(const PathChar* path, const FileFacts& expected) {
  int fd = _wopen(path, _O_WRONLY | _O_BINARY);
  if (fd < 0) return nullptr;
  FILE* stream = unbuffered(_fdopen(fd, "wb"));
  if (stream == nullptr) {
    _close(fd);
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!describe(stream, &information) || information.dwVolumeSerialNumber != expected.volume ||
      fileIndexOf(information) != expected.fileIndex) {
    fclose(stream);
    return nullptr;
  }
  return stream;
}

bool truncateToZero(FILE* stream) { return _chsize(_fileno(stream), 0) == 0; }

// Windows locks are mandatory for the bytes they cover: the lock sits on one
// byte far past the end of any floppy image, which no read or write reaches.
static const DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;
static const DWORD LOCK_OFFSET_LOW = 0xFFFFFFF0;

static OVERLAPPED lockPosition() {
  OVERLAPPED position = {};
  position.Offset = LOCK_OFFSET_LOW;
  position.OffsetHigh = LOCK_OFFSET_HIGH;
  return position;
}

static LockOutcome lockOutcome(FILE* stream, DWORD flags) {
  OVERLAPPED position = lockPosition();
  if (LockFileEx(handleOf(stream), LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &position)) return LockHeld;
  DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION) return LockBusy;
  // Some network redirectors and file system drivers keep no locks.
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return LocksUnsupported;
  return LockFailed;
}

LockOutcome lockExclusively(FILE* stream) { return lockOutcome(stream, 0); }

// A temporary file's lock is its handle: createNewFile opens it without
// FILE_SHARE_DELETE, so no other process can remove or rename it until it is
// closed, and removeUnlessLocked needs nothing more than a removal that the
// system refuses for a file still open. A byte lock would keep nobody from
// removing the file.
LockOutcome lockExclusivelyNow(FILE* /*stream*/) { return LockHeld; }

void releaseLock(FILE* stream) {
  // Windows frees the locks of a closed handle only when it gets round to it;
  // the next run should not have to wait for that.
  OVERLAPPED position = lockPosition();
  UnlockFileEx(handleOf(stream), 0, 1, 0, &position);
}

FILE* createNewFile(const PathChar* path, unsigned /*permissions*/, bool* alreadyExists) {
  // DELETE access lets an interrupt remove the file through this handle; the
  // sharing leaves out FILE_SHARE_DELETE, which is the file's lock.
  HANDLE handle = CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    *alreadyExists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    return nullptr;
  }
  *alreadyExists = false;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    _wremove(path);
    return nullptr;
  }
  FILE* stream = unbuffered(_fdopen(fd, "wb"));
  if (stream == nullptr) {
    _close(fd);
    _wremove(path);
  }
  return stream;
}

// A new file's owner is its creator's, and its access control list the one it
// inherits from its folder; Windows lets no ordinary process hand either over.
bool takeOverOwnerAndGroup(FILE* /*copy*/, const FileFacts& /*source*/) { return true; }

void takeOverAttributes(FILE* /*copy*/, FILE* /*sourceStream*/, bool /*withAccessList*/) {}

void setPermissions(FILE* /*copy*/, unsigned /*permissions*/) {}

void takeOverTimes(FILE* copy, const FileFacts& source) {
  // The times are the file system's to refuse, which leaves the backup as it
  // was made.
  FILETIME creation = fileTimeOf(source.creationTime);
  FILETIME access = fileTimeOf(source.accessTime);
  FILETIME modification = fileTimeOf(source.modificationTime);
  SetFileTime(handleOf(copy), &creation, &access, &modification);
}

// Interrupts come to a handler on a thread of their own, while the run goes
// on. The run holds `interruptGuard` wherever an interrupt must wait, and
// while it closes the file an interrupt would remove, so that the handler
// never acts on a handle that is being closed.
static CRITICAL_SECTION interruptGuard;
static bool guardReady = false;
static int heldDepth = 0;
static volatile LONG interruptCame = 0;
static HANDLE removalHandle = INVALID_HANDLE_VALUE;

static bool markForRemoval(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

static BOOL WINAPI onControlEvent(DWORD /*event*/) {
  InterlockedExchange(&interruptCame, 1);
  // Waits out a held stretch; never left, so that the run goes no further.
  EnterCriticalSection(&interruptGuard);
  if (removalHandle != INVALID_HANDLE_VALUE) markForRemoval(removalHandle);
  // Not handled here: the system's own handler ends the process as the event
  // ends it (STATUS_CONTROL_C_EXIT), closing the file, which removes it.
  return FALSE;
}

static void installControlHandler() {
  if (guardReady) return;
  InitializeCriticalSection(&interruptGuard);
  guardReady = true;
  SetConsoleCtrlHandler(onControlEvent, TRUE);
}

void holdInterrupts() {
  installControlHandler();
  EnterCriticalSection(&interruptGuard);
  ++heldDepth;
}

void releaseInterrupts() {
  if (heldDepth == 0) return;
  --heldDepth;
  LeaveCriticalSection(&interruptGuard);
  // The handler's thread ends the process; this one must not end it first
  // with the status of a finished run.
  if (heldDepth == 0 && interruptCame) Sleep(INFINITE);
}

void removeOnInterrupt(const PathChar* /*path*/, FILE* stream) {
  holdInterrupts();
  removalHandle = handleOf(stream);
  releaseInterrupts();
}

void forgetOnInterrupt() {
  holdInterrupts();
  removalHandle = INVALID_HANDLE_VALUE;
  releaseInterrupts();
}

// Closes `stream`; the interrupt handler forgets its handle first.
static bool closeGuarded(FILE* stream) {
  holdInterrupts();
  if (removalHandle == handleOf(stream)) removalHandle = INVALID_HANDLE_VALUE;
  bool closed = fclose(stream) == 0;
  releaseInterrupts();
  return closed;
}

bool replaceWithOpenFile(FILE* stream, const PathChar* from, const PathChar* to) {
  // Windows renames no file that is open without FILE_SHARE_DELETE, not even
  // for the process that opened it: the file is closed first. WRITE_THROUGH
  // returns only once the rename is on the disk, which stands in for the
  // folder sync other systems need.
  bool closed = closeGuarded(stream);
  if (!closed || MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    _wremove(from);
    return false;
  }
  return true;
}

void removeOpenFile(FILE* stream, const PathChar* path) {
  // Removed through its own handle: the name cannot be removed while it is open.
  bool marked = markForRemoval(handleOf(stream));
  closeGuarded(stream);
  if (!marked) _wremove(path);
}

static bool identify(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
  return GetFileInformationByHandle(handle, information) != 0;
}

NameCheck namesOpenFile(const PathChar* path, FILE* stream) {
  // No access asked for, so no sharing refused; a link is opened itself.
  HANDLE named = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NamesAnother : NameUnknown;
  }
  BY_HANDLE_FILE_INFORMATION atName, opened;
  NameCheck check = NameUnknown;
  if (identify(named, &atName) && identify(handleOf(stream), &opened)) {
    bool same =
        atName.dwVolumeSerialNumber == opened.dwVolumeSerialNumber && fileIndexOf(atName) == fileIndexOf(opened);
    check = same ? NamesTheFile : NamesAnother;
  }
  CloseHandle(named);
  return check;
}

RemoveOutcome removeName(const PathChar* path) {
  if (_wremove(path) == 0) return Removed;
  return errno == ENOENT ? NothingThere : NotRemoved;
}

RemoveOutcome removeUnlessLocked(const PathChar* path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NothingThere : NotRemoved;
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return NotRemoved;
  // Refused with a sharing violation while a live run holds the file open.
  return removeName(path);
}

bool seekAbsolute(FILE* stream, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool currentPosition(FILE* stream, uint64_t* position) {
  __int64 here = _ftelli64(stream);
  if (here < 0) return false;
  *position = static_cast<uint64_t>(here);
  return true;
}

bool seekToEndAndTell(FILE* stream, uint64_t* length) {
  if (_fseeki64(stream, 0, SEEK_END) != 0) return false;
  return currentPosition(stream, length);
}

bool flushToDisk(FILE* stream) {
  if (fflush(stream) != 0) return false;
  return _commit(_fileno(stream)) == 0;
}

void pauseForKey() {
  // PAUSE runs in a child process that writes its prompt straight to the
  // console or pipe, past this process's stdout buffer.
  fflush(stdout);
  const wchar_t* interpreter = _wgetenv(L"COMSPEC");
  if (interpreter != nullptr && interpreter[0] != 0) {
    system("PAUSE");
    return;
  }
  // Without COMSPEC the runtime looks for cmd.exe in the current folder first,
  // which is the image's folder when a file was dropped here: anybody who
  // could put a file there would get it run. Only the system's own will do.
  wchar_t systemInterpreter[MAX_PATH + 16];
  UINT length = GetSystemDirectoryW(systemInterpreter, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  wcscpy(systemInterpreter + length, L"\\cmd.exe");
  _wspawnl(_P_WAIT, systemInterpreter, L"cmd.exe", L"/c", L"PAUSE", nullptr);
}
