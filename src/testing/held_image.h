#ifndef HULLPEEL_TESTING_HELD_IMAGE_H
#define HULLPEEL_TESTING_HELD_IMAGE_H

#include <cstdio>
#include <filesystem>

#include "dc42_fixture.h"
#include "run_guard.h"

// The image at `path` as a run holds it, opened and guarded by guardImage,
// for the tests of what the stages do with it; released with the scope. On
// Linux a reader of the test's own is open beside it, as a reader may be
// beside any run: the lease would keep the test's own reads of the image
// waiting for the lease-break time. Windows holds no lease, and its C runtime
// reads a file's first bytes as it opens it, which would date its access.
struct HeldImage {
  explicit HeldImage(const std::filesystem::path& at)
      : path(at),
        reader(OPEN_FILES_KEEP_THEIR_NAMES ? nullptr : fopen(path.string().c_str(), "rb")),
        outcome(guardImage(path.c_str(), &image)) {}
  ~HeldImage() { release(); }
  HeldImage(const HeldImage&) = delete;
  HeldImage& operator=(const HeldImage&) = delete;
  void release() {
    if (image != nullptr) releaseImage(image);
    image = nullptr;
    if (reader != nullptr) fclose(reader);
    reader = nullptr;
  }
  FILE* stream() const { return image != nullptr ? imageStream(image) : nullptr; }

  const std::filesystem::path path;  // the guard borrows it
  FILE* reader;
  GuardedImage* image = nullptr;
  GuardOutcome outcome;
};

#endif
