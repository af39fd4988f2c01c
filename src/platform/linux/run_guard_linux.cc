#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "linux_files.h"
#include "retry.h"
#include "run_guard.h"

// The Linux run guard: the run byte and a flock, other programs' fcntl locks,
// a read lease to find writers, and a write lease that makes others' opens
// wait for the run.

struct GuardedImage {
  const char* path;  // borrowed from the caller
  // From the lease on, one description opened for reading and writing, the
  // image's only one; before it, or without it, the image opened for reading.
  FILE* image;
  FILE* rewrite;  // the same description as `image` once that is the run's only one
  FileFacts facts;
  bool leaseHeld;  // others' opens of the image wait for the run
};

// Open file description locks: a second descriptor of this same process
// conflicts with them as another process's would, and they go with the
// description's close.

static int runByteLockError(int fd, short type, int command) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(RUN_BYTE_OFFSET);
  lock.l_len = 1;
  int error = lockError(fd, command, &lock);
  if (error != 0) return error;
  return command == F_OFD_GETLK && lock.l_type != F_UNLCK ? EAGAIN : 0;
}

static bool setRunByteLock(int fd, short type, int command) {
  int error = runByteLockError(fd, type, command);
  // A file system without fcntl locks excludes no run elsewhere either.
  return error == 0 || keepsNoLocks(error);
}

// Whether a description other than this one holds the run byte: a run.
static bool runByteHeldElsewhere(int fd) { return runByteLockError(fd, F_WRLCK, F_OFD_GETLK) == EAGAIN; }

// The Linux NFS client grants a lease only with a delegation, and a lease it
// grants says nothing of other clients; fcntl locks it passes to the server.
static bool onNfs(int fd) {
  struct statfs info;
  return fstatfs(fd, &info) == 0 && info.f_type == NFS_SUPER_MAGIC;
}

// Whether another program holds a lock on any byte of the image below the run byte.
static bool lockedByAnotherProgram(FILE* image) {
  // Asked as for a write lock, so that read locks show too.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = static_cast<off_t>(RUN_BYTE_OFFSET);
  return lockError(fileno(image), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

enum RunLock { RunLockHeld, RunLocksUnsupported, RunLockFailed, RunLockTakenByAnotherProgram };
// Waits until no other run holds the image, and from then on holds it through
// `image` against the runs that come after. RunLocksUnsupported: the file
// system keeps no locks, and so excludes no run elsewhere either.
// RunLockTakenByAnotherProgram: a whole-file lock that no run holds stayed
// for the whole retry schedule.
static RunLock waitForOtherRuns(FILE* image) {
  int fd = fileno(image);
  Retry retry;
  for (;;) {
    // The run byte first, shared: it waits for a run of the Windows build, or
    // one of this build that opened its rewrite; and from here on, anyone
    // who finds this run's flock finds its run byte too.
    if (!setRunByteLock(fd, F_RDLCK, F_OFD_SETLKW)) return RunLockFailed;
    int error = flockError(fd, LOCK_EX | LOCK_NB);
    if (error == 0) return RunLockHeld;
    if (error != EWOULDBLOCK) return keepsNoLocks(error) ? RunLocksUnsupported : RunLockFailed;
    // Let go while the holder is judged and waited for: a run holding the
    // flock takes the run byte exclusively next, which this one's would keep
    // waiting.
    if (!setRunByteLock(fd, F_UNLCK, F_OFD_SETLK)) return RunLockFailed;
    if (runByteHeldElsewhere(fd)) {
      // Another run: it ends by itself, or lets go of the flock once it
      // holds the run byte for writing; either way the loop starts again.
      error = flockError(fd, LOCK_EX);
      if (error != 0) return RunLockFailed;
      if (flock(fd, LOCK_UN) != 0) return RunLockFailed;
      retry = Retry();
    } else if (!waitedAgain(&retry)) {
      return RunLockTakenByAnotherProgram;
    }
  }
}

// A read lease is refused with EAGAIN exactly while some other process has the
// file open for writing. It is given back at once: while it is held, another
// program's open for writing waits for it and goes in once it is given back.
// The kernel tells the lease's holder of such an open with SIGIO, which is
// blocked meanwhile, so that it cannot end the run, and looked for once the
// lease is gone; it is then discarded by ignoring it.
static bool openForWritingElsewhere(FILE* image) {
  int fd = fileno(image);
  if (onNfs(fd)) return false;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  sigaction(SIGIO, &ignore, &previous);
  sigset_t ioSignal, previousMask, pending;
  sigemptyset(&ioSignal);
  sigaddset(&ioSignal, SIGIO);
  sigprocmask(SIG_BLOCK, &ioSignal, &previousMask);
  bool inUse = false;
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    // A lease that stayed would bring SIGIO with this run's own open for
    // writing, and keep others' opens waiting: the run goes no further.
    inUse = fcntl(fd, F_SETLEASE, F_UNLCK) != 0;
    // A blocked signal stays pending even while it is ignored.
    inUse = inUse || (sigpending(&pending) == 0 && sigismember(&pending, SIGIO));
  } else {
    // EACCES: not the file's owner; EINVAL: no leases here. Nothing to see.
    inUse = errno == EAGAIN;
  }
  sigaction(SIGIO, &ignore, nullptr);
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGIO, &previous, nullptr);
  return inUse;
}

static bool holdRunByteForWriting(FILE* image, FILE* output) {
  // The shared lock of the image's description would keep this one waiting;
  // between the two, a run that finds this one's flock looks again.
  return setRunByteLock(fileno(image), F_UNLCK, F_OFD_SETLK) && setRunByteLock(fileno(output), F_WRLCK, F_OFD_SETLKW);
}

// Moves the run to `rewrite`'s description, opened for reading as well, as
// its only one: the image's for reading goes, and its flock with it, once the
// run byte is held exclusively. The flock is taken again on the new
// description. A run that was waiting for it gets it in between and lets go
// at once, to wait for the run byte next; a program that gets it and keeps
// it (one that opened the image after the look for writers and was waiting
// in flock) is another program that may write the image. The rewrite's
// stream is closed first, checked, after its sync; the lease goes with the
// last close, the reading stream's.
static GuardOutcome moveToOneDescription(GuardedImage* image) {
  FILE* reading = unbufferedStream(dup(fileno(image->rewrite)), "rb");
  if (reading == nullptr) return GuardFailed;
  fclose(image->image);
  image->image = reading;
  Retry retry;
  for (;;) {
    int error = flockError(fileno(reading), LOCK_EX | LOCK_NB);
    if (error == 0 || keepsNoLocks(error)) return Guarded;
    if (error != EWOULDBLOCK) return GuardFailed;
    if (!waitedAgain(&retry)) return ImageInUse;
  }
}

// Keeps other programs' opens of the image waiting until the run is done,
// where the system can. The lease-break signal comes whenever another
// program opens the image from now on; it must neither end the run nor
// interrupt its calls, and stays ignored to the run's end. A lease is granted
// only to the owner or root, only while no other description of the file is
// open (a reader, a run waiting), and only where the file system keeps
// leases: without it the run goes on as it would. The kernel takes it back
// after its lease-break time (/proc/sys/fs/lease-break-time) if the run has
// not finished by then.
static void keepOthersWaiting(GuardedImage* image) {
  int fd = fileno(image->image);
  if (onNfs(fd)) return;
  signal(SIGIO, SIG_IGN);
  image->leaseHeld = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
}

// Whether the kernel still lists a lease of this description, in whatever
// state: /proc/self/fdinfo shows each lock and lease of a descriptor's
// description on a line of its own ("lock:\t1: LEASE  BREAKING  UNLCK ...").
// Where that cannot be read, the lease counts as taken back: the run refuses
// rather than guess.
static bool leaseStillListed(int fd) {
  char path[PROC_SELF_PATH_SIZE];
  procSelfPath("fdinfo", fd, path);
  int info = openRetried(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  char text[4096];
  size_t length = 0;
  ssize_t count;
  while (length < sizeof text - 1 && (count = readSomeRetried(info, text + length, sizeof text - 1 - length)) > 0) {
    length += static_cast<size_t>(count);
  }
  close(info);
  text[length] = 0;
  return strstr(text, " LEASE ") != nullptr;
}

// Whether another program may have opened the image for writing since
// keepOthersWaiting, as far as the system tells.
static bool openedForWritingSince(FILE* image, bool othersWait) {
  // Without the lease the system tells nothing more: the look that found no
  // writer before (a read lease) would count this run's own description for
  // writing, and the write lease, refused before, tells a reader from a
  // writer no better now.
  if (!othersWait) return false;
  int fd = fileno(image);
  switch (fcntl(fd, F_GETLEASE)) {
    case F_WRLCK:
      return false;
    case F_RDLCK:
      // Readers opened the image (the tool's own next run among them, a file
      // manager, an archiver): the lease stands, as a read lease once their
      // wait is over, and a writer's open would have made it F_UNLCK.
      return false;
    default:
      // A writer's open, or a truncation, broke the lease. It waits, or was
      // refused at once (O_NONBLOCK), for as long as the lease stands; once
      // the kernel has taken the lease back after its lease-break time, it
      // has gone in.
      return !leaseStillListed(fd);
  }
}

// tv_nsec is never negative: a moment before the epoch counts up from the
// second before it.
static FileTime fileTimeOf(const struct timespec& time) {
  return FileTime{static_cast<int64_t>(time.tv_sec), static_cast<uint32_t>(time.tv_nsec)};
}

// Opens the regular file at `path` for reading while a lease on it (another
// run's) makes an open with O_NONBLOCK fail with EWOULDBLOCK: waits for the
// lease to go. -1 if it is no regular file.
static int openPastLease(const char* path) {
  // An O_PATH descriptor breaks no lease and opens no FIFO; reopened through
  // /proc, it is certainly the regular file it was found to be, and the open
  // without O_NONBLOCK waits for the lease's holder to let go (or for the
  // kernel to take the lease back).
  int named = openRetried(path, O_PATH | O_CLOEXEC);
  if (named < 0) return -1;
  int fd = -1;
  struct stat info;
  if (fstat(named, &info) == 0 && S_ISREG(info.st_mode)) {
    char self[PROC_SELF_PATH_SIZE];
    procSelfPath("fd", named, self);
    fd = openRetried(self, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  }
  close(named);
  return fd;
}

// The image for binary reading, if it is a regular file, and what it was
// before anything read it.
static FILE* openForReading(const char* path, FileFacts* facts) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; the type
  // is then decided on the opened descriptor, so nothing can swap the file in
  // between. Reads of a regular file ignore O_NONBLOCK, so it may stay set.
  int fd = openRetried(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EWOULDBLOCK) fd = openPastLease(path);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  FILE* opened = unbufferedStream(fd, "rb");
  if (opened == nullptr) return nullptr;
  facts->volume = static_cast<uint64_t>(info.st_dev);
  facts->fileIndex = static_cast<uint64_t>(info.st_ino);
  facts->accessTime = fileTimeOf(info.st_atim);
  facts->modificationTime = fileTimeOf(info.st_mtim);
  // Root may write a file without any write bit.
  facts->writeRefused = (info.st_mode & 0222) == 0;
  return opened;
}

// The image at `path` again, for its rewrite, without creating or truncating
// it; null unless what stands there now is the very file the run has open,
// and it may be written.
static FILE* openSameFileForWriting(const char* path, const FileFacts& expected) {
  // Without O_CREAT a name that has gone stays gone; O_NONBLOCK, as for the
  // input, keeps a FIFO put in the image's place from blocking the open.
  // Read access too: this description becomes the run's only one on the image.
  int fd = openRetried(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The bits are looked at again: they may have been taken away since.
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0222) == 0 ||
      static_cast<uint64_t>(info.st_dev) != expected.volume ||
      static_cast<uint64_t>(info.st_ino) != expected.fileIndex) {
    close(fd);
    return nullptr;
  }
  return unbufferedStream(fd, "wb");
}

static GuardOutcome keepImage(GuardedImage* image) {
  FILE* reading = image->image;
  // Looked for first: a lock on the whole file covers the run byte too, and
  // the wait for other runs would last as long as that program runs.
  if (lockedByAnotherProgram(reading)) return ImageInUse;
  switch (waitForOtherRuns(reading)) {
    case RunLockHeld:
    case RunLocksUnsupported:
      break;
    case RunLockFailed:
      return GuardFailed;
    case RunLockTakenByAnotherProgram:
      return ImageInUse;
  }
  // An emulator may have started while another run was waited for.
  if (lockedByAnotherProgram(reading)) return ImageInUse;
  if (image->facts.writeRefused) return ImageNotWritable;
  // Before this run's own description for writing exists, which would count too.
  Retry retry;
  while (openForWritingElsewhere(reading)) {
    if (!waitedAgain(&retry)) return ImageInUse;
  }
  FILE* rewrite = openSameFileForWriting(image->path, image->facts);
  if (rewrite == nullptr) return ImageNotWritable;
  if (!holdRunByteForWriting(reading, rewrite)) {
    fclose(rewrite);
    return ImageNotWritable;
  }
  image->rewrite = rewrite;
  GuardOutcome moved = moveToOneDescription(image);
  if (moved != Guarded) return moved;
  keepOthersWaiting(image);
  return Guarded;
}

GuardOutcome guardImage(const PathChar* path, GuardedImage** image) {
  *image = nullptr;
  GuardedImage* held = static_cast<GuardedImage*>(calloc(1, sizeof(GuardedImage)));
  if (held == nullptr) return ImageNotOpened;
  held->path = path;
  held->image = openForReading(path, &held->facts);
  if (held->image == nullptr) {
    free(held);
    return ImageNotOpened;
  }
  *image = held;
  GuardOutcome outcome = keepImage(held);
  // Only a guarded image is rewritten.
  if (outcome != Guarded && held->rewrite != nullptr) {
    fclose(held->rewrite);
    held->rewrite = nullptr;
  }
  return outcome;
}

FILE* imageStream(GuardedImage* image) { return image->image; }

FILE* rewriteStream(GuardedImage* image) { return image->rewrite; }

bool closeRewrite(GuardedImage* image) {
  bool closed = closeWritten(image->rewrite);
  image->rewrite = nullptr;
  return closed;
}

const FileFacts& imageFacts(const GuardedImage* image) { return image->facts; }

// The name is followed, as it was when the image was opened: for a link, the
// file it points to is the image.
static bool pathStillNamesImage(const GuardedImage* image) {
  struct stat named, held;
  return stat(image->path, &named) == 0 && fstat(fileno(image->image), &held) == 0 && sameFile(named, held);
}

bool keptFromOthers(GuardedImage* image) {
  return !openedForWritingSince(image->image, image->leaseHeld) && !lockedByAnotherProgram(image->image);
}

bool stillGuarded(GuardedImage* image) { return pathStillNamesImage(image) && keptFromOthers(image); }

// The locks and the lease belong to the image's open file descriptions and
// go with their close.
void releaseImage(GuardedImage* image) {
  if (image->rewrite != nullptr) fclose(image->rewrite);
  fclose(image->image);
  free(image);
}
