/*
 * Checks that an image opened for reading is reopened for writing only while both its volume and
 * its file index match the recorded facts. Each case alters a copy of the real facts rather than
 * the file, then asks for the second open by the same path.
 */
#include "file_access.h"

#include <gtest/gtest.h>

#include "dc42_fixture.h"

namespace {

struct SameFileCase {
  const char* name;
  uint64_t volumeChange;
  uint64_t fileIndexChange;
  bool opens;
};

class SameFileCheck : public testing::TestWithParam<SameFileCase> {};

// A file on another volume may have the image's file index: only both
// together name the image.
TEST_P(SameFileCheck, OpensOnlyTheFileWithBothTheVolumeAndTheIndex) {
  TemporaryFolder folder;
  const std::filesystem::path image = folder.path / "Disk.image";
  Bytes contents = patternBytes(4096, 3);
  writeFile(image, contents);
  FileFacts facts = {};
  FILE* input = nullptr;
  openImageForReading(image.c_str(), &input, &facts);
  ASSERT_NE(input, nullptr);
  // Flipping the lowest bit gives a differing number whatever the real one is: 12 becomes 13, 13
  // becomes 12. A change of 0 leaves it alone.
  facts.volume ^= GetParam().volumeChange;
  facts.fileIndex ^= GetParam().fileIndexChange;
  FILE* output = openSameFileForWriting(image.c_str(), input, facts);
  EXPECT_EQ(output != nullptr, GetParam().opens);
  if (output != nullptr) EXPECT_EQ(fclose(output), 0);
  fclose(input);
  // Opening for writing must not truncate: the bytes stay until something is written.
  EXPECT_EQ(readFile(image), contents);
}

INSTANTIATE_TEST_SUITE_P(Facts, SameFileCheck,
                         testing::Values(SameFileCase{"Same", 0, 0, true}, SameFileCase{"OtherVolume", 1, 0, false},
                                         SameFileCase{"OtherIndex", 0, 1, false},
                                         SameFileCase{"OtherVolumeAndIndex", 1, 1, false}),
                         [](const testing::TestParamInfo<SameFileCase>& info) { return info.param.name; });

}  // namespace
