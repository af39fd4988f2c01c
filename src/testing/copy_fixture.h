#ifndef HULLPEEL_TESTING_COPY_FIXTURE_H
#define HULLPEEL_TESTING_COPY_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "dc42_fixture.h"
#include "file_access.h"
#include "held_image.h"

// An image in a fresh folder and, once open() has run, the image held as a
// run holds it and an empty copy made beside it as the backup makes its copy,
// its creator's alone; close() closes both, checking the copy's close.
struct CopyFixture : testing::Test {
  void open() {
    held.emplace(image);
    ASSERT_NE(held->image, nullptr);
    source = held->stream();
    facts = imageFacts(held->image);
    bool alreadyExists = true;
    made = createNewFile(copy.c_str(), &alreadyExists);
    ASSERT_NE(made, nullptr);
  }
  void close() {
    if (made != nullptr) EXPECT_EQ(fclose(made), 0);
    held.reset();
    made = source = nullptr;
  }
  ~CopyFixture() override { close(); }

  TemporaryFolder folder;
  std::filesystem::path image = folder.path / "Disk.image";
  std::filesystem::path copy = folder.path / "Disk.image.bak";
  FileFacts facts = {};
  std::optional<HeldImage> held;
  FILE* source = nullptr;
  FILE* made = nullptr;
};

#endif
