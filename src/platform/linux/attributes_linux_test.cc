/*
 * Tests that makeLikeImage gives a copy the image's extended attributes and its access list. Each
 * test puts attributes on the image, calls open(), lets makeLikeImage work on the open pair, calls
 * close(), and only then reads the copy back by path. Two helpers read names and values through
 * the system calls, and a third builds access lists in the kernel's byte form, so that results can
 * be compared byte for byte. Where the file system refuses the attributes or lists, a test skips
 * itself.
 */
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

#include "copy_fixture.h"
#include "dc42_fixture.h"
#include "file_access.h"

namespace fs = std::filesystem;

namespace {

// listxattr fills the buffer with names back to back, each ended by a zero byte, so the loop steps
// by length plus one. A failure answers -1 and gives an empty result. The kernel promises no
// order, hence the sort.
std::vector<std::string> attributeNames(const fs::path& path) {
  char names[4096];
  ssize_t size = listxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> result;
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) result.push_back(names + at);
  std::sort(result.begin(), result.end());
  return result;
}

// A missing attribute, an empty one and a failed read all come back as empty bytes; a caller that
// must tell them apart checks the names too.
Bytes attributeValue(const fs::path& path, const char* name) {
  Bytes value(8192);
  ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<size_t>(size));
  return value;
}

TEST_F(CopyFixture, TakesTheUsersExtendedAttributesAndNoOthers) {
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
  open();
  EXPECT_TRUE(makeLikeImage(made, source));
  close();
  // The exact list of names also proves that user.empty arrived, which its empty value alone could
  // not show.
  EXPECT_EQ(attributeNames(copy),
            (std::vector<std::string>{"user.empty", "user.org.netatalk.Metadata", "user.xdg.origin.url"}));
  for (const auto& attribute : given) EXPECT_EQ(attributeValue(copy, attribute.name), attribute.value);
  EXPECT_EQ(attributeNames(image).size(), trusted ? 4u : 3u);
}

// An access list entry as the kernel keeps it: tag, rights, id.
struct Entry {
  unsigned tag, rights, id;
};
const unsigned OWNER = 0x01, USER = 0x02, OWNING_GROUP = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;
const unsigned NONE = 0xffffffffu;
const char ACCESS_LIST[] = "system.posix_acl_access";
const char DEFAULT_LIST[] = "system.posix_acl_default";

// The kernel's layout is little-endian on every machine, big-endian s390x too.
Bytes listValue(const std::vector<Entry>& entries) {
  // Four bytes of header, then eight for each entry: {USER, 4, 2002} becomes 02 00 04 00 d2 07 00
  // 00. An empty list still gives the header, so it is not the same as no attribute.
  Bytes value = {2, 0, 0, 0};
  for (const Entry& entry : entries) {
    for (unsigned shift = 0; shift < 16; shift += 8) value.push_back(static_cast<unsigned char>(entry.tag >> shift));
    for (unsigned shift = 0; shift < 16; shift += 8) value.push_back(static_cast<unsigned char>(entry.rights >> shift));
    for (unsigned shift = 0; shift < 32; shift += 8) value.push_back(static_cast<unsigned char>(entry.id >> shift));
  }
  return value;
}

// A list is taken over whole, every entry as it is, whatever the folder's
// default list gave the copy; without one on the image the copy has none.
TEST_F(CopyFixture, TakesTheImagesAccessListWholeOrLeavesNone) {
  // Named entries alone need more room than the entries given plus five.
  std::vector<Entry> named = {{OWNER, 6, NONE}};
  // Even ids may read, odd ones get nothing. The entries follow the order of tags the kernel
  // insists on: owner, users, owning group, groups, mask, other.
  for (unsigned id = 2001; id <= 2006; ++id) named.push_back({USER, id % 2 == 0 ? 4u : 0u, id});
  named.push_back({OWNING_GROUP, 0, NONE});
  for (unsigned id = 3000; id <= 3003; ++id) named.push_back({GROUP, 6, id});
  named.push_back({MASK, 0, NONE});
  named.push_back({OTHER, 0, NONE});
  const struct {
    const char* name;
    std::vector<Entry> list;
  } cases[] = {
      {"none", {}},
      {"an empty mask",
       {{OWNER, 6, NONE}, {USER, 0, 2003}, {OWNING_GROUP, 4, NONE}, {MASK, 0, NONE}, {OTHER, 4, NONE}}},
      {"the owning group and a named one apart",
       {{OWNER, 6, NONE}, {OWNING_GROUP, 5, NONE}, {GROUP, 3, 3000}, {MASK, 7, NONE}, {OTHER, 0, NONE}}},
      {"named entries alone", named},
  };
  // User 2007 is in none of the cases, so an entry left over from the folder's list would show in
  // the comparison.
  const Bytes folderDefault =
      listValue({{OWNER, 7, NONE}, {USER, 4, 2007}, {OWNING_GROUP, 4, NONE}, {MASK, 4, NONE}, {OTHER, 0, NONE}});
  if (setxattr(folder.path.c_str(), DEFAULT_LIST, folderDefault.data(), folderDefault.size(), 0) != 0)
    GTEST_SKIP() << "no access lists here: " << strerror(errno);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each image new, with the folder's default list.
    fs::remove(image);
    // A default list is inherited only when a file is created, so the copy must be made afresh for
    // each case.
    fs::remove(copy);
    writeFile(image, patternBytes(1000, 1));
    ASSERT_EQ(removexattr(image.c_str(), ACCESS_LIST), 0);
    const Bytes value = listValue(test.list);
    if (!test.list.empty()) ASSERT_EQ(setxattr(image.c_str(), ACCESS_LIST, value.data(), value.size(), 0), 0);
    open();
    // Without an inherited list to remove, the case "none" would pass even if makeLikeImage did
    // nothing.
    ASSERT_FALSE(attributeValue(copy, ACCESS_LIST).empty()) << "the folder's default list was not inherited";
    EXPECT_TRUE(makeLikeImage(made, source));
    close();
    EXPECT_EQ(attributeValue(copy, ACCESS_LIST), test.list.empty() ? Bytes{} : value);
  }
}

}  // namespace
