/*
 * Runs the stripping of a disk image to its bare data block against real files in a temporary
 * folder. A test writes an image, has it held and its header checked, then calls prepare(), which
 * fills `checked` and `buffer`; stripInPlace takes that buffer and rewrites the held file. The
 * order matters: prepare() reads the `input` and `header.dataSize` that hold() sets. Besides the
 * images that strip well, the tests cover one a byte short, one without write permission and one
 * shrunk after its preparation.
 */
#include "strip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "dc42_fixture.h"
#include "header.h"
#include "held_image.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

struct StripFixture : testing::Test {
  void open(const Bytes& contents) {
    writeFile(image, contents);
    hold();
  }
  // Holds the image written at `image` as a run does, and checks its header.
  void hold() {
    detectHostByteOrder();
    held.emplace(image);
    input = held->stream();
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(checkHeader(input, header), Valid);
  }
  StripPreparation prepare() {
    return prepareStrip(input, rewriteStream(held->image), header.dataSize, &checked, &buffer);
  }
  void TearDown() override {
    // The strip holds interrupts for its caller to release.
    releaseInterrupts();
    // Still null where preparation stopped before allocating, which free accepts.
    free(buffer);
  }

  // Declared first, since `image` is built from its path and members are destroyed in reverse:
  // `held` goes before the folder does.
  TemporaryFolder folder;
  fs::path image = folder.path / "Disk.image";
  HeaderInfo header = {0, false};
  CheckedImage checked = {};
  std::optional<HeldImage> held;
  FILE* input = nullptr;
  unsigned char* buffer = nullptr;
};

class StripImages : public StripFixture, public testing::WithParamInterface<ImageSpec> {};

TEST_P(StripImages, KeepsExactlyTheDataBlock) {
  Bytes contents = makeImage(GetParam());
  open(contents);
  ASSERT_EQ(prepare(), Prepared);
  EXPECT_EQ(readFile(image), contents);
  // The length is that of the whole file, tags and trailing bytes included, not of the data block
  // alone.
  EXPECT_EQ(checked.length, contents.size());
  EXPECT_TRUE(std::equal(checked.header, checked.header + HEADER_SIZE, contents.begin()));
  ASSERT_TRUE(stripInPlace(held->image, buffer, header.dataSize));
  EXPECT_EQ(rewriteStream(held->image), nullptr);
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

// The name carries all three sizes because two shapes differ only in the last:
// Data819200Tags19200Trailing0 and Data819200Tags19200Trailing5000. Test names in a suite must be
// unique.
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
  // With no tags or trailing bytes the data block ends the file, so this leaves 819199 of its
  // 819200 bytes.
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

TEST_F(StripFixture, AnImageTheGuardKeepsFromItsRewriteIsPreparedForNothing) {
  Bytes contents = makeImage(spec(409600, 0, 0));
  writeFile(image, contents);
  fs::permissions(image, fs::perms(0444));
  // Not open(), because the write bits must go after the file is written and before it is held.
  hold();
  EXPECT_EQ(held->outcome, ImageNotWritable);
  EXPECT_EQ(rewriteStream(held->image), nullptr);
  EXPECT_EQ(prepare(), OutputNotOpened);
  EXPECT_EQ(readFile(image), contents);
}

TEST_F(StripFixture, AShrunkenImageFailsTheReadAndIsNotTruncated) {
  Bytes contents = makeImage(spec(819200, 0, 0));
  open(contents);
  ASSERT_EQ(prepare(), Prepared);
  std::error_code refused;
  // Shrunk only after prepare() has accepted the length, so the strip itself has to notice. The
  // error_code overload reports a refusal instead of throwing.
  fs::resize_file(image, 1000, refused);
  // Windows keeps everybody else from writing an image that is being stripped.
  if (refused) GTEST_SKIP() << "the image cannot be shrunk by others while it is open: " << refused.message();
  EXPECT_FALSE(stripInPlace(held->image, buffer, header.dataSize));
  EXPECT_EQ(rewriteStream(held->image), nullptr);
  // Still 1000 bytes: the failed strip neither cut the file nor extended it.
  EXPECT_EQ(fs::file_size(image), 1000u);
}

}  // namespace
