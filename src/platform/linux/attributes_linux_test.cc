#include "attributes.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dc42_fixture.h"
#include "file_access.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> attributeNames(const fs::path& path) {
  char names[4096];
  ssize_t size = listxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> result;
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) result.push_back(names + at);
  std::sort(result.begin(), result.end());
  return result;
}

Bytes attributeValue(const fs::path& path, const char* name) {
  Bytes value(8192);
  ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<size_t>(size));
  return value;
}

TEST(TakeOverAttributes, TakesTheUsersExtendedAttributesAndNoOthers) {
  TemporaryFolder folder;
  const fs::path image = folder.path / "Disk.image";
  const fs::path copy = folder.path / "Disk.image.bak";
  writeFile(image, patternBytes(70000, 1));
  const Bytes binary = patternBytes(2048, 3);
  const struct {
    const char* name;
    Bytes value;
  } given[] = {{"user.org.netatalk.Metadata", binary},
               {"user.xdg.origin.url", Bytes{'h', 't', 't', 'p', ':', '/', '/', 'x'}},
               {"user.empty", Bytes{}}};
  for (const auto& attribute : given) {
    if (setxattr(image.c_str(), attribute.name, attribute.value.data(), attribute.value.size(), 0) != 0)
      GTEST_SKIP() << "no user attributes here: " << strerror(errno);
  }
  // Only root may set trusted.* attributes, and only root could copy them.
  const bool trusted = setxattr(image.c_str(), "trusted.hullpeel", "1", 1, 0) == 0;
  FileFacts facts;
  FILE* source = nullptr;
  ASSERT_EQ(openImageForReading(image.c_str(), &source, &facts), ImageOpened);
  bool alreadyExists = true;
  FILE* made = createNewFile(copy.c_str(), 0600, source, &alreadyExists);
  ASSERT_NE(made, nullptr);
  unsigned permissions = 0;
  EXPECT_EQ(takeOverAttributes(made, source, facts, true, &permissions), AccessListAsImage);
  EXPECT_EQ(fclose(made), 0);
  fclose(source);
  EXPECT_EQ(attributeNames(copy),
            (std::vector<std::string>{"user.empty", "user.org.netatalk.Metadata", "user.xdg.origin.url"}));
  for (const auto& attribute : given) EXPECT_EQ(attributeValue(copy, attribute.name), attribute.value);
  EXPECT_EQ(attributeNames(image).size(), trusted ? 4u : 3u);
}

}  // namespace
