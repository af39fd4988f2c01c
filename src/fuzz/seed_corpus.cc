// Writes the fuzzers' seed corpora with the test fixture writer:
//   hullpeel_fuzz_seeds HEADER_FOLDER RUN_FOLDER
#include <cstdio>
#include <filesystem>

#include "dc42_fixture.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s HEADER_FOLDER RUN_FOLDER\n", argv[0]);
    return 2;
  }
  fs::path headerFolder = argv[1], runFolder = argv[2];
  fs::create_directories(headerFolder);
  fs::create_directories(runFolder);

  struct Seed {
    const char* name;
    uint32_t dataSize, tagSize;
    uint8_t encoding, format;
  };
  const Seed seeds[] = {
      {"400k", 409600, 0, 0, 0x02},
      {"400k-tags", 409600, 9600, 0, 0x02},
      {"800k-tags", 819200, 19200, 1, 0x22},
      {"1440k", 1474560, 0, 3, 0x22},
  };
  for (const Seed& seed : seeds) {
    ImageSpec spec;
    spec.dataSize = seed.dataSize;
    spec.tagSize = seed.tagSize;
    spec.encoding = seed.encoding;
    spec.format = seed.format;
    Bytes image = makeImage(spec);
    // The header fuzzer needs only the header; the run fuzzer the whole file,
    // kept to the smaller images so that each run stays quick.
    writeFile(headerFolder / seed.name, Bytes(image.begin(), image.begin() + 84));
    if (seed.dataSize <= 819200) writeFile(runFolder / seed.name, image);
  }
  Bytes anImage = makeImage(ImageSpec{});
  writeFile(runFolder / "short-header", Bytes(anImage.begin(), anImage.begin() + 60));
  return 0;
}
