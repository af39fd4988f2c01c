#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>

#include "attributes.h"

// Where Linux keeps a file's access list, as an extended attribute. Copied as
// the kernel hands it out, it needs neither libacl nor a reading of its entries.
static const char ACCESS_LIST[] = "system.posix_acl_access";
static const char USER_PREFIX[] = "user.";
// How often a list or value that grew between asking for its size and reading
// it is asked for again; it only grows while someone else keeps changing it.
static const int GROWN_RETRIES = 3;

// Reads the attribute `name` of `fd` into a heap buffer; null if there is none
// or it cannot be read. *size holds its length.
static char* readAttribute(int fd, const char* name, size_t* size) {
  for (int attempt = 0; attempt <= GROWN_RETRIES; ++attempt) {
    ssize_t wanted = fgetxattr(fd, name, nullptr, 0);
    if (wanted < 0) return nullptr;
    // One byte more than asked for, so that a value of length zero has a buffer too.
    char* value = static_cast<char*>(malloc(static_cast<size_t>(wanted) + 1));
    if (value == nullptr) return nullptr;
    ssize_t got = fgetxattr(fd, name, value, static_cast<size_t>(wanted));
    if (got >= 0) {
      *size = static_cast<size_t>(got);
      return value;
    }
    free(value);
    if (errno != ERANGE) return nullptr;
  }
  return nullptr;
}

// The names of `fd`'s extended attributes, each ending in a zero byte, in a
// heap buffer; null if it has none or they cannot be read.
static char* readAttributeNames(int fd, size_t* size) {
  // The common case, an image without any, costs this call alone.
  ssize_t wanted = flistxattr(fd, nullptr, 0);
  for (int attempt = 0; wanted > 0 && attempt <= GROWN_RETRIES; ++attempt) {
    char* names = static_cast<char*>(malloc(static_cast<size_t>(wanted)));
    if (names == nullptr) return nullptr;
    ssize_t got = flistxattr(fd, names, static_cast<size_t>(wanted));
    if (got > 0) {
      *size = static_cast<size_t>(got);
      return names;
    }
    free(names);
    if (got == 0 || errno != ERANGE) return nullptr;
    wanted = flistxattr(fd, nullptr, 0);
  }
  return nullptr;
}

// A file system may keep none, or refuse this one (too large, say): the
// backup is then without it, as it would be on a FAT stick.
static bool copyAttribute(int from, int to, const char* name) {
  size_t size = 0;
  char* value = readAttribute(from, name, &size);
  if (value == nullptr) return false;
  bool copied = fsetxattr(to, name, value, size, 0) == 0;
  free(value);
  return copied;
}

void takeOverAttributes(FILE* copy, FILE* source, bool withAccessList) {
  int from = fileno(source);
  int to = fileno(copy);
  size_t size = 0;
  char* names = readAttributeNames(from, &size);
  bool sourceHasAccessList = false;
  // The other namespaces are not the backup's to take: security.* belongs to
  // the security modules (capabilities, labels) and trusted.* to root's tools.
  for (size_t at = 0; names != nullptr && at < size; at += strlen(names + at) + 1) {
    const char* name = names + at;
    if (strncmp(name, USER_PREFIX, sizeof USER_PREFIX - 1) == 0) copyAttribute(from, to, name);
    if (strcmp(name, ACCESS_LIST) == 0) sourceHasAccessList = true;
  }
  free(names);
  // The copy may have inherited its folder's default list, which would open
  // it to those the folder names once its permission bits are widened; the
  // image's own list, or none, is what it must have. Setting the list sets
  // the permission bits from it, which the caller's setPermissions then
  // narrows by the umask, leaving the entries for named users and groups as
  // the image has them. A list that could not be copied goes as well.
  if (!(withAccessList && sourceHasAccessList && copyAttribute(from, to, ACCESS_LIST)) &&
      fremovexattr(to, ACCESS_LIST) != 0) {
    // ENODATA: there was none; ENOTSUP: the file system keeps none.
  }
}
