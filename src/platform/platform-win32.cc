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

LockOutcome lockExclusively(FILE* stream) {
  OVERLAPPED position = lockPosition();
  if (LockFileEx(handleOf(stream), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &position)) return LockHeld;
  DWORD error = GetLastError();
  // Some network redirectors and file system drivers keep no locks.
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return LocksUnsupported;
  return LockFailed;
}

void releaseLock(FILE* stream) {
  // Windows frees the locks of a closed handle only when it gets round to it;
  // the next run should not have to wait for that.
  OVERLAPPED position = lockPosition();
  UnlockFileEx(handleOf(stream), 0, 1, 0, &position);
}

FILE* createNewFile(const PathChar* path, unsigned /*permissions*/, bool* alreadyExists) {
  int fd = _wopen(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    *alreadyExists = errno == EEXIST;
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

bool replaceFile(const PathChar* from, const PathChar* to) {
  // WRITE_THROUGH returns only once the rename is on the disk, which stands in
  // for the folder sync other systems need.
  return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

RemoveOutcome removeName(const PathChar* path) {
  if (_wremove(path) == 0) return Removed;
  return errno == ENOENT ? NothingThere : NotRemoved;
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
