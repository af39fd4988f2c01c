#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "attributes.h"

// Where Linux keeps a file's access list, as an extended attribute. Copied as
// the kernel hands it out, it needs neither libacl nor a reading of its
// entries; where the list must be changed, its entries are read and written
// in the kernel's own layout (little-endian: a version, then one record an
// entry, sorted by tag and id).
static const char ACCESS_LIST[] = "system.posix_acl_access";
static const char USER_PREFIX[] = "user.";
// How often a list or value that grew between asking for its size and reading
// it is asked for again; it only grows while someone else keeps changing it.
static const int GROWN_RETRIES = 3;

static const uint32_t LIST_VERSION = 2;
static const size_t LIST_HEADER_SIZE = 4;
static const size_t LIST_ENTRY_SIZE = 8;
enum ListTag : uint16_t {
  OWNER_ENTRY = 0x01,
  USER_ENTRY = 0x02,
  OWNING_GROUP_ENTRY = 0x04,
  GROUP_ENTRY = 0x08,
  MASK_ENTRY = 0x10,
  OTHER_ENTRY = 0x20,
};
static const uint32_t NO_ID = 0xffffffffu;

struct ListEntry {
  uint16_t tag;
  uint16_t rights;
  uint32_t id;
};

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

static uint32_t readLittleEndian(const unsigned char* at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

static void writeLittleEndian(unsigned char* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The entries of a list as the kernel hands it out, in a heap array; null if
// it is not one.
static ListEntry* parseList(const unsigned char* value, size_t size, size_t* count) {
  if (size < LIST_HEADER_SIZE || (size - LIST_HEADER_SIZE) % LIST_ENTRY_SIZE != 0 ||
      readLittleEndian(value, 4) != LIST_VERSION)
    return nullptr;
  *count = (size - LIST_HEADER_SIZE) / LIST_ENTRY_SIZE;
  ListEntry* entries = static_cast<ListEntry*>(malloc((*count + 1) * sizeof(ListEntry)));
  if (entries == nullptr) return nullptr;
  for (size_t i = 0; i < *count; ++i) {
    const unsigned char* at = value + LIST_HEADER_SIZE + i * LIST_ENTRY_SIZE;
    entries[i].tag = static_cast<uint16_t>(readLittleEndian(at, 2));
    entries[i].rights = static_cast<uint16_t>(readLittleEndian(at + 2, 2) & 7);
    entries[i].id = readLittleEndian(at + 4, 4);
  }
  return entries;
}

// The three entries a file without a list has, from its permission bits.
static ListEntry* listOfBits(unsigned permissions, size_t* count) {
  ListEntry* entries = static_cast<ListEntry*>(malloc(3 * sizeof(ListEntry)));
  if (entries == nullptr) return nullptr;
  entries[0] = {OWNER_ENTRY, static_cast<uint16_t>(permissions >> 6 & 7), NO_ID};
  entries[1] = {OWNING_GROUP_ENTRY, static_cast<uint16_t>(permissions >> 3 & 7), NO_ID};
  entries[2] = {OTHER_ENTRY, static_cast<uint16_t>(permissions & 7), NO_ID};
  *count = 3;
  return entries;
}

static uint16_t rightsOf(const ListEntry* entries, size_t count, uint16_t tag, uint16_t otherwise) {
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].tag == tag) return entries[i].rights;
  }
  return otherwise;
}

static int compareEntries(const void* left, const void* right) {
  const ListEntry* one = static_cast<const ListEntry*>(left);
  const ListEntry* other = static_cast<const ListEntry*>(right);
  if (one->tag != other->tag) return one->tag < other->tag ? -1 : 1;
  if (one->id != other->id) return one->id < other->id ? -1 : 1;
  return 0;
}

// Adds `rights` for the named entry (tag, id), joining an entry already there:
// who matches two group entries is granted what either grants.
static void grant(ListEntry* entries, size_t* count, uint16_t tag, uint32_t id, uint16_t rights) {
  for (size_t i = 0; i < *count; ++i) {
    if (entries[i].tag == tag && entries[i].id == id) {
      entries[i].rights = static_cast<uint16_t>(entries[i].rights | rights);
      return;
    }
  }
  entries[(*count)++] = {tag, rights, id};
}

// The list for a copy whose group is not the image's: the image's entries
// (`given`) each narrowed by the image's mask, so that they grant on their own
// what they grant through it; the image's owning group and owner as named
// entries; the copy's own group nothing. The mask then lets through every
// named entry, the owner's included. *permissions: the bits that go with it.
static unsigned char* listForAnotherGroup(const ListEntry* given, size_t count, const FileFacts& image,
                                          uint32_t copyOwner, size_t* size, unsigned* permissions) {
  uint16_t owner = rightsOf(given, count, OWNER_ENTRY, 0);
  uint16_t owningGroup = rightsOf(given, count, OWNING_GROUP_ENTRY, 0);
  uint16_t mask = rightsOf(given, count, MASK_ENTRY, owningGroup);
  uint16_t other = rightsOf(given, count, OTHER_ENTRY, 0);
  // At most every entry given, the two carried over and the copy's three.
  ListEntry* entries = static_cast<ListEntry*>(malloc((count + 5) * sizeof(ListEntry)));
  if (entries == nullptr) return nullptr;
  size_t made = 0;
  entries[made++] = {OWNER_ENTRY, owner, NO_ID};
  entries[made++] = {OWNING_GROUP_ENTRY, 0, NO_ID};
  entries[made++] = {OTHER_ENTRY, other, NO_ID};
  for (size_t i = 0; i < count; ++i) {
    // The image's owner never reached a named entry of its own on the image.
    if (given[i].tag == USER_ENTRY && given[i].id != image.owner)
      grant(entries, &made, USER_ENTRY, given[i].id, static_cast<uint16_t>(given[i].rights & mask));
    if (given[i].tag == GROUP_ENTRY)
      grant(entries, &made, GROUP_ENTRY, given[i].id, static_cast<uint16_t>(given[i].rights & mask));
  }
  grant(entries, &made, GROUP_ENTRY, image.group, static_cast<uint16_t>(owningGroup & mask));
  uint16_t copyMask = mask;
  // The owner keeps what the image gives him; the mask widened for him
  // widens nothing else, every other entry being narrowed by the image's.
  if (copyOwner != image.owner) {
    grant(entries, &made, USER_ENTRY, image.owner, owner);
    copyMask = static_cast<uint16_t>(copyMask | owner);
  }
  entries[made++] = {MASK_ENTRY, copyMask, NO_ID};
  qsort(entries, made, sizeof(ListEntry), compareEntries);

  *size = LIST_HEADER_SIZE + made * LIST_ENTRY_SIZE;
  unsigned char* value = static_cast<unsigned char*>(malloc(*size));
  if (value != nullptr) {
    writeLittleEndian(value, LIST_VERSION, 4);
    for (size_t i = 0; i < made; ++i) {
      unsigned char* at = value + LIST_HEADER_SIZE + i * LIST_ENTRY_SIZE;
      writeLittleEndian(at, entries[i].tag, 2);
      writeLittleEndian(at + 2, entries[i].rights, 2);
      writeLittleEndian(at + 4, entries[i].id, 4);
    }
    *permissions = static_cast<unsigned>(owner) << 6 | static_cast<unsigned>(copyMask) << 3 | other;
  }
  free(entries);
  return value;
}

// Gives `to` the list that names the image's group; the image's own list
// when it has one (`value`, else null), else one made from its bits.
static bool setListForAnotherGroup(int to, const char* value, size_t valueSize, const FileFacts& image,
                                   unsigned* permissions) {
  struct stat made;
  if (fstat(to, &made) != 0) return false;
  size_t count = 0;
  ListEntry* given = value != nullptr ? parseList(reinterpret_cast<const unsigned char*>(value), valueSize, &count)
                                      : listOfBits(image.permissions, &count);
  if (given == nullptr) return false;
  size_t size = 0;
  unsigned char* list =
      listForAnotherGroup(given, count, image, static_cast<uint32_t>(made.st_uid), &size, permissions);
  free(given);
  if (list == nullptr) return false;
  bool set = fsetxattr(to, ACCESS_LIST, list, size, 0) == 0;
  free(list);
  return set;
}

// Takes away whatever list the copy has; false if one may remain.
static bool removeList(int to) {
  if (fremovexattr(to, ACCESS_LIST) == 0) return true;
  // ENODATA: there was none; ENOTSUP: the file system keeps none. Some
  // (NFSv4, CIFS, ntfs-3g) answer otherwise, so ask whether one is left.
  if (errno == ENODATA || errno == ENOTSUP) return true;
  return fgetxattr(to, ACCESS_LIST, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP);
}

AccessListOutcome takeOverAttributes(FILE* copy, FILE* source, const FileFacts& image, bool groupTakenOver,
                                     unsigned* permissions) {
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
  // it to those the folder names once its permission bits are widened: a
  // list set here replaces it, and without one it must go. Setting a list
  // sets the permission bits from it, which the caller then sets again, to
  // the list's own, less the umask.
  *permissions = image.permissions;
  char* list = nullptr;
  size_t listSize = 0;
  if (sourceHasAccessList) {
    list = readAttribute(from, ACCESS_LIST, &listSize);
    // Listed a moment ago; gone since, it is as good as never there.
    if (list == nullptr && errno != ENODATA) {
      removeList(to);
      return AccessListNotTakenOver;
    }
  }
  AccessListOutcome outcome = AccessListAsImage;
  if (groupTakenOver) {
    if (list != nullptr && fsetxattr(to, ACCESS_LIST, list, listSize, 0) != 0) outcome = AccessListNotTakenOver;
  } else if (!setListForAnotherGroup(to, list, listSize, image, permissions)) {
    *permissions = image.permissions;
    outcome = list != nullptr ? AccessListNotTakenOver : AccessListUnavailable;
  }
  bool listed = outcome == AccessListAsImage && (list != nullptr || !groupTakenOver);
  free(list);
  // A list that failed to be set leaves the copy's inherited one behind: it
  // goes too, so that no later chmod of the backup lets the folder's in.
  if (!listed && !removeList(to)) outcome = AccessListNotTakenOver;
  return outcome;
}

bool takeOverOwnerAndGroup(FILE* copy, const FileFacts& source) {
  int fd = fileno(copy);
  struct stat made;
  if (fstat(fd, &made) != 0) return false;
  if (made.st_uid == source.owner && made.st_gid == source.group) return true;
  // Only a privileged process may give a file away; anyone else may still
  // hand it to a group of their own, which fails unless they are a member.
  if (fchown(fd, static_cast<uid_t>(source.owner), static_cast<gid_t>(source.group)) == 0) return true;
  return made.st_gid == source.group || fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(source.group)) == 0;
}

void setPermissions(FILE* copy, unsigned permissions) {
  // fchmod does not apply the umask, and the umask can be read only by
  // setting it. This process has a single thread and creates nothing in
  // between, so the most restrictive mask, held for one call, harms nothing.
  mode_t mask = umask(0777);
  umask(mask);
  if (fchmod(fileno(copy), static_cast<mode_t>(permissions & 0777) & ~mask) != 0) {
  }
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
