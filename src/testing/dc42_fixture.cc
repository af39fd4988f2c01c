/*
 * Builds disk images in memory with matching checksums, and gives tests a private folder to write,
 * read and list files in. makeImage lays out an 84-byte header, then data, tags and trailing
 * bytes, all three filled by patternBytes; diskCopyChecksum sums the blocks for the header. Equal
 * specs give equal images, so a test can compare bytes.
 */
#include "dc42_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

void putU32BE(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

}  // namespace

void PrintTo(const ImageSpec& spec, std::ostream* out) {
  *out << "data " << spec.dataSize << ", tags " << spec.tagSize << ", trailing " << spec.trailingBytes;
}

Bytes patternBytes(size_t count, unsigned seed) {
  Bytes bytes(count);
  uint32_t state = 2463534242u ^ seed;
  for (size_t i = 0; i < count; ++i) {
    // A zero state would stay zero through these shifts, so a seed equal to the constant above
    // yields nothing but zero bytes.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<unsigned char>(state);
  }
  return bytes;
}

uint32_t diskCopyChecksum(const unsigned char* bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < count; i += 2) {
    sum += static_cast<uint32_t>(bytes[i]) << 8 | bytes[i + 1];
    // Rotating right makes the order of words count: bytes 00 01 sum to 1, then become 0x80000000.
    // An odd last byte is left out.
    sum = sum >> 1 | sum << 31;
  }
  return sum;
}

Bytes makeImage(const ImageSpec& spec) {
  Bytes image(84, 0);
  // The name must end by byte 63, because the data size starts at 64.
  size_t nameLength = std::min<size_t>(spec.diskName.size(), 63);
  image[0] = static_cast<unsigned char>(nameLength);
  std::copy_n(spec.diskName.begin(), nameLength, image.begin() + 1);
  Bytes data = patternBytes(spec.dataSize, 1);
  Bytes tags = patternBytes(spec.tagSize, 2);
  putU32BE(&image[64], spec.dataSize);
  putU32BE(&image[68], spec.tagSize);
  putU32BE(&image[72], diskCopyChecksum(data.data(), data.size()));
  // The first 12 tag bytes stay out of the sum.
  putU32BE(&image[76], tags.size() > 12 ? diskCopyChecksum(tags.data() + 12, tags.size() - 12) : 0);
  image[80] = spec.encoding;
  image[81] = spec.format;
  image[82] = 0x01;
  image[83] = 0x00;
  image.insert(image.end(), data.begin(), data.end());
  image.insert(image.end(), tags.begin(), tags.end());
  Bytes trailing = patternBytes(spec.trailingBytes, 3);
  image.insert(image.end(), trailing.begin(), trailing.end());
  return image;
}

// The image must hold at least 84 + spec.dataSize bytes.
Bytes dataBlockOf(const Bytes& image, const ImageSpec& spec) {
  return Bytes(image.begin() + 84, image.begin() + 84 + spec.dataSize);
}

TemporaryFolder::TemporaryFolder() {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    path = fs::temp_directory_path() / ("hullpeel-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    // False means the name is taken, so the next counter value is tried; other errors throw.
    if (fs::create_directory(path)) break;
  }
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // A folder that a test made read-only could not be emptied otherwise.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write also ends here.
  if (!out.flush()) std::abort();
}

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> folderEntries(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}
