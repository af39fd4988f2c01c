#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "attributes.h"

// Where Linux keeps a file's access list, as an extended attribute. Copied
// whole as the kernel hands it out, it needs neither libacl nor a reading of
// its entries.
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
    // A read into a buffer of size zero is the question for the size again,
    // whose answer fills nothing: an empty value is taken as it was asked.
    if (wanted == 0) {
      *size = 0;
      return value;
    }
    ssize_t got = fgetxattr(fd, name, value, static_cast<size_t>(wanted));
    if (got >= 0 && got <= wanted) {
      *size = static_cast<size_t>(got);
      return value;
    }
    free(value);
    if (got >= 0) errno = ERANGE;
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
    // The last name must end inside what was read.
    if (got > 0 && got <= wanted && names[got - 1] == 0) {
      *size = static_cast<size_t>(got);
      return names;
    }
    free(names);
    if (got == 0 || (got < 0 && errno != ERANGE)) return nullptr;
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

// Whether `fd` has no access list: there is none, or its file system keeps
// none. Asked of the file itself, since a removal's answer does not tell:
// some file systems that keep lists (NFSv4, CIFS, ntfs-3g) answer ENOTSUP
// or otherwise to it.
static bool withoutList(int fd) {
  return fgetxattr(fd, ACCESS_LIST, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP);
}

bool removeAccessList(FILE* copy) {
  int to = fileno(copy);
  if (fremovexattr(to, ACCESS_LIST) == 0 || errno == ENODATA) return true;
  return withoutList(to);
}

void takeOverUserAttributes(FILE* copy, FILE* source) {
  int from = fileno(source);
  int to = fileno(copy);
  size_t size = 0;
  char* names = readAttributeNames(from, &size);
  // The other namespaces are not the backup's to take: security.* belongs to
  // the security modules (capabilities, labels), trusted.* to root's tools,
  // and system.* is the access list, taken over as a whole or not at all.
  for (size_t at = 0; names != nullptr && at < size; at += strlen(names + at) + 1) {
    const char* name = names + at;
    if (strncmp(name, USER_PREFIX, sizeof USER_PREFIX - 1) == 0) copyAttribute(from, to, name);
  }
  free(names);
}

bool takeOverAccessList(FILE* copy, FILE* source) {
  int from = fileno(source);
  size_t size = 0;
  char* list = readAttribute(from, ACCESS_LIST, &size);
  // The copy may have inherited its folder's default list, which would let
  // in those the folder names: the image's list replaces it, and where the
  // image has none it must go.
  if (list == nullptr) return (errno == ENODATA || errno == ENOTSUP) && removeAccessList(copy);
  bool set = fsetxattr(fileno(copy), ACCESS_LIST, list, size, 0) == 0;
  free(list);
  return set;
}

bool takeOverOwnerAndGroup(FILE* copy, const FileFacts& source) {
  int fd = fileno(copy);
  struct stat made;
  if (fstat(fd, &made) != 0) return false;
  if (made.st_uid == source.owner && made.st_gid == source.group) return true;
  // Handed to another owner, the copy would let that owner write it, which
  // the image may not: until its list and bits are the image's it is open to
  // nobody but root.
  if (made.st_uid != source.owner && fchmod(fd, 0) != 0) return false;
  // Only a privileged process may give a file away, and only to a group the
  // caller belongs to unless it is privileged: both change or neither. What
  // the file system made of it is asked, since some (FUSE, vfat) accept
  // owners they do not keep.
  if (fchown(fd, static_cast<uid_t>(source.owner), static_cast<gid_t>(source.group)) != 0) return false;
  return fstat(fd, &made) == 0 && made.st_uid == source.owner && made.st_gid == source.group;
}

// fchmod applies no umask: the bits are exactly those asked for. Whether the
// file system keeps them is asked afterwards (exFAT, say, gives every file
// its mount's bits, and may answer either way).
static bool hasPermissions(int fd, unsigned permissions) {
  struct stat now;
  return fstat(fd, &now) == 0 && (now.st_mode & 0777) == (permissions & 0777);
}

bool setPermissions(FILE* copy, unsigned permissions) {
  int fd = fileno(copy);
  if (fchmod(fd, static_cast<mode_t>(permissions & 0777)) != 0) {
  }
  return hasPermissions(fd, permissions);
}

bool keepForCreatorAlone(FILE* copy) {
  int fd = fileno(copy);
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  // Given to the image's owner a moment ago, it goes back to whoever runs
  // this, who alone may have it now; the group is left, since it gets nothing.
  if (now.st_uid != geteuid() && (fchmod(fd, 0) != 0 || fchown(fd, geteuid(), static_cast<gid_t>(-1)) != 0))
    return false;
  return setPermissions(copy, 0600) && fstat(fd, &now) == 0 && now.st_uid == geteuid();
}

static struct timespec timespecOf(const FileTime& time) {
  struct timespec converted;
  converted.tv_sec = static_cast<time_t>(time.seconds);
  converted.tv_nsec = static_cast<long>(time.nanoseconds);
  return converted;
}

void takeOverTimes(FILE* copy, const FileFacts& source) {
  struct timespec times[2] = {timespecOf(source.accessTime), timespecOf(source.modificationTime)};
  // exFAT, for one, keeps times in coarser steps, or refuses some dates.
  if (futimens(fileno(copy), times) != 0) {
  }
}
