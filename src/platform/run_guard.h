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
//   decided, since a run takes it a moment after it let go of the other. A
//   run that moves to another open of the image (Linux, for its lease) takes
//   the whole-file lock there too before it goes on: whoever has it instead
//   once the schedule is up is another program that was waiting for it.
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
//   for it as for another run, bounded by the kernel's
//   lease-break time and at most two minutes.
// - Nothing the run does conflicts with a reader that shares reading, but
//   for a lease it would have held, and a Windows reader that shares no
//   writing, which keeps the rewrite out.
// - Before each step past which something is replaced (the backup's rename
//   over an earlier one, the image's truncation), the run looks again: an
//   image whose name now names another file (moved away, and another image
//   put in its place, whose backup the name's `.bak` may now be), a lease
//   the kernel took back from it (another program's open for writing waited
//   out the lease-break time and went in), or another program's lock on the
//   image's bytes, refuses the image there. It looks once more when the
//   rewrite is synced, before it says the image is stripped: a lease taken
//   back during the rewrite let a writer in whose bytes the rewrite may have
//   overwritten or cut away. A lease that only readers broke still keeps
//   writers waiting, and a reader does not stop a run.
const uint64_t RUN_BYTE_OFFSET = 0x7FFFFFFFFFFFFFF0;

// The image as one run holds it: its streams, what was found of it when it
// was opened, and whatever the system keeps the image with. Each system
// defines it in its own file; callers only ever hold a pointer.
struct GuardedImage;

enum GuardOutcome {
  Guarded,               // no other run or program in the way: the image may be rewritten
  ImageNotOpened,        // missing, unreadable, or no regular file
  ImageHeldExclusively,  // another program that shares nothing holds it open
  ImageInUse,            // another program has the image locked or open for writing
  ImageNotWritable,      // write-protected, replaced meanwhile, or not to be opened for writing
  GuardFailed,           // the system could not say whether another run holds the image
};
// Opens the image at `path` and keeps it against other runs and programs as
// above. Unless ImageNotOpened or ImageHeldExclusively, *image is the run's
// from then on, to be read whatever the outcome (an image that is no image
// is told so before it is told busy), and given back by releaseImage.
GuardOutcome guardImage(const PathChar* path, GuardedImage** image);
// The stream every stage reads the image through.
FILE* imageStream(GuardedImage* image);
// The stream the image is rewritten through; null unless Guarded. It may
// share its file position with imageStream, so every write after a read
// seeks first.
FILE* rewriteStream(GuardedImage* image);
// Closes the rewrite's stream once the rewrite is synced, checked, and keeps
// the image held as before; false if the close failed. Without it
// releaseImage closes the stream, for a rewrite that never began.
bool closeRewrite(GuardedImage* image);
// What was found of the image when it was opened.
const FileFacts& imageFacts(const GuardedImage* image);
// Whether no other program has come in on the image since guardImage, as far
// as the system tells: by an open for writing where the system can tell one,
// or by a lock on its bytes. Asked once the rewrite is synced.
bool keptFromOthers(GuardedImage* image);
// Whether the image is still the run's as guardImage left it: kept from
// others, and its path still names the file the run holds. Asked before each
// step past which something is replaced.
bool stillGuarded(GuardedImage* image);
// Lets the next run in and closes whatever the run still holds of the image.
void releaseImage(GuardedImage* image);

#endif
