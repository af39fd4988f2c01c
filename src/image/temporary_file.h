#ifndef HULLPEEL_IMAGE_TEMPORARY_FILE_H
#define HULLPEEL_IMAGE_TEMPORARY_FILE_H

#include <cstdio>

#include "file_access.h"

// A file is made whole under a temporary name beside the one it is meant for,
// `base` followed by ".tmp-N", and takes that name only once it is complete.
// Where the folder answers that such a name is too long, `base` is cut short
// before ".tmp-N" as far as it must be.
// Runs in one folder each hold the lock of their own temporary file from its
// creation until it has its final name; a temporary name whose lock nobody
// holds is what a run that was killed left behind.
struct TemporaryFile {
  FILE* stream;    // open for binary writing
  PathChar* path;  // heap
};

const unsigned MAX_TEMPORARY_ATTEMPTS = 100;

// How many units of `base` the temporary names keep before ".tmp-N": all of
// them, or where the folder answers that the name with the longest suffix is
// too long, as many whole characters of its last name as take that suffix.
// False when out of memory, or when not even a shortened name fits.
bool temporaryStem(const PathChar* base, size_t* kept);
// What temporaryStem asks whether a name is too long, nameTooLong itself;
// the unit tests put a stand-in here for a folder that counts UTF-16 units,
// as Windows does, which Wine, counting bytes, never answers so.
typedef bool (*NameTooLongFunction)(const PathChar* path);
extern NameTooLongFunction nameTooLongForStem;
// The name tried at `attempt`: the first `kept` units of `base` (see
// temporaryStem) and ".tmp-N"; null when out of memory. The caller frees it.
PathChar* temporaryName(const PathChar* base, size_t kept, unsigned attempt);

// Creates a new file at the first free temporary name beside `base`, its
// creator's alone (see createNewFile), locked, and removed should an interrupt end
// the run before the file has its final name. An existing file is never
// opened for writing; once one is found taken, the leftovers of killed runs
// at those names are removed and the names tried once more.
bool createTemporaryBeside(const PathChar* base, TemporaryFile* created);

// Renames the file over `target` and closes it; false if the rename, its sync
// or the close failed, or the temporary name no longer names the file (then
// nothing is renamed). The file is gone from its temporary name either way.
bool replaceWithTemporary(TemporaryFile* file, const PathChar* target);

// Closes the file and removes it; for a copy that will not be used.
void discardTemporary(TemporaryFile* file);

#endif
