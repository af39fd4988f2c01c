#ifndef HULLPEEL_PLATFORM_PLATFORM_H
#define HULLPEEL_PLATFORM_PLATFORM_H

#include <cstdint>
#include <cstdio>

#include "path_char.h"

// The process's arguments as native paths. Returns null when the list cannot
// be had; otherwise *count holds the number of entries, program name included.
PathChar** obtainArgumentList(int argc, char** argv, int* count);
void releaseArgumentList(PathChar** list);

// The streams opened here are unbuffered: but for the header's four fields,
// every read and write moves a whole block, which a stdio buffer would only
// copy once more.

// Opens the image for binary reading; null unless it opened and is a regular file.
FILE* openImageForReading(const PathChar* path);
// Opens for binary writing, creating or truncating ("wb").
FILE* openForWriting(const PathChar* path);
// Creates `path` for binary writing only if nothing at all stands at that name
// (a dangling symbolic link included). *alreadyExists tells why it failed.
FILE* createNewFile(const PathChar* path, bool* alreadyExists);
// Creates a new file named `base` plus the first free suffix ".tmp-N", for
// binary writing; an existing file, left over from a crash or not, is never
// opened. The caller frees *createdPath.
FILE* createExclusiveBeside(const PathChar* base, PathChar** createdPath);
// Renames `from` over `to` without following whatever `to` is, and makes the
// new name durable.
bool replaceFile(const PathChar* from, const PathChar* to);
bool removeFile(const PathChar* path);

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
