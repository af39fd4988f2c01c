// windows.h must come first.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "retry.h"
#include "run_guard.h"
#include "win32_files.h"

// The Windows run guard: one handle for the whole run that shares only
// reading, the run byte's lock through it, and a probe for other programs'
// byte locks.

struct GuardedImage {
  const PathChar* path;  // borrowed from the caller
  FILE* image;           // the run's one handle: read and write access, sharing reading alone
  FILE* rewrite;         // a duplicate of it, for the rewrite
  FileFacts facts;
  bool runByteHeld;
};

static const DWORD RUN_BYTE_LOW = static_cast<DWORD>(RUN_BYTE_OFFSET);
static const DWORD RUN_BYTE_HIGH = static_cast<DWORD>(RUN_BYTE_OFFSET >> 32);

static OVERLAPPED at(DWORD low, DWORD high) {
  OVERLAPPED position = {};
  position.Offset = low;
  position.OffsetHigh = high;
  return position;
}

LockFileExFunction lockFileEx = LockFileEx;

// Some network redirectors and file system drivers keep no byte locks at all:
// they answer "not supported" or "invalid function".
static bool keepsNoByteLocks(DWORD error) { return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION; }

// Only a lock in the way is another program; a drive that keeps no locks
// fails the probe too, and any other failure says nothing of other programs
// (the run byte's lock, taken next, tells what is wrong).
static bool probeFailureMeansInUse(DWORD error) { return error == ERROR_LOCK_VIOLATION; }

// Whether another program holds a lock on any byte of the image below the run byte.
static bool lockedByAnotherProgram(FILE* image) {
  HANDLE handle = handleOf(image);
  // Wine shows a Linux program's fcntl lock as a Windows one. An exclusive
  // lock on every byte below the run byte, given back at once, finds every
  // such lock, a shared one too, and conflicts with no run's.
  OVERLAPPED start = at(0, 0);
  if (lockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, RUN_BYTE_LOW, RUN_BYTE_HIGH, &start)) {
    UnlockFileEx(handle, 0, RUN_BYTE_LOW, RUN_BYTE_HIGH, &start);
    return false;
  }
  return probeFailureMeansInUse(GetLastError());
}

// Waits until no other run holds the image, and from then on holds it
// against the runs that come after. False only where the run byte cannot be
// locked for a reason other than a drive that keeps no byte locks.
static bool waitForOtherRuns(GuardedImage* image) {
  OVERLAPPED position = at(RUN_BYTE_LOW, RUN_BYTE_HIGH);
  image->runByteHeld = lockFileEx(handleOf(image->image), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &position) != 0;
  return image->runByteHeld || keepsNoByteLocks(GetLastError());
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

static HANDLE openExisting(const PathChar* path, DWORD access, DWORD sharing) {
  return CreateFileW(path, access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Under Wine, a Linux program's lease on the image (a run of the Linux build
// holds one through its rewrite) fails every open, even one for the
// attributes alone, which no Windows program's sharing keeps away. That is
// waited for as another run is: the kernel takes a lease back after its
// lease-break time (45 s by default) at the latest, and two minutes bound it.
static const unsigned LEASE_WAIT_MILLISECONDS = 100;
static const unsigned LEASE_WAIT_BOUND_MILLISECONDS = 120000;

static bool heldByLease(const PathChar* path) {
  HANDLE named = openExisting(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (named != INVALID_HANDLE_VALUE) {
    CloseHandle(named);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Opens the image for the whole run into *stream, and what it was before
// anything read it into *facts.
static GuardOutcome openImage(const PathChar* path, FILE** stream, FileFacts* facts) {
  *stream = nullptr;
  WIN32_FILE_ATTRIBUTE_DATA beforeOpening;
  bool knownBeforeOpening = GetFileAttributesExW(path, GetFileExInfoStandard, &beforeOpening) != 0;
  // One handle for the whole run, with read and write access but sharing only
  // reading: it cannot be had while another program has the image open for
  // writing, and keeps any from opening it so until the run ends. Wine also
  // records the run byte's lock as a write lock only through a handle with
  // write access.
  bool writeRefused = false;
  HANDLE handle;
  DWORD error;
  Retry retry;
  Retry leaseWait = steadyRetry(LEASE_WAIT_MILLISECONDS, LEASE_WAIT_BOUND_MILLISECONDS);
  do {
    handle = openExisting(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
    error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  } while (error == ERROR_SHARING_VIOLATION && (waitedAgain(&retry) || (heldByLease(path) && waitedAgain(&leaseWait))));
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
    // A read-only image, or one in use: it is read all the same, so that the
    // refusal comes where any other image that cannot be written gets it.
    DWORD sharing = error == ERROR_SHARING_VIOLATION ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
    handle = openExisting(path, GENERIC_READ, sharing);
    error = handle == INVALID_HANDLE_VALUE ? GetLastError() : error;
    writeRefused = true;
  }
  // In use even for reading: a program that shares nothing.
  if (handle == INVALID_HANDLE_VALUE) return error == ERROR_SHARING_VIOLATION ? ImageHeldExclusively : ImageNotOpened;
  FILE* opened = streamOf(handle, _O_RDONLY, "rb");
  if (opened == nullptr) return ImageNotOpened;
  BY_HANDLE_FILE_INFORMATION information;
  if (!describe(opened, &information)) {
    fclose(opened);
    return ImageNotOpened;
  }
  facts->volume = information.dwVolumeSerialNumber;
  facts->fileIndex = fileIndexOf(information);
  facts->accessTime = ticksOf(accessTimeBeforeOpening(knownBeforeOpening, beforeOpening, information));
  facts->modificationTime = ticksOf(information.ftLastWriteTime);
  facts->writeRefused = writeRefused || (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  *stream = opened;
  return Guarded;
}

// Whether `path` names the file open in `stream` now, followed as it was when
// the image was opened; *readOnly tells whether it has the read-only attribute.
static bool namesHeldFile(const PathChar* path, FILE* stream, bool* readOnly) {
  // Windows keeps even administrators from writing a read-only file; Wine run
  // by root does not, so the attribute is looked at below.
  // What stands at the name now, through a handle for its attributes alone,
  // which no sharing mode keeps away. (The image's own handle shares no
  // deletion, so on Windows nothing can take its name; under Wine a Linux
  // program can.)
  HANDLE named = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION atName, held;
  bool same = GetFileInformationByHandle(named, &atName) && GetFileInformationByHandle(handleOf(stream), &held) &&
              atName.dwVolumeSerialNumber == held.dwVolumeSerialNumber && fileIndexOf(atName) == fileIndexOf(held);
  *readOnly = (atName.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  CloseHandle(named);
  return same;
}

// The image again, for its rewrite; null unless the name still gives the very
// file the run has open, and it may be written.
static FILE* openSameFileForWriting(const PathChar* path, FILE* input, const FileFacts& expected) {
  bool readOnly = true;
  if (expected.writeRefused || !namesHeldFile(path, input, &readOnly) || readOnly) return nullptr;
  // A second handle for writing could not be opened beside the image's, which
  // shares no writing: the rewrite goes through a duplicate of it. The two
  // share one file position, so every write seeks first.
  HANDLE duplicate;
  HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, handleOf(input), process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return streamOf(duplicate, _O_WRONLY, "wb");
}

// The image's handle has write access and shares only reading: while it is
// open, no other program has the image open for writing, and a reader that
// shares reading does not stop the run. Its stream for writing is a duplicate
// of it, which holds the run byte already.
static GuardOutcome keepImage(GuardedImage* image) {
  if (lockedByAnotherProgram(image->image)) return ImageInUse;
  if (!waitForOtherRuns(image)) return GuardFailed;
  // An emulator may have started while another run was waited for.
  if (lockedByAnotherProgram(image->image)) return ImageInUse;
  if (image->facts.writeRefused) return ImageNotWritable;
  image->rewrite = openSameFileForWriting(image->path, image->image, image->facts);
  return image->rewrite != nullptr ? Guarded : ImageNotWritable;
}

GuardOutcome guardImage(const PathChar* path, GuardedImage** image) {
  *image = nullptr;
  GuardedImage* held = static_cast<GuardedImage*>(calloc(1, sizeof(GuardedImage)));
  if (held == nullptr) return ImageNotOpened;
  held->path = path;
  GuardOutcome opened = openImage(path, &held->image, &held->facts);
  if (opened != Guarded) {
    free(held);
    return opened;
  }
  *image = held;
  return keepImage(held);
}

FILE* imageStream(GuardedImage* image) { return image->image; }

FILE* rewriteStream(GuardedImage* image) { return image->rewrite; }

bool closeRewrite(GuardedImage* image) {
  bool closed = closeWritten(image->rewrite);
  image->rewrite = nullptr;
  return closed;
}

const FileFacts& imageFacts(const GuardedImage* image) { return image->facts; }

// The image's handle, open from before the header check to the run's end,
// shares no writing: no Windows program has opened it for writing since, and
// none can take its name. Under Wine a Linux program can do both; its locks
// show, and so does a name that now gives another file.
bool keptFromOthers(GuardedImage* image) { return !lockedByAnotherProgram(image->image); }

bool stillGuarded(GuardedImage* image) {
  bool readOnly;
  return namesHeldFile(image->path, image->image, &readOnly) && keptFromOthers(image);
}

// The run byte goes before the handles: Windows frees the locks of a closed
// handle only when it gets round to it, and the next run would wait for that.
void releaseImage(GuardedImage* image) {
  if (image->runByteHeld) {
    OVERLAPPED position = at(RUN_BYTE_LOW, RUN_BYTE_HIGH);
    UnlockFileEx(handleOf(image->image), 0, 1, 0, &position);
  }
  if (image->rewrite != nullptr) fclose(image->rewrite);
  fclose(image->image);
  free(image);
}
