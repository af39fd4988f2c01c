// Fuzzes the header check on in-memory bytes against an independent reading
// of the four fields, and records which outcome each input reached; with
// HULLPEEL_FUZZ_REQUIRE_ALL_OUTCOMES set the run fails unless all were seen.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "header.h"

namespace {

// Listed in the order checkHeader can reach them; OUTCOME_COUNT is no outcome but the length of
// `reached`.
enum Outcome {
  SHORT_BEFORE_ENCODING,
  BAD_ENCODING,
  SHORT_BEFORE_SIGNATURE,
  BAD_SIGNATURE,
  DATA_SIZE_TOO_SMALL,
  DATA_SIZE_TOO_LARGE,
  VALID_WITHOUT_TAGS,
  VALID_WITH_TAGS,
  OUTCOME_COUNT
};

bool reached[OUTCOME_COUNT];

uint32_t bigEndian32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 |
         at[3];
}

// Follows checkHeader's order, because the first failing field decides the result: 82 bytes with
// encoding 4 are BAD_ENCODING, not short. The encoding at offset 80 needs 81 bytes, the signature
// at 82 and 83 needs 84. The size fields at 64 to 71 lie before both, so they need no length check
// of their own.
Outcome expectedOutcome(const uint8_t* data, size_t size) {
  if (size < 81) return SHORT_BEFORE_ENCODING;
  if (data[80] > 3) return BAD_ENCODING;
  if (size < 84) return SHORT_BEFORE_SIGNATURE;
  if (data[82] != 0x01 || data[83] != 0x00) return BAD_SIGNATURE;
  uint32_t dataSize = bigEndian32(data + 64);
  if (dataSize < 409600) return DATA_SIZE_TOO_SMALL;
  if (dataSize > 1474560) return DATA_SIZE_TOO_LARGE;
  return bigEndian32(data + 68) == 0 ? VALID_WITHOUT_TAGS : VALID_WITH_TAGS;
}

// Runs at exit, when an ordinary exit call is no longer allowed, so _exit sets the failing status
// 3.
void reportOutcomes() {
  int count = 0;
  for (bool seen : reached) count += seen;
  fprintf(stderr, "header outcomes reached: %d of %d\n", count, OUTCOME_COUNT);
  if (getenv("HULLPEEL_FUZZ_REQUIRE_ALL_OUTCOMES") != nullptr && count != OUTCOME_COUNT) _exit(3);
}

}  // namespace

// libFuzzer calls this once before the first input, so the byte order is known before checkHeader
// reads a field.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  detectHostByteOrder();
  atexit(reportOutcomes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fmemopen wants at least one byte; an empty input reads as an empty stream.
  static const uint8_t nothing = 0;
  // The cast only satisfies fmemopen's signature: the stream is opened for reading, so the input
  // is not written to.
  FILE* stream = fmemopen(const_cast<uint8_t*>(size == 0 ? &nothing : data), size == 0 ? 1 : size, "rb");
  if (stream == nullptr) abort();
  if (size == 0) fgetc(stream);

  HeaderInfo info = {0, false};
  HeaderCheckResult result = checkHeader(stream, info);
  fclose(stream);

  Outcome expected = expectedOutcome(data, size);
  reached[expected] = true;
  switch (expected) {
    case SHORT_BEFORE_ENCODING:
    case SHORT_BEFORE_SIGNATURE:
      if (result != ReadFailed) abort();
      break;
    case BAD_ENCODING:
    case BAD_SIGNATURE:
    case DATA_SIZE_TOO_SMALL:
    case DATA_SIZE_TOO_LARGE:
      if (result != NotAnImage) abort();
      break;
    case VALID_WITHOUT_TAGS:
    case VALID_WITH_TAGS:
      // `info` is compared only here, as checkHeader fills it in only when it returns Valid.
      if (result != Valid || info.dataSize != bigEndian32(data + 64) || info.hasTags != (expected == VALID_WITH_TAGS))
        abort();
      break;
    case OUTCOME_COUNT:
      abort();
  }
  return 0;
}
