#include "temporary_file.h"

#include <cstdlib>
#include <cstring>

#include "process.h"
#include "string_helpers.h"

namespace {

// The digits of MAX_TEMPORARY_ATTEMPTS - 1.
const size_t LONGEST_ATTEMPT_DIGITS = 2;
static_assert(MAX_TEMPORARY_ATTEMPTS <= 100, "more attempts need more digits");

// Removes the leftovers from `first` on, up to the first name at which
// nothing stands. A name taken by a live run, or by anything but a file, is
// passed by: what it holds is not a leftover, and the next name may be one.
void removeLeftoversFrom(const PathChar* base, unsigned first) {
  for (unsigned attempt = first; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
    PathChar* candidate = temporaryName(base, attempt);
    if (candidate == nullptr) return;
    RemoveOutcome outcome = removeUnlessLocked(candidate);
    free(candidate);
    if (outcome == NothingThere) return;
  }
}

// Whether the file just created at `path` is the run's own: another run may
// have looked at it between its creation and its lock, found the lock free
// and removed it as a leftover, so it is ours only if the name still names it
// once the lock is held. Otherwise it is closed, and removed unless it is
// certainly gone from the name; *failed tells a failure from a name to pass by.
bool keptAsOwnFile(FILE* stream, const PathChar* path, bool* failed) {
  TemporaryLock lock = lockTemporaryFile(stream);
  // A busy lock is held by a run that is removing the file.
  NameCheck check = lock == TemporaryLockBusy ? NamesAnother : namesOpenFile(path, stream);
  // Where no run can take a lock, no run removes a leftover either.
  if ((lock == TemporaryLocked || lock == TemporaryLocksUnsupported) && check == NamesTheFile) return true;
  *failed = lock == TemporaryLockFailed || check == NameUnknown;
  if (check == NamesAnother) {
    fclose(stream);
  } else {
    // At worst the name is another run's by now, which makes that run fail
    // its own check before its rename: nothing is lost.
    removeOpenFile(stream, path);
  }
  return false;
}

bool createFrom(const PathChar* base, unsigned permissions, FILE* like, unsigned first, bool removeLeftovers,
                TemporaryFile* created) {
  for (unsigned attempt = first; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
    PathChar* candidate = temporaryName(base, attempt);
    if (candidate == nullptr) return false;
    bool alreadyExists = false;
    FILE* stream = createNewFile(candidate, permissions, like, &alreadyExists);
    if (stream != nullptr) {
      bool failed = false;
      if (keptAsOwnFile(stream, candidate, &failed)) {
        removeOnInterrupt(candidate, stream);
        created->stream = stream;
        created->path = candidate;
        return true;
      }
      free(candidate);
      if (failed) return false;
      continue;
    }
    free(candidate);
    if (!alreadyExists) return false;
    if (removeLeftovers) {
      removeLeftoversFrom(base, attempt);
      // Once only: what could not be removed now will not be on a second try.
      return createFrom(base, permissions, like, attempt, false, created);
    }
  }
  return false;
}

}  // namespace

PathChar* temporaryName(const PathChar* base, unsigned attempt) {
  char suffix[32] = ".tmp-";
  size_t length = sizeof ".tmp-" - 1;
  length += formatDecimal(attempt, suffix + length);
  suffix[length] = 0;
  // Where the longest suffix would not fit in one name beside `base`, the
  // name is cut as far as it must be for every suffix to fit, and at the same
  // place for every attempt, so that the leftovers are found again.
  size_t nameLength, limit;
  measureLastName(base, &nameLength, &limit);
  size_t longestSuffix = sizeof ".tmp-" - 1 + LONGEST_ATTEMPT_DIGITS;
  if (nameLength + longestSuffix <= limit) return appendAsciiSuffix(base, suffix);
  size_t cut = nameLength + longestSuffix - limit;
  if (cut >= nameLength) return nullptr;
  size_t kept = pathCharLength(base) - cut;
  // Never half a character.
  while (kept > 0 && continuesCharacter(base[kept])) --kept;
  PathChar* shortened = static_cast<PathChar*>(malloc((kept + 1) * sizeof(PathChar)));
  if (shortened == nullptr) return nullptr;
  memcpy(shortened, base, kept * sizeof(PathChar));
  shortened[kept] = 0;
  PathChar* name = appendAsciiSuffix(shortened, suffix);
  free(shortened);
  return name;
}

bool createTemporaryBeside(const PathChar* base, unsigned permissions, FILE* like, TemporaryFile* created) {
  created->stream = nullptr;
  created->path = nullptr;
  // An interrupt between a file's creation and its being named for removal
  // would leave it behind; held, it comes once the file can be removed.
  holdInterrupts();
  bool done = createFrom(base, permissions, like, 0, true, created);
  releaseInterrupts();
  return done;
}

bool replaceWithTemporary(TemporaryFile* file, const PathChar* target) {
  // The lock keeps other runs from the name; this is for file systems whose
  // locks do not reach every run that shares the folder.
  bool replaced = false;
  switch (namesOpenFile(file->path, file->stream)) {
    case NamesTheFile:
      replaced = replaceWithOpenFile(file->stream, file->path, target);
      break;
    case NamesAnother:
      fclose(file->stream);
      break;
    case NameUnknown:
      removeOpenFile(file->stream, file->path);
      break;
  }
  file->stream = nullptr;
  forgetOnInterrupt();
  free(file->path);
  file->path = nullptr;
  return replaced;
}

void discardTemporary(TemporaryFile* file) {
  if (file->stream != nullptr) {
    // Removed while still open and locked, so that no other run can have put
    // its own file at the name in between.
    removeOpenFile(file->stream, file->path);
    file->stream = nullptr;
  }
  forgetOnInterrupt();
  free(file->path);
  file->path = nullptr;
}
