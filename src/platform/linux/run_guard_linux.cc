#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "linux_files.h"
#include "retry.h"
#include "run_guard_steps.h"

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

bool lockedByAnotherProgram(FILE* image) {
  // Asked as for a write lock, so that read locks show too.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = static_cast<off_t>(RUN_BYTE_OFFSET);
  return lockError(fileno(image), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

RunLock waitForOtherRuns(FILE* image) {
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
bool openForWritingElsewhere(FILE* image) {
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

bool holdRunByteForWriting(FILE* image, FILE* output) {
  // The shared lock of the image's description would keep this one waiting;
  // between the two, a run that finds this one's flock looks again.
  return setRunByteLock(fileno(image), F_UNLCK, F_OFD_SETLK) && setRunByteLock(fileno(output), F_WRLCK, F_OFD_SETLKW);
}

bool keepOthersOut(FILE** image, FILE** output, bool* othersWait) {
  // The description for writing, opened for reading as well, becomes the
  // run's only one: the image's for reading goes, and its flock with it, once
  // the run byte is held exclusively. A flock left to another run waiting
  // for it costs nothing: that run waits for the run byte next. The rewrite's
  // stream is closed first, checked, after its sync; the lease goes with the
  // last close, the reading stream's.
  FILE* reading = unbufferedStream(dup(fileno(*output)), "rb");
  if (reading == nullptr) return false;
  fclose(*image);
  *image = reading;
  if (flockError(fileno(reading), LOCK_EX | LOCK_NB) != 0) {
  }
  if (onNfs(fileno(reading))) return true;
  // The lease-break signal comes whenever another program opens the image
  // from now on; it must neither end the run nor interrupt its calls, and
  // stays ignored to the run's end. A lease is granted only to the owner or
  // root, only while no other description of the file is open (a reader, a
  // run waiting), and only where the file system keeps leases: without it
  // the run goes on as it would. The kernel takes it back after its
  // lease-break time (/proc/sys/fs/lease-break-time) if the run has not
  // finished by then.
  signal(SIGIO, SIG_IGN);
  *othersWait = fcntl(fileno(reading), F_SETLEASE, F_WRLCK) == 0;
  return true;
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

bool openedForWritingSince(FILE* image, bool othersWait) {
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

// The locks and the lease belong to the image's open file descriptions and
// go with their close.
void releaseRunGuard(FILE* /*image*/) {}
