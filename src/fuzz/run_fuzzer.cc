// Fuzzes a whole run on a file in a temporary folder and checks what it left:
// success means the image holds exactly the data block and the .bak the whole
// input; failure means the image is unchanged and no .bak was written, since
// everything a run on these bytes could fail at is known before it writes.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver.h"

namespace {

std::string folder;
std::string imagePath;
std::string backupPath;

bool readWhole(const std::string& path, std::vector<uint8_t>* contents) {
  FILE* stream = fopen(path.c_str(), "rb");
  if (stream == nullptr) return false;
  contents->clear();
  uint8_t chunk[65536];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, stream)) > 0) contents->insert(contents->end(), chunk, chunk + count);
  fclose(stream);
  return true;
}

bool sameBytes(const std::vector<uint8_t>& contents, const uint8_t* data, size_t size) {
  return contents.size() == size && (size == 0 || memcmp(contents.data(), data, size) == 0);
}

int entriesBesidesImageAndBackup() {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) abort();
  int others = 0;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "Disk.image" && name != "Disk.image.bak") ++others;
  }
  closedir(listing);
  return others;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The run prints and pauses: its output goes nowhere, its key press is end of input.
  if (freopen("/dev/null", "r", stdin) == nullptr || freopen("/dev/null", "w", stdout) == nullptr) abort();
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/hullpeel-run-fuzz-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) abort();
  folder = buffer.data();
  imagePath = folder + "/Disk.image";
  backupPath = imagePath + ".bak";
  atexit([] { rmdir(folder.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* image = fopen(imagePath.c_str(), "wb");
  if (image == nullptr || fwrite(data, 1, size, image) != size || fclose(image) != 0) abort();

  char program[] = "hullpeel";
  std::vector<char> path(imagePath.begin(), imagePath.end());
  path.push_back(0);
  char* argv[] = {program, path.data(), nullptr};
  int status = runHullpeel(2, argv);

  std::vector<uint8_t> after, backup;
  if (!readWhole(imagePath, &after)) abort();
  bool hasBackup = readWhole(backupPath, &backup);
  if (status == 0) {
    uint32_t dataSize = static_cast<uint32_t>(data[64]) << 24 | static_cast<uint32_t>(data[65]) << 16 |
                        static_cast<uint32_t>(data[66]) << 8 | data[67];
    if (!sameBytes(after, data + 84, dataSize) || !hasBackup || !sameBytes(backup, data, size)) abort();
  } else {
    if (status != 1 || !sameBytes(after, data, size) || hasBackup) abort();
  }
  if (entriesBesidesImageAndBackup() != 0) abort();
  unlink(imagePath.c_str());
  unlink(backupPath.c_str());
  return 0;
}
