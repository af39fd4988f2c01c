// The backup keeps what Linux keeps of a file by one rule: the same owner
// and group give the same access. Where the copy can have the image's owner
// and group (its creator is root, or owns the image and belongs to its
// group), it gets exactly the image's permission bits and access list, or
// none where the image has none; otherwise it is yours alone: read and write
// for its creator, nothing for anyone else, no list. Either way it takes the
// image's `user.` attributes, and its times once its last byte is written.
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
// backup is then without it, as it would be on a FAT stick. *full: refused
// for want of room, which a later try may find.
static bool copyAttribute(int from, int to, const char* name, bool* full) {
  size_t size = 0;
  char* value = readAttribute(from, name, &size);
  if (value == nullptr) return false;
  bool copied = fsetxattr(to, name, value, size, 0) == 0;
  *full = !copied && errno == ENOSPC;
  free(value);
  return copied;
}

// The image's extended attributes as the copy takes them: their names, read
// once, and for each name whether it is settled, copied or refused for good.
struct Attributes {
  char* names;  // heap, each ending in a zero byte; null when there are none
  size_t size;
  bool* settled;  // heap, one a name
};

static void readAttributes(int from, Attributes* attributes) {
  attributes->size = 0;
  attributes->names = readAttributeNames(from, &attributes->size);
  attributes->settled =
      attributes->names == nullptr ? nullptr : static_cast<bool*>(calloc(attributes->size, sizeof(bool)));
  if (attributes->settled == nullptr) {
    free(attributes->names);
    attributes->names = nullptr;
  }
}

// Copies each user attribute not yet settled. The other namespaces are not
// the backup's to take: security.* belongs to the security modules
// (capabilities, labels), trusted.* to root's tools, and system.* is the
// access list, taken over as a whole or not at all.
static void copyUserAttributes(int from, int to, Attributes* attributes) {
  size_t index = 0;
  for (size_t at = 0; attributes->names != nullptr && at < attributes->size; ++index) {
    const char* name = attributes->names + at;
    at += strlen(name) + 1;
    if (attributes->settled[index] || strncmp(name, USER_PREFIX, sizeof USER_PREFIX - 1) != 0) continue;
    bool full = false;
    attributes->settled[index] = copyAttribute(from, to, name, &full) || !full;
  }
}

static void freeAttributes(Attributes* attributes) {
  free(attributes->names);
  free(attributes->settled);
}

// Whether `fd` has no access list: there is none, or its file system keeps
// none. Asked of the file itself, since a removal's answer does not tell:
// some file systems that keep lists (NFSv4, CIFS, ntfs-3g) answer ENOTSUP
// or otherwise to it.
static bool withoutList(int fd) {
  return fgetxattr(fd, ACCESS_LIST, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP);
}

// Takes away whatever access list `fd` has; false if one may remain.
static bool removeAccessList(int fd) {
  if (fremovexattr(fd, ACCESS_LIST) == 0 || errno == ENODATA) return true;
  return withoutList(fd);
}

// Gives `to` the access list of `from`, whole, or none where it has none;
// false unless that is sure (the list could not be read or set, or the one
// `to` inherited from its folder, unless `inheritedGone`, may remain). It
// grants what the image's does only with the image's owner and group.
static bool takeOverAccessList(int to, int from, bool inheritedGone) {
  size_t size = 0;
  char* list = readAttribute(from, ACCESS_LIST, &size);
  if (list == nullptr) return (errno == ENODATA || errno == ENOTSUP) && (inheritedGone || removeAccessList(to));
  bool set = fsetxattr(to, ACCESS_LIST, list, size, 0) == 0;
  free(list);
  return set;
}

// Makes the copy's owner and group both the image's, where the system allows
// it; true only if they are now.
static bool takeOverOwnerAndGroup(int fd, const struct stat& source) {
  struct stat made;
  if (fstat(fd, &made) != 0) return false;
  if (made.st_uid == source.st_uid && made.st_gid == source.st_gid) return true;
  // Handed to another owner, the copy would let that owner write it, which
  // the image may not: until its list and bits are the image's it is open to
  // nobody but root.
  if (made.st_uid != source.st_uid && fchmod(fd, 0) != 0) return false;
  // Only a privileged process may give a file away, and only to a group the
  // caller belongs to unless it is privileged: both change or neither. What
  // the file system made of it is asked, since some (FUSE, vfat) accept
  // owners they do not keep.
  if (fchown(fd, source.st_uid, source.st_gid) != 0) return false;
  return fstat(fd, &made) == 0 && made.st_uid == source.st_uid && made.st_gid == source.st_gid;
}

// fchmod applies no umask: the bits are exactly those asked for. Whether the
// file system keeps them is asked afterwards (exFAT, say, gives every file
// its mount's bits, and may answer either way).
static bool setPermissions(int fd, mode_t permissions) {
  if (fchmod(fd, permissions & 0777) != 0) {
  }
  struct stat now;
  return fstat(fd, &now) == 0 && (now.st_mode & 0777) == (permissions & 0777);
}

// Makes the copy its creator's alone: owned by whoever runs this, read and
// write for that owner and nothing for anyone else; false if it may not be.
static bool keepForCreatorAlone(int fd) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  // Given to the image's owner a moment ago, it goes back to whoever runs
  // this, who alone may have it now; the group is left, since it gets nothing.
  if (now.st_uid != geteuid() && (fchmod(fd, 0) != 0 || fchown(fd, geteuid(), static_cast<gid_t>(-1)) != 0))
    return false;
  return setPermissions(fd, 0600) && fstat(fd, &now) == 0 && now.st_uid == geteuid();
}

// The order keeps every moment at most as open as the image, and lets the
// attributes fit wherever the image's do: the kernel lets the owner write
// `user.` attributes by the file's bits, not by the descriptor's access, and
// the list and the values share one block on ext4. So the copy is made
// exactly 0600 first (it is created 0600 less the umask, or less what a
// folder's default list takes); the list it inherited, which 0600 leaves
// nothing to grant (its mask is then empty), goes before anything takes room
// beside it; the image's list is set only once the copy has the image's owner
// and group, which it then grants as the image does, and before the values,
// which take what room the image leaves them; the bits come last. A value
// refused for want of room is tried once more when all else is in place.
bool makeLikeImage(FILE* copy, FILE* image) {
  int to = fileno(copy);
  int from = fileno(image);
  // Less than 0600 where this fails, which is no more open.
  if (fchmod(to, 0600) != 0) {
  }
  bool inheritedGone = removeAccessList(to);
  Attributes attributes;
  readAttributes(from, &attributes);
  struct stat source;
  bool same =
      fstat(from, &source) == 0 && takeOverOwnerAndGroup(to, source) && takeOverAccessList(to, from, inheritedGone);
  if (same) copyUserAttributes(from, to, &attributes);
  same = same && setPermissions(to, source.st_mode);
  bool alone = same;
  if (!same) {
    // A list that stays where it could not be removed grants nothing once
    // the bits are 0600: its mask is then empty.
    removeAccessList(to);
    alone = keepForCreatorAlone(to);
    copyUserAttributes(from, to, &attributes);
  }
  copyUserAttributes(from, to, &attributes);
  freeAttributes(&attributes);
  return same || alone;
}

static struct timespec timespecOf(const FileTime& time) {
  struct timespec converted;
  converted.tv_sec = static_cast<time_t>(time.seconds);
  converted.tv_nsec = static_cast<long>(time.nanoseconds);
  return converted;
}

void takeOverTimes(FILE* copy, const FileFacts& facts) {
  struct timespec times[2] = {timespecOf(facts.accessTime), timespecOf(facts.modificationTime)};
  // exFAT, for one, keeps times in coarser steps, or refuses some dates.
  if (futimens(fileno(copy), times) != 0) {
  }
}
