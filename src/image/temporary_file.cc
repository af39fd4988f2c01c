#include "temporary_file.h"

#include <cstdlib>
#include <cstring>

#include "process.h"
#include "string_helpers.h"

namespace {

// The first `kept` units of `base` followed by the ASCII `suffix`, in a fresh
// heap string; null when out of memory.
PathChar* withSuffix(const PathChar* base, size_t kept, const char* suffix) {
  PathChar* shortened = static_cast<PathChar*>(malloc((kept + 1) * sizeof(PathChar)));
  if (shortened == nullptr) return nullptr;
  memcpy(shortened, base, kept * sizeof(PathChar));
  shortened[kept] = 0;
  PathChar* name = appendAsciiSuffix(shortened, suffix);
  free(shortened);
  return name;
}

// ".tmp-N" for `attempt` N, with its terminating zero, at `out`.
void attemptSuffix(unsigned attempt, char* out) {
  size_t length = sizeof ".tmp-" - 1;
  memcpy(out, ".tmp-", length);
  length += formatDecimal(attempt, out + length);
  out[length] = 0;
}

// Removes the leftovers from `first` on, up to the first name at which
// nothing stands. A name taken by a live run, or by anything but a file, is
// passed by: what it holds is not a leftover, and the next name may be one.
void removeLeftoversFrom(const PathChar* base, size_t kept, unsigned first) {
  for (unsigned attempt = first; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
    PathChar* candidate = temporaryName(base, kept, attempt);
    if (candidate == nullptr) return;
    RemoveOutcome outcome = removeUnlessLocked(candidate);
    free(candidate);
    if (outcome == NothingThere) return;
  }
}

bool createFrom(const PathChar* base, size_t kept, unsigned first, bool removeLeftovers, TemporaryFile* created) {
  for (unsigned attempt = first; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
    PathChar* candidate = temporaryName(base, kept, attempt);
    if (candidate == nullptr) return false;
    bool alreadyExists = false;
    FILE* stream = createNewFile(candidate, &alreadyExists);
    if (stream != nullptr) {
      removeOnInterrupt(candidate, stream);
      created->stream = stream;
      created->path = candidate;
      return true;
    }
    free(candidate);
    if (!alreadyExists) return false;
    if (removeLeftovers) {
      removeLeftoversFrom(base, kept, attempt);
      // Once only: what could not be removed now will not be on a second try.
      return createFrom(base, kept, attempt, false, created);
    }
  }
  return false;
}

}  // namespace

NameTooLongFunction nameTooLongForStem = nameTooLong;

bool temporaryStem(const PathChar* base, size_t* kept) {
  char longestSuffix[32];
  attemptSuffix(MAX_TEMPORARY_ATTEMPTS - 1, longestSuffix);
  size_t nameStart = static_cast<size_t>(lastNameOf(base) - base), length = pathCharLength(base);
  // Where the folder answers that the name with the longest suffix is too
  // long, `base` is cut by one whole character after another until it takes
  // that suffix.
  for (;;) {
    PathChar* longest = withSuffix(base, length, longestSuffix);
    if (longest == nullptr) return false;
    bool tooLong = nameTooLongForStem(longest);
    free(longest);
    if (!tooLong) break;
    if (length == nameStart) return false;
    --length;
    while (length > nameStart && continuesCharacter(base[length])) --length;
    // Nothing of the name left to tell it by.
    if (length == nameStart) return false;
  }
  *kept = length;
  return true;
}

PathChar* temporaryName(const PathChar* base, size_t kept, unsigned attempt) {
  char suffix[32];
  attemptSuffix(attempt, suffix);
  return withSuffix(base, kept, suffix);
}

bool createTemporaryBeside(const PathChar* base, TemporaryFile* created) {
  created->stream = nullptr;
  created->path = nullptr;
  // An interrupt between a file's creation and its being named for removal
  // would leave it behind; held, it comes once the file can be removed.
  // The cut is decided once, so that every attempt is cut at the same place
  // and the leftovers are found again.
  size_t kept = 0;
  if (!temporaryStem(base, &kept)) return false;
  holdInterrupts();
  bool done = createFrom(base, kept, 0, true, created);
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
