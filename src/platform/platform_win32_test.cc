#include <gtest/gtest.h>

#include <cstdio>

#include "dc42_fixture.h"
#include "file_access.h"

namespace {

// Windows refuses to sync through a handle without write access, which shows
// whether a failed _commit is reported (Wine refuses it too).
TEST(FlushToDisk, ReportsASyncTheSystemRefuses) {
  TemporaryFolder folder;
  const std::filesystem::path file = folder.path / "Disk.image";
  writeFile(file, patternBytes(512, 1));
  FILE* readOnly = _wfopen(file.c_str(), L"rb");
  ASSERT_NE(readOnly, nullptr);
  EXPECT_FALSE(flushToDisk(readOnly));
  fclose(readOnly);
}

}  // namespace
