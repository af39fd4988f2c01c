#ifndef HULLPEEL_TESTING_HELD_IMAGE_H
#define HULLPEEL_TESTING_HELD_IMAGE_H

#include <cstdio>
#include <filesystem>

#include "run_guard.h"

// The image at `path` as a run holds it, opened and guarded by guardImage,
// for the tests of what the stages do with it; released with the scope. A
// reader of the test's own is open beside it, as a reader may be beside any
// run: a Linux lease would keep the test's own reads of the image waiting
// for the lease-break time.
struct HeldImage {
  explicit HeldImage(const std::filesystem::path& path)
      : reader(fopen(path.string().c_str(), "rb")), outcome(guardImage(path.c_str(), &image)) {}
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

  FILE* reader;
  GuardedImage* image = nullptr;
  GuardOutcome outcome;
};

#endif
