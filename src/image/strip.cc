#include "strip.h"

#include <cstdlib>

#include "messages.h"

bool stripInPlace(RunState& state, const char** failureMessage) {
  const size_t dataSize = state.header.dataSize;
  state.dataBuffer = static_cast<unsigned char*>(malloc(dataSize));
  if (state.dataBuffer == nullptr) {
    *failureMessage = MESSAGE_OUT_OF_MEMORY;
    return false;
  }
  if (!seekAbsolute(state.file, HEADER_SIZE) || fread(state.dataBuffer, 1, dataSize, state.file) != dataSize) {
    *failureMessage = MESSAGE_IO_ERROR;
    return false;
  }
  fclose(state.file);
  state.file = nullptr;

  state.file = openForWriting(state.path);
  if (state.file == nullptr) {
    *failureMessage = MESSAGE_CANNOT_OPEN_OUTPUT;
    return false;
  }
  bool written = fwrite(state.dataBuffer, 1, dataSize, state.file) == dataSize && flushToDisk(state.file);
  bool closed = fclose(state.file) == 0;
  state.file = nullptr;
  free(state.dataBuffer);
  state.dataBuffer = nullptr;
  if (!written || !closed) {
    *failureMessage = MESSAGE_IO_ERROR;
    return false;
  }

  puts(state.header.hasTags ? MESSAGE_STRIPPED_WITH_TAGS : MESSAGE_STRIPPED);
  return true;
}
