#include "header.h"

#include "file_access.h"

namespace {

const unsigned ENCODING_OFFSET = 80;
const unsigned SIGNATURE_OFFSET = 82;
const unsigned DATA_SIZE_OFFSET = 64;
const unsigned TAG_SIZE_OFFSET = 68;
const uint8_t MAX_DISK_ENCODING = 3;
const uint16_t HEADER_SIGNATURE = 0x0100;

// The most significant byte first, whatever the host's own order.
template <typename Field>
bool readBigEndian(FILE* stream, Field& out) {
  unsigned char bytes[sizeof(Field)];
  if (!readFully(stream, bytes, sizeof(Field))) return false;
  uint32_t value = 0;
  for (unsigned char byte : bytes) value = value << 8 | byte;
  out = static_cast<Field>(value);
  return true;
}

}  // namespace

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

  info.dataSize = dataSize;
  info.hasTags = tagSize != 0;
  return Valid;
}
