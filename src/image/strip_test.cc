#include "strip.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dc42_fixture.h"
#include "messages.h"

namespace fs = std::filesystem;

namespace {

struct StripFixture : testing::Test {
  void prepare(const Bytes& contents) {
    detectHostByteOrder();
    writeFile(image, contents);
    state.path = image.c_str();
    state.file = openImageForReading(state.path);
    ASSERT_NE(state.file, nullptr);
    ASSERT_EQ(checkHeader(state.file, state.header), Valid);
  }
  void TearDown() override {
    if (state.file != nullptr) fclose(state.file);
    free(state.dataBuffer);
  }

  TemporaryFolder folder;
  fs::path image = folder.path / "Disk.image";
  RunState state;
  const char* failure = nullptr;
};

class StripImages : public StripFixture, public testing::WithParamInterface<ImageSpec> {};

TEST_P(StripImages, KeepsExactlyTheDataBlock) {
  Bytes contents = makeImage(GetParam());
  prepare(contents);
  ASSERT_TRUE(stripInPlace(state, &failure));
  EXPECT_EQ(readFile(image), dataBlockOf(contents, GetParam()));
  EXPECT_EQ(state.file, nullptr);
  EXPECT_EQ(state.dataBuffer, nullptr);
  EXPECT_EQ(state.header.hasTags, GetParam().tagSize != 0);
}

ImageSpec spec(uint32_t dataSize, uint32_t tagSize, uint32_t trailingBytes) {
  ImageSpec result;
  result.dataSize = dataSize;
  result.tagSize = tagSize;
  result.trailingBytes = trailingBytes;
  return result;
}

INSTANTIATE_TEST_SUITE_P(Shapes, StripImages,
                         testing::Values(spec(409600, 0, 0), spec(819200, 19200, 0), spec(1474560, 0, 0),
                                         spec(819200, 19200, 5000), spec(409601, 0, 3)),
                         [](const testing::TestParamInfo<ImageSpec>& info) {
                           return "Data" + std::to_string(info.param.dataSize) + "Tags" +
                                  std::to_string(info.param.tagSize) + "Trailing" +
                                  std::to_string(info.param.trailingBytes);
                         });

TEST_F(StripFixture, ShortDataFailsAndLeavesTheImageAsItWas) {
  Bytes contents = makeImage(spec(819200, 0, 0));
  contents.resize(contents.size() - 1);
  prepare(contents);
  EXPECT_FALSE(stripInPlace(state, &failure));
  EXPECT_STREQ(failure, MESSAGE_IO_ERROR);
  EXPECT_NE(state.file, nullptr);
  EXPECT_NE(state.dataBuffer, nullptr);
  EXPECT_EQ(readFile(image), contents);
}

}  // namespace
