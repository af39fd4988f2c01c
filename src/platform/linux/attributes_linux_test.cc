#include "attributes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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

// An access list entry as the kernel keeps it: tag, rights, id.
struct Entry {
  unsigned tag, rights, id;
  bool operator==(const Entry& other) const { return tag == other.tag && rights == other.rights && id == other.id; }
};
const unsigned OWNER = 0x01, USER = 0x02, OWNING_GROUP = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;
const unsigned NONE = 0xffffffffu;

// The kernel's layout is little-endian on every machine, big-endian s390x too.
Bytes listValue(const std::vector<Entry>& entries) {
  Bytes value = {2, 0, 0, 0};
  for (const Entry& entry : entries) {
    for (unsigned shift = 0; shift < 16; shift += 8) value.push_back(static_cast<unsigned char>(entry.tag >> shift));
    for (unsigned shift = 0; shift < 16; shift += 8) value.push_back(static_cast<unsigned char>(entry.rights >> shift));
    for (unsigned shift = 0; shift < 32; shift += 8) value.push_back(static_cast<unsigned char>(entry.id >> shift));
  }
  return value;
}

std::vector<Entry> listEntries(const Bytes& value) {
  std::vector<Entry> entries;
  for (size_t at = 4; at + 8 <= value.size(); at += 8) {
    entries.push_back({static_cast<unsigned>(value[at] | value[at + 1] << 8),
                       static_cast<unsigned>(value[at + 2] | value[at + 3] << 8),
                       static_cast<unsigned>(value[at + 4] | value[at + 5] << 8 | value[at + 6] << 16) |
                           static_cast<unsigned>(value[at + 7]) << 24});
  }
  return entries;
}

TEST(TakeOverAttributes, AnotherGroupsCopyNamesTheImagesGroupAndOwnerAndGivesItsOwnNothing) {
  const char* ACCESS_LIST = "system.posix_acl_access";
  // (image's mode, its list or none, whether its owner is another than the
  // copy's, the copy's list, the bits that go with it)
  const struct {
    unsigned mode;
    std::vector<Entry> list;
    bool anotherOwner;
    std::vector<Entry> expected;
    unsigned permissions;
  } cases[] = {
      {0640,
       {{OWNER, 6, NONE}, {USER, 6, 2002}, {USER, 0, 2003}, {OWNING_GROUP, 4, NONE}, {MASK, 4, NONE}, {OTHER, 0, NONE}},
       true,
       {{OWNER, 6, NONE},
        {USER, 6, 2001},
        {USER, 4, 2002},
        {USER, 0, 2003},
        {OWNING_GROUP, 0, NONE},
        {GROUP, 4, 2001},
        {MASK, 6, NONE},
        {OTHER, 0, NONE}},
       0660},
      {0606,
       {},
       true,
       {{OWNER, 6, NONE},
        {USER, 6, 2001},
        {OWNING_GROUP, 0, NONE},
        {GROUP, 0, 2001},
        {MASK, 6, NONE},
        {OTHER, 6, NONE}},
       0666},
      {0754,
       {{OWNER, 7, NONE},
        {OWNING_GROUP, 7, NONE},
        {GROUP, 1, 2001},
        {GROUP, 6, 3000},
        {MASK, 5, NONE},
        {OTHER, 4, NONE}},
       false,
       {{OWNER, 7, NONE},
        {OWNING_GROUP, 0, NONE},
        {GROUP, 5, 2001},
        {GROUP, 4, 3000},
        {MASK, 5, NONE},
        {OTHER, 4, NONE}},
       0754},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.mode);
    TemporaryFolder folder;
    const fs::path image = folder.path / "Disk.image";
    const fs::path copy = folder.path / "Disk.image.bak";
    writeFile(image, patternBytes(1000, 1));
    ASSERT_EQ(chmod(image.c_str(), test.mode), 0);
    // Without a list of its own the image is given its bits as one, which
    // tells whether the file system keeps lists at all.
    const Bytes value = listValue(test.list.empty() ? std::vector<Entry>{{OWNER, test.mode >> 6, NONE},
                                                                         {OWNING_GROUP, test.mode >> 3 & 7, NONE},
                                                                         {OTHER, test.mode & 7, NONE}}
                                                    : test.list);
    if (setxattr(image.c_str(), ACCESS_LIST, value.data(), value.size(), 0) != 0)
      GTEST_SKIP() << "no access lists here: " << strerror(errno);
    FileFacts facts;
    FILE* source = nullptr;
    ASSERT_EQ(openImageForReading(image.c_str(), &source, &facts), ImageOpened);
    // As if the image were 2001's and in group 2001, which the copy is not.
    facts.owner = test.anotherOwner ? 2001 : static_cast<unsigned>(geteuid());
    facts.group = 2001;
    bool alreadyExists = true;
    FILE* made = createNewFile(copy.c_str(), 0600, source, &alreadyExists);
    ASSERT_NE(made, nullptr);
    unsigned permissions = 0;
    AccessListOutcome outcome = takeOverAttributes(made, source, facts, false, &permissions);
    EXPECT_EQ(fclose(made), 0);
    fclose(source);
    ASSERT_EQ(outcome, AccessListAsImage);
    EXPECT_EQ(permissions, test.permissions);
    EXPECT_TRUE(listEntries(attributeValue(copy, ACCESS_LIST)) == test.expected);
  }
}

}  // namespace
