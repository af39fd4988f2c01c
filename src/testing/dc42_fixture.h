#ifndef HULLPEEL_TESTING_DC42_FIXTURE_H
#define HULLPEEL_TESTING_DC42_FIXTURE_H

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

struct ImageSpec {
  uint32_t dataSize = 819200;
  uint32_t tagSize = 19200;
  uint8_t encoding = 1;
  uint8_t format = 0x22;
  uint32_t trailingBytes = 0;
  std::string diskName = "Fixture";
};

// Names an image shape in test output.
void PrintTo(const ImageSpec& spec, std::ostream* out);

// Deterministic, position-dependent bytes, so that a shifted copy shows.
Bytes patternBytes(size_t count, unsigned seed);
uint32_t diskCopyChecksum(const unsigned char* bytes, size_t count);
// A Disk Copy 4.2 image with correct checksums, followed by spec.trailingBytes.
Bytes makeImage(const ImageSpec& spec);
// The disk data block of makeImage(spec).
Bytes dataBlockOf(const Bytes& image, const ImageSpec& spec);

// Windows neither renames nor removes the name of a file that is open without
// sharing deletion; Windows paths are the ones with backslashes.
inline const bool OPEN_FILES_KEEP_THEIR_NAMES = std::filesystem::path::preferred_separator == '\\';

// A fresh folder below the system's temporary folder, removed on destruction.
struct TemporaryFolder {
  TemporaryFolder();
  ~TemporaryFolder();
  std::filesystem::path path;
};

void writeFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes readFile(const std::filesystem::path& path);
std::vector<std::filesystem::path> folderEntries(const std::filesystem::path& folder);

#endif
