// Fuzzes a whole run on a file in a temporary folder and checks what it left:
// success means the image holds exactly the data block and the .bak the whole
// input; failure means the image is unchanged and no .bak was written, since
// everything a run on these bytes could fail at is known before it writes.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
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

void removeFolderAndFiles(const std::string& path) {
  if (DIR* listing = opendir(path.c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((path + "/" + name).c_str());
    }
    closedir(listing);
  }
  rmdir(path.c_str());
}

// libFuzzer ends an interrupted run with _Exit, and a crash or SIGKILL runs
// no handler at all, so no exit hook can be relied on: each fuzzer names its
// folder after its process id, and the next one removes those whose process
// is gone, whatever they hold.
const char FOLDER_PREFIX[] = "hullpeel-run-fuzz-";

void removeFoldersOfEndedFuzzers(const std::string& base) {
  DIR* listing = opendir(base.c_str());
  if (listing == nullptr) return;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name.compare(0, sizeof FOLDER_PREFIX - 1, FOLDER_PREFIX) != 0) continue;
    long pid = strtol(name.c_str() + sizeof FOLDER_PREFIX - 1, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) removeFolderAndFiles(base + "/" + name);
  }
  closedir(listing);
}

// A run takes over every signal that would end it, libFuzzer's own among
// them: its timer's SIGALRM and its SIGUSR1, SIGUSR2 and SIGXFSZ. Each run
// gives them back, so that libFuzzer still tells a timeout.
const int FUZZER_SIGNALS[] = {SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ};
const size_t FUZZER_SIGNAL_COUNT = sizeof FUZZER_SIGNALS / sizeof FUZZER_SIGNALS[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The run prints and pauses: its output goes nowhere, its key press is end of input.
  if (freopen("/dev/null", "r", stdin) == nullptr || freopen("/dev/null", "w", stdout) == nullptr) abort();
  const char* tmpdir = getenv("TMPDIR");
  std::string base = tmpdir != nullptr ? tmpdir : "/tmp";
  removeFoldersOfEndedFuzzers(base);
  std::string pattern = base + "/" + FOLDER_PREFIX + std::to_string(getpid()) + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) abort();
  folder = buffer.data();
  imagePath = folder + "/Disk.image";
  backupPath = imagePath + ".bak";
  atexit([] { removeFolderAndFiles(folder); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* image = fopen(imagePath.c_str(), "wb");
  if (image == nullptr || fwrite(data, 1, size, image) != size || fclose(image) != 0) abort();

  char program[] = "hullpeel";
  std::vector<char> path(imagePath.begin(), imagePath.end());
  path.push_back(0);
  char* argv[] = {program, path.data(), nullptr};
  struct sigaction fuzzerActions[FUZZER_SIGNAL_COUNT];
  for (size_t i = 0; i < FUZZER_SIGNAL_COUNT; ++i) sigaction(FUZZER_SIGNALS[i], nullptr, &fuzzerActions[i]);
  int status = runHullpeel(2, argv);
  for (size_t i = 0; i < FUZZER_SIGNAL_COUNT; ++i) sigaction(FUZZER_SIGNALS[i], &fuzzerActions[i], nullptr);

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
