/*
 * Tests the reading of the header from bytes written to a real file: the byte order probe, the
 * big-endian field readers, and checkHeader over a table of changed headers. The byte order is a
 * global variable, so each test that reads fields runs the probe first and does not depend on the
 * order of the tests. Every table row starts from the same valid header, changes it and names the
 * expected result.
 */
#include "header.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "dc42_fixture.h"
#include "file_access.h"
#include "held_image.h"

namespace {

// The file must exist before it is opened, hence the optional, filled in the constructor's body.
// Members are destroyed in reverse order, so the image is let go before its folder. The stream
// belongs to held and may be null, which the tests check.
struct OpenedFile {
  explicit OpenedFile(const Bytes& contents) {
    writeFile(folder.path / "input.image", contents);
    held.emplace(folder.path / "input.image");
    stream = held->stream();
  }
  TemporaryFolder folder;
  std::optional<HeldImage> held;
  FILE* stream = nullptr;
};

void setU32BE(Bytes& bytes, size_t offset, uint32_t value) {
  // Shifts give the same bytes on any host: 409599 is 0x00063FFF and is stored as 00 06 3F FF.
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

TEST(ByteOrder, ProbeMatchesTheCompilersView) {
  // Starts from the wrong answer, so a probe that sets nothing fails.
  hostIsBigEndian = !hostIsBigEndian;
  detectHostByteOrder();
  EXPECT_EQ(hostIsBigEndian, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
}

TEST(FieldReaders, ReadBigEndianFieldsInSequence) {
  detectHostByteOrder();
  OpenedFile file(Bytes{0xAB, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0x07});
  ASSERT_NE(file.stream, nullptr);
  uint8_t byte = 0;
  uint16_t word = 0;
  uint32_t longWord = 0;
  ASSERT_TRUE(readU8(file.stream, byte));
  ASSERT_TRUE(readU16BE(file.stream, word));
  ASSERT_TRUE(readU32BE(file.stream, longWord));
  EXPECT_EQ(byte, 0xAB);
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(longWord, 0x89ABCDEFu);

  // One byte is left: a wider field fails without touching its output.
  uint32_t untouchedLong = 0x5A5A5A5A;
  uint16_t untouchedWord = 0x5A5A;
  EXPECT_FALSE(readU32BE(file.stream, untouchedLong));
  EXPECT_EQ(untouchedLong, 0x5A5A5A5Au);
  // The failed four-byte read may have used up the last byte, so the stream goes back to it; fseek
  // also clears the end-of-file mark.
  ASSERT_EQ(fseek(file.stream, 7, SEEK_SET), 0);
  EXPECT_FALSE(readU16BE(file.stream, untouchedWord));
  EXPECT_EQ(untouchedWord, 0x5A5A);
  ASSERT_EQ(fseek(file.stream, 8, SEEK_SET), 0);
  uint8_t untouchedByte = 0x5A;
  EXPECT_FALSE(readU8(file.stream, untouchedByte));
  EXPECT_EQ(untouchedByte, 0x5A);
}

// The last two fields count only where Valid is expected; the other rows just fill them.
struct HeaderCase {
  const char* name;
  std::function<void(Bytes&)> change;
  HeaderCheckResult expected;
  uint32_t dataSize;
  bool hasTags;
};

class CheckHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(CheckHeader, DecidesByTheFourFields) {
  detectHostByteOrder();
  const HeaderCase& test = GetParam();
  ImageSpec spec;
  Bytes header = makeImage(spec);
  // Without its data block the file is still valid here: checkHeader does not compare the file's
  // length with the data size, which is left to prepareStrip.
  header.resize(HEADER_SIZE);
  test.change(header);
  OpenedFile file(header);
  ASSERT_NE(file.stream, nullptr);
  // 12345 lies below the smallest size accepted, so finding it afterwards shows that a refused
  // header left the size alone.
  HeaderInfo info = {12345, false};
  EXPECT_EQ(checkHeader(file.stream, info), test.expected);
  if (test.expected == Valid) {
    EXPECT_EQ(info.dataSize, test.dataSize);
    EXPECT_EQ(info.hasTags, test.hasTags);
  } else {
    EXPECT_EQ(info.dataSize, 12345u);
  }
}

void setDataSize(Bytes& header, uint32_t size) { setU32BE(header, 64, size); }

// The short files fix the order of the reads. With 81 bytes, encoding 4 is refused although the
// signature is missing, while encoding 3 passes and the read of the signature then fails. The data
// size may be 409600 to 1474560, both included, and need not be a multiple of 512. Of the tag size
// it matters only whether it is zero.
const HeaderCase HEADER_CASES[] = {
    {"Valid800KWithTags", [](Bytes&) {}, Valid, 819200, true},
    {"EmptyFile", [](Bytes& h) { h.clear(); }, ReadFailed, 0, false},
    {"EightyBytes", [](Bytes& h) { h.resize(80); }, ReadFailed, 0, false},
    {"EightyOneBytesEncoding4", [](Bytes& h) { h.resize(81), h[80] = 4; }, NotAnImage, 0, false},
    {"EightyOneBytesEncoding3", [](Bytes& h) { h.resize(81), h[80] = 3; }, ReadFailed, 0, false},
    {"EncodingIsUnsigned", [](Bytes& h) { h[80] = 255; }, NotAnImage, 0, false},
    {"Encoding3", [](Bytes& h) { h[80] = 3; }, Valid, 819200, true},
    {"SignatureByteSwapped", [](Bytes& h) { h[82] = 0, h[83] = 1; }, NotAnImage, 0, false},
    {"SignatureLowByteSet", [](Bytes& h) { h[83] = 1; }, NotAnImage, 0, false},
    {"SignatureCutShort", [](Bytes& h) { h.resize(83); }, ReadFailed, 0, false},
    {"DataSizeBelowRange", [](Bytes& h) { setDataSize(h, 409599); }, NotAnImage, 0, false},
    {"DataSizeLowest", [](Bytes& h) { setDataSize(h, 409600); }, Valid, 409600, true},
    {"DataSizeHighest", [](Bytes& h) { setDataSize(h, 1474560); }, Valid, 1474560, true},
    {"DataSizeAboveRange", [](Bytes& h) { setDataSize(h, 1474561); }, NotAnImage, 0, false},
    {"DataSizeHugeStaysUnsigned", [](Bytes& h) { setDataSize(h, 0xFFFFFFFF); }, NotAnImage, 0, false},
    {"DataSizeNoSectorMultiple", [](Bytes& h) { setDataSize(h, 500001); }, Valid, 500001, true},
    {"NoTags", [](Bytes& h) { setU32BE(h, 68, 0); }, Valid, 819200, false},
    {"HugeTagSize", [](Bytes& h) { setU32BE(h, 68, 0xFFFFFFFF); }, Valid, 819200, true},
    {"OtherFieldsIgnored",
     [](Bytes& h) {
       // Fills what lies around the deciding fields: bytes 0 to 63 end just before the data size
       // at 64, 72 to 79 follow the tag size, and 81 stands between encoding and signature.
       for (int i = 0; i < 64; ++i) h[i] = 0xEE;
       setU32BE(h, 72, 1), setU32BE(h, 76, 2), h[81] = 0x99;
     },
     Valid, 819200, true},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CheckHeader, testing::ValuesIn(HEADER_CASES),
                         [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

}  // namespace
