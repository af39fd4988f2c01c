/*
 * Declares the header check and the big-endian reads beneath it, which need detectHostByteOrder to
 * have run first.
 */
#ifndef HULLPEEL_IMAGE_HEADER_H
#define HULLPEEL_IMAGE_HEADER_H

#include <cstdint>
#include <cstdio>

const unsigned HEADER_SIZE = 84;
/* Both limits are themselves accepted: 400 and 1440 times 1024 bytes. */
const uint32_t MIN_DATA_SIZE = 409600;
const uint32_t MAX_DATA_SIZE = 1474560;

struct HeaderInfo {
  uint32_t dataSize;
  bool hasTags;
};

enum HeaderCheckResult { Valid, ReadFailed, NotAnImage };

extern bool hostIsBigEndian;

void detectHostByteOrder();

bool readU8(FILE* stream, uint8_t& out);
bool readU16BE(FILE* stream, uint16_t& out);
bool readU32BE(FILE* stream, uint32_t& out);

HeaderCheckResult checkHeader(FILE* stream, HeaderInfo& info);

#endif
