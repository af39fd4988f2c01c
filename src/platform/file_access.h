#ifndef HULLPEEL_PLATFORM_FILE_ACCESS_H
#define HULLPEEL_PLATFORM_FILE_ACCESS_H

#include <cstdint>
#include <cstdio>

#include "path_char.h"

// A moment as the platform dates files: whole seconds from its own epoch and
// the nanoseconds after them, so that any date a file system holds fits.
struct FileTime {
  int64_t seconds;
  uint32_t nanoseconds;  // 0 to 999,999,999, also before the epoch
};

// What the run keeps of the image as it was opened: which file it is, to know
// it again by, and the times its backup takes over from it, before reading
// the image could date it. The times are only ever handed back to the
// platform.
struct FileFacts {
  uint64_t volume;
  uint64_t fileIndex;
  FileTime accessTime;
  FileTime modificationTime;
  // The image may not be written: no write bit in its mode, the read-only
  // attribute, or write access refused to this run when it was opened.
  // Whoever took write access away meant the file to stay as it is, even
  // where the system would let an administrator write it.
  bool writeRefused;
};

// The streams opened here are unbuffered: but for the header's four fields,
// every read and write moves a whole block, which a stdio buffer would only
// copy once more.

bool truncateToZero(FILE* stream);
// Read or write exactly `size` bytes at the stream's position, however many
// calls the system needs for them; false on an error, or on a read that finds
// the file ending before `size` bytes.
bool readFully(FILE* stream, void* buffer, size_t size);
bool writeFully(FILE* stream, const void* buffer, size_t size);

// Creates `path` for binary writing only if nothing at all stands at that name
// (a dangling symbolic link included), its creator's alone from its first
// moment: nobody else may open it. While the stream is open, no other run
// takes the file for a leftover and removes it (see removeUnlessLocked).
// *alreadyExists: something stood at the name, or another run took the file
// away from it before it was held; the name may be free again.
FILE* createNewFile(const PathChar* path, bool* alreadyExists);
// Removes the regular file at `path` only if no run holds it (see
// createNewFile); where the file system keeps no locks, nothing is removed.
// A link or a folder is never removed.
enum RemoveOutcome { Removed, NothingThere, NotRemoved };
RemoveOutcome removeUnlessLocked(const PathChar* path);

// Renames `from`, the file open for writing in `stream`, over `to` without
// following whatever `to` is, makes the new name durable and closes the
// stream, whatever happens; true only if all of that succeeded. A file that
// could not be renamed is removed. Where the system can, the file is renamed
// while still open, so that no other program can take hold of it in between.
bool replaceWithOpenFile(FILE* stream, const PathChar* from, const PathChar* to);
// Removes `path`, the file open in `stream`, and closes the stream.
void removeOpenFile(FILE* stream, const PathChar* path);
// Whether `path` itself, not followed if it is a link, names the file open in
// `stream`; NamesAnother also when nothing stands there.
enum NameCheck { NamesTheFile, NamesAnother, NameUnknown };
NameCheck namesOpenFile(const PathChar* path, FILE* stream);

bool seekAbsolute(FILE* stream, uint64_t offset);
bool currentPosition(FILE* stream, uint64_t* position);
// Leaves the stream at its end.
bool seekToEndAndTell(FILE* stream, uint64_t* length);
// Flushes the stream's buffer and the operating system's cache to the device.
bool flushToDisk(FILE* stream);

// Whether the folder answers that the last name in `path` is longer than it
// holds. Asked of the folder with a look-up of the name, not measured: file
// systems count in bytes or in UTF-16 units, and their limits differ.
bool nameTooLong(const PathChar* path);

// Closes a stream that was written through, its data already synced; false
// if the system says the close failed.
bool closeWritten(FILE* stream);

#endif
