/*
 * Decides whether a stream holds a Disk Copy 4.2 image and reads its data size and whether it has
 * tags. checkHeader seeks to each field and reads it through readBigEndian, which relies on
 * hostIsBigEndian; detectHostByteOrder must therefore run first.
 */
#include "header.h"

#include <cstring>

#include "file_access.h"

bool hostIsBigEndian = false;

namespace {

const unsigned ENCODING_OFFSET = 80;
const unsigned SIGNATURE_OFFSET = 82;
const unsigned DATA_SIZE_OFFSET = 64;
const unsigned TAG_SIZE_OFFSET = 68;
const uint8_t MAX_DISK_ENCODING = 3;
const uint16_t HEADER_SIGNATURE = 0x0100;

// Reverses the bytes on a little-endian host before copying them into the field: 00 06 40 00
// becomes 00 40 06 00 in memory, which reads as 409600. A failed read leaves `out` untouched.
template <typename Field>
bool readBigEndian(FILE* stream, Field& out) {
  unsigned char bytes[sizeof(Field)];
  if (!readFully(stream, bytes, sizeof(Field))) return false;
  if (!hostIsBigEndian) {
    for (size_t low = 0, high = sizeof(Field) - 1; low < high; ++low, --high) {
      unsigned char swapped = bytes[low];
      bytes[low] = bytes[high];
      bytes[high] = swapped;
    }
  }
  memcpy(&out, bytes, sizeof(Field));
  return true;
}

}  // namespace

// 255 fills just the lowest byte, so that byte comes first in memory only on a little-endian host.
void detectHostByteOrder() {
  uint32_t probe = 255;
  unsigned char lowestAddressed;
  memcpy(&lowestAddressed, &probe, 1);
  hostIsBigEndian = lowestAddressed != 255;
}

bool readU8(FILE* stream, uint8_t& out) { return readBigEndian(stream, out); }

bool readU16BE(FILE* stream, uint16_t& out) { return readBigEndian(stream, out); }

bool readU32BE(FILE* stream, uint32_t& out) { return readBigEndian(stream, out); }

HeaderCheckResult checkHeader(FILE* stream, HeaderInfo& info) {
  uint8_t diskEncoding;
  if (!seekAbsolute(stream, ENCODING_OFFSET) || !readU8(stream, diskEncoding)) return ReadFailed;
  if (diskEncoding > MAX_DISK_ENCODING) return NotAnImage;

  uint16_t headerSignature;
  if (!seekAbsolute(stream, SIGNATURE_OFFSET) || !readU16BE(stream, headerSignature)) return ReadFailed;
  if (headerSignature != HEADER_SIGNATURE) return NotAnImage;

  uint32_t dataSize;
  if (!seekAbsolute(stream, DATA_SIZE_OFFSET) || !readU32BE(stream, dataSize)) return ReadFailed;
  if (dataSize < MIN_DATA_SIZE || dataSize > MAX_DATA_SIZE) return NotAnImage;

  uint32_t tagSize;
  if (!seekAbsolute(stream, TAG_SIZE_OFFSET) || !readU32BE(stream, tagSize)) return ReadFailed;

  // Set only after every check has passed, so `info` keeps its old values on failure.
  info.dataSize = dataSize;
  info.hasTags = tagSize != 0;
  return Valid;
}
