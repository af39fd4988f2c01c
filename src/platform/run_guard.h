#ifndef HULLPEEL_PLATFORM_RUN_GUARD_H
#define HULLPEEL_PLATFORM_RUN_GUARD_H

#include <cstdint>
#include <cstdio>

#include "file_access.h"
#include "path_char.h"

// How a run keeps the image to itself from before its header is read until
// its rewrite is closed, and how it tells another run from another program.
// Every build, on every system, keeps to this:
//
// - The run byte. Each run holds a lock on the one byte at RUN_BYTE_OFFSET,
//   far past the end of any floppy image: no read or write of the image
//   reaches it, so that a mandatory Windows lock keeps nobody from the
//   image's own bytes. From before it looks for other runs until its rewrite
//   opens, a run may hold it shared; from then on it holds it exclusively.
//   Under Wine a LockFileEx through a handle with write access is an fcntl
//   write lock on the same byte, so that runs of the Linux and the Windows
//   build wait for each other too.
// - Where a system also has a lock on the whole file (flock), runs take it
//   too, but only ever once they hold the run byte: a whole-file lock held by
//   someone who holds no run byte is another program's. The run byte is
//   looked for a few times over the retry schedule (retry.h) before that is
//   decided, since a run takes it a moment after it let go of the other.
// - Another run is waited for, however long it takes: it ends by itself.
// - Another program is not, whatever the whole-file lock answered. A lock it
//   holds on any byte below the run byte (an emulator with the disk mounted),
//   shared or exclusive, refuses the image at once, and again after a wait
//   for another run; a whole-file lock it holds refuses it once the retry
//   schedule is up; the image open for writing elsewhere refuses it once the
//   schedule is up, since a program that holds it only for a moment (a
//   scanner, a run of the other build closing the image) lets go within it.
// - Where the system can make others' opens wait (a Linux write lease, for
//   the image's owner or root), the run holds that from before the header
//   check until its rewrite is synced and closed: a program that opens the
//   image meanwhile waits for the run, then finds it stripped. The lease needs
//   the run's description to be the image's only one, so the run then reads
//   and writes through one description opened for both. Where a lease says
//   nothing about other clients (NFS) it is not asked for. Under Wine such a
//   lease refuses every open of the image, even one for attributes alone,
//   which no Windows program's sharing does: the Windows build's open waits
//   for it as for another run (openImageForReading), bounded by the kernel's
//   lease-break time and at most two minutes.
// - Nothing the run does conflicts with a reader that shares reading, but
//   for a lease it would have held, and a Windows reader that shares no
//   writing, which keeps the rewrite out.
// - Before each step past which something is replaced (the backup's rename
//   over an earlier one, the image's truncation), the run looks again: a
//   lease the kernel took back from it (another program's open for writing
//   waited out the lease-break time and went in), or another program's lock
//   on the image's bytes, refuses the image there. A lease that only readers
//   broke still keeps writers waiting, and a reader does not stop a run.
const uint64_t RUN_BYTE_OFFSET = 0x7FFFFFFFFFFFFFF0;

enum GuardOutcome {
  Guarded,           // no other run or program in the way; *output is open
  ImageInUse,        // another program has the image locked or open for writing
  ImageNotWritable,  // write-protected, replaced meanwhile, or not to be opened for writing
  GuardFailed,       // the system could not say whether another run holds the image
};
// Waits for other runs on the image open for reading in *image, looks for
// other programs, and opens the image again for its rewrite into *output (null
// unless Guarded). *image may be replaced by a stream on the same file that
// the run reads from then on. What is held stays held until releaseRunGuard,
// or until the streams are closed.
// *othersWait: other programs' opens of the image wait for the run (a lease
// is held), which the look before each replacement relies on.
GuardOutcome guardImage(const PathChar* path, FILE** image, const FileFacts& facts, FILE** output, bool* othersWait);
// Whether the image is still the run's as guardImage left it, as far as the
// system tells: nobody has opened it for writing since (where othersWait
// says the run could tell) and no other program holds a lock on its bytes.
bool stillGuarded(FILE* image, bool othersWait);
// Lets the next run in; called before the image's streams are closed, since
// Windows frees the locks of a closed handle only when it gets round to it.
void releaseRunGuard(FILE* image);

#endif
