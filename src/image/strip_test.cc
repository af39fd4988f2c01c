/*
 * Runs prepareStrip and stripInPlace on real files in a temporary folder and compares the bytes on
 * disk before and after. The fixture carries the state from step to step: open fills the facts and
 * the header, prepare uses them to get the output stream, buffer and CheckedImage, and the strip
 * consumes these. The refusal tests check that the image keeps its contents or, once shrunk, its
 * size.
 */
#include "strip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "dc42_fixture.h"
#include "header.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

struct StripFixture : testing::Test {
  // Byte order is detected before checkHeader, which reads fields wider than a byte. The header
  // must be Valid here, as prepare takes its dataSize.
  void open(const Bytes& contents) {
    detectHostByteOrder();
    writeFile(image, contents);
    openImageForReading(image.c_str(), &input, &facts);
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(checkHeader(input, header), Valid);
  }
  StripPreparation prepare() {
    if (output == nullptr) output = openSameFileForWriting(image.c_str(), input, facts);
    return prepareStrip(input, output, header.dataSize, &checked, &buffer);
  }
  void TearDown() override {
    // The strip holds interrupts for its caller to release.
    releaseInterrupts();
    // stripInPlace sets output to null after closing it, so nothing is closed twice. The buffer is
    // freed below even after a refused preparation, which may have allocated it.
    if (output != nullptr) fclose(output);
    if (input != nullptr) fclose(input);
    free(buffer);
  }

  TemporaryFolder folder;
  fs::path image = folder.path / "Disk.image";
  FileFacts facts = {};
  HeaderInfo header = {0, false};
  CheckedImage checked = {};
  FILE* input = nullptr;
  FILE* output = nullptr;
  unsigned char* buffer = nullptr;
};

class StripImages : public StripFixture, public testing::WithParamInterface<ImageSpec> {};

TEST_P(StripImages, KeepsExactlyTheDataBlock) {
  Bytes contents = makeImage(GetParam());
  open(contents);
  ASSERT_EQ(prepare(), Prepared);
  // Opening for writing and preparing must not have changed a byte yet.
  EXPECT_EQ(readFile(image), contents);
  EXPECT_EQ(checked.length, contents.size());
  EXPECT_TRUE(std::equal(checked.header, checked.header + HEADER_SIZE, contents.begin()));
  ASSERT_TRUE(stripInPlace(input, &output, buffer, header.dataSize));
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(readFile(image), dataBlockOf(contents, GetParam()));
  EXPECT_EQ(header.hasTags, GetParam().tagSize != 0);
}

ImageSpec spec(uint32_t dataSize, uint32_t tagSize, uint32_t trailingBytes) {
  ImageSpec result;
  result.dataSize = dataSize;
  result.tagSize = tagSize;
  result.trailingBytes = trailingBytes;
  return result;
}

// The shapes cover both ends of the size range, tags, trailing bytes and an odd data size; the
// last is named Data409601Tags0Trailing3.
INSTANTIATE_TEST_SUITE_P(Shapes, StripImages,
                         testing::Values(spec(409600, 0, 0), spec(819200, 19200, 0), spec(1474560, 0, 0),
                                         spec(819200, 19200, 5000), spec(409601, 0, 3)),
                         [](const testing::TestParamInfo<ImageSpec>& info) {
                           return "Data" + std::to_string(info.param.dataSize) + "Tags" +
                                  std::to_string(info.param.tagSize) + "Trailing" +
                                  std::to_string(info.param.trailingBytes);
                         });

TEST_F(StripFixture, AnImageShortOfItsDataBlockIsRefusedBeforeAnythingIsAllocated) {
  Bytes contents = makeImage(spec(819200, 0, 0));
  // With no tags or trailing bytes, the byte cut off is the last of the data block. The header
  // stays valid, so open still succeeds.
  contents.resize(contents.size() - 1);
  open(contents);
  EXPECT_EQ(prepare(), ImageTooShort);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(readFile(image), contents);
}

TEST_F(StripFixture, AnImageHoldingExactlyItsDataBlockIsPrepared) {
  Bytes contents = makeImage(spec(819200, 0, 0));
  open(contents);
  EXPECT_EQ(prepare(), Prepared);
}

TEST_F(StripFixture, OnlyTheFileThatWasCheckedIsOpenedForTheRewrite) {
  Bytes contents = makeImage(spec(409600, 0, 0));
  open(contents);
  // Same size and same spec as the checked image, so it is the file's identity that has to tell
  // them apart.
  Bytes other = makeImage(spec(409600, 0, 0));
  const fs::path otherImage = folder.path / "Other.image";
  writeFile(otherImage, other);
  output = openSameFileForWriting(otherImage.c_str(), input, facts);
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(prepareStrip(input, output, header.dataSize, &checked, &buffer), OutputNotOpened);
  EXPECT_EQ(readFile(otherImage), other);
  const fs::path missing = folder.path / "Missing.image";
  output = openSameFileForWriting(missing.c_str(), input, facts);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(readFile(image), contents);
}

TEST_F(StripFixture, AShrunkenImageFailsTheReadAndIsNotTruncated) {
  Bytes contents = makeImage(spec(819200, 0, 0));
  open(contents);
  ASSERT_EQ(prepare(), Prepared);
  std::error_code refused;
  // 1000 bytes cannot hold the 819200 of data that were promised, so the read fails. The size must
  // still be 1000 afterwards: 0 would mean that the truncation had run despite the failed read.
  fs::resize_file(image, 1000, refused);
  // Windows keeps everybody else from writing an image that is being stripped.
  if (refused) GTEST_SKIP() << "the image cannot be shrunk by others while it is open: " << refused.message();
  EXPECT_FALSE(stripInPlace(input, &output, buffer, header.dataSize));
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(fs::file_size(image), 1000u);
}

}  // namespace
