#ifndef HULLPEEL_PLATFORM_PLATFORM_H
#define HULLPEEL_PLATFORM_PLATFORM_H

#include <cstdint>
#include <cstdio>

#include "path_char.h"

// The process's arguments as native paths. Returns null when the list cannot
// be had; otherwise *count holds the number of entries, program name included.
PathChar** obtainArgumentList(int argc, char** argv, int* count);
void releaseArgumentList(PathChar** list);

// What the run keeps of the image as it was opened: which file it is, to know
// it again by, and what its backup takes over from it. The times are in the
// platform's own unit and epoch and are only ever handed back to it.
struct FileFacts {
  uint64_t volume;
  uint64_t fileIndex;
  unsigned permissions;  // read, write and execute bits of owner, group and others
  unsigned owner;
  unsigned group;
  int64_t accessTime;
  int64_t modificationTime;
  int64_t creationTime;
  // The image may not be written: write-protected (no write bit in its mode,
  // the read-only attribute) or, on Windows, kept open for writing by another
  // program. When openImageForReading returns null, it tells that the file is
  // there but in use.
  bool writeRefused;
};

// The streams opened here are unbuffered: but for the header's four fields,
// every read and write moves a whole block, which a stdio buffer would only
// copy once more.

// Opens the image for binary reading; null unless it opened and is a regular
// file. *facts describes the file as it was before anything read it. On
// Windows the handle also has write access where it may, and keeps other
// programs from writing the image until it is closed.
FILE* openImageForReading(const PathChar* path, FileFacts* facts);
// Opens `path` for binary writing without creating or truncating it; null
// unless what stands there now is the very file `expected` describes and
// `input` has open, it is not write-protected, and no other program has it
// open for writing as far as the system tells. Linux: also waits for the lock
// by which runs of the Windows build exclude this one, and holds it until the
// stream's close; call it before the image is checked, after lockExclusively.
FILE* openSameFileForWriting(const PathChar* path, FILE* input, const FileFacts& expected);
bool truncateToZero(FILE* stream);

enum LockOutcome { LockHeld, LockBusy, LocksUnsupported, LockFailed, LockInUse };
// Waits for the one exclusive lock that runs on the same file take, from
// Linux or Windows, and holds it until releaseLock or the stream's close. It
// covers no byte that is ever read or written, so no other program is kept
// from the file. LockInUse: another program holds a lock on the image's bytes
// (an emulator that has the disk mounted), which is not waited for.
LockOutcome lockExclusively(FILE* stream);
// Takes the same lock without waiting: LockBusy when another holds it.
LockOutcome lockExclusivelyNow(FILE* stream);
void releaseLock(FILE* stream);

// Creates `path` for binary writing only if nothing at all stands at that name
// (a dangling symbolic link included), with at most the given permission bits.
// *alreadyExists tells why it failed.
FILE* createNewFile(const PathChar* path, unsigned permissions, bool* alreadyExists);
// What a new file `copy`, still empty, takes over of the image `source` (whose
// open stream is `sourceStream`), each where the system allows it. Refusals
// are the system's to make and leave the copy as it was.
//
// Makes the copy's owner and group the image's; true if its group is now the
// image's (and on systems without owners).
bool takeOverOwnerAndGroup(FILE* copy, const FileFacts& source);
// Gives the copy the image's extended attributes meant for users, then the
// image's access list, or none at all when the image has none or when
// `withAccessList` is false: a list inherited from the folder never stays.
void takeOverAttributes(FILE* copy, FILE* sourceStream, bool withAccessList);
// Sets the copy's permission bits to `permissions` less the process's umask.
void setPermissions(FILE* copy, unsigned permissions);
// Gives the copy the image's times; a write after this would date it anew.
void takeOverTimes(FILE* copy, const FileFacts& source);
// Renames `from`, the file open for writing in `stream`, over `to` without
// following whatever `to` is, makes the new name durable and closes the
// stream, whatever happens; true only if all of that succeeded. A file that
// could not be renamed is removed. Windows renames it through the stream's own
// handle before the close, so that no scanner can take hold of it in between.
bool replaceWithOpenFile(FILE* stream, const PathChar* from, const PathChar* to);
// Removes `path`, the file open in `stream`, and closes the stream.
void removeOpenFile(FILE* stream, const PathChar* path);
// Whether `path` itself, not followed if it is a link, names the file open in
// `stream`; NamesAnother also when nothing stands there.
enum NameCheck { NamesTheFile, NamesAnother, NameUnknown };
NameCheck namesOpenFile(const PathChar* path, FILE* stream);
enum RemoveOutcome { Removed, NothingThere, NotRemoved };
RemoveOutcome removeName(const PathChar* path);
// Removes the regular file at `path` only if no process holds its lock (see
// lockExclusivelyNow); where the file system keeps no locks, nothing is
// removed. A link or a folder is never removed.
RemoveOutcome removeUnlessLocked(const PathChar* path);

// Interrupts: SIGINT, SIGTERM and SIGHUP; on Windows Ctrl+C, Ctrl+Break and
// the console closing. Until removeOnInterrupt they end the process as the
// system ends it. From then on an interrupt first removes the file open in
// `stream` at `path`, as long as the name still names it; `path` is borrowed
// until forgetOnInterrupt. The process still ends as the interrupt ends it.
void removeOnInterrupt(const PathChar* path, FILE* stream);
void forgetOnInterrupt();
// From holdInterrupts to releaseInterrupts an interrupt waits; once released
// it ends the process (first removing what removeOnInterrupt named).
void holdInterrupts();
void releaseInterrupts();

bool seekAbsolute(FILE* stream, uint64_t offset);
bool currentPosition(FILE* stream, uint64_t* position);
// Leaves the stream at its end.
bool seekToEndAndTell(FILE* stream, uint64_t* length);
// Flushes the stream's buffer and the operating system's cache to the device.
bool flushToDisk(FILE* stream);

FILE* unbuffered(FILE* stream);

// Returns a fresh heap copy of `path` followed by the ASCII `suffix`, or null.
PathChar* appendAsciiSuffix(const PathChar* path, const char* suffix);

// Flushes standard output, then waits for one key press.
void pauseForKey();

#endif
