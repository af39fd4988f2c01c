// A FUSE file system that shows the folder it is given and refuses, with
// EPERM, any single write of more than 64 KiB, as fusefat (FAT through FUSE)
// refuses one large write while it takes smaller ones.
//
//   hullpeel_piecemeal_fs FOLDER MOUNTPOINT [FUSE options]
//
// It runs as a daemon once the mount is made; `umount MOUNTPOINT` ends it.
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const size_t LARGEST_WRITE = 64 * 1024;
std::string shown;

std::string below(const char* path) { return shown + path; }

int answer(int result) { return result < 0 ? -errno : result; }

int onGetattr(const char* path, struct stat* info, struct fuse_file_info* file) {
  if (file != nullptr) return answer(fstat(static_cast<int>(file->fh), info));
  return answer(lstat(below(path).c_str(), info));
}

int onReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  DIR* folder = opendir(below(path).c_str());
  if (folder == nullptr) return -errno;
  for (struct dirent* entry; (entry = ::readdir(folder)) != nullptr;)
    fill(buffer, entry->d_name, nullptr, 0, FUSE_FILL_DIR_PLUS);
  closedir(folder);
  return 0;
}

int onOpen(const char* path, struct fuse_file_info* file) {
  int fd = ::open(below(path).c_str(), file->flags);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int onCreate(const char* path, mode_t mode, struct fuse_file_info* file) {
  int fd = ::open(below(path).c_str(), file->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int onRead(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
  return answer(static_cast<int>(pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int onWrite(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
  if (size > LARGEST_WRITE) return -EPERM;
  return answer(static_cast<int>(pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}

int onRelease(const char*, struct fuse_file_info* file) { return answer(close(static_cast<int>(file->fh))); }

int onFsync(const char*, int, struct fuse_file_info* file) { return answer(::fsync(static_cast<int>(file->fh))); }

int onTruncate(const char* path, off_t length, struct fuse_file_info* file) {
  if (file != nullptr) return answer(ftruncate(static_cast<int>(file->fh), length));
  return answer(::truncate(below(path).c_str(), length));
}

int onUnlink(const char* path) { return answer(::unlink(below(path).c_str())); }

int onRename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  return answer(::rename(below(from).c_str(), below(to).c_str()));
}

int onChmod(const char* path, mode_t mode, struct fuse_file_info*) {
  return answer(::chmod(below(path).c_str(), mode));
}

int onChown(const char* path, uid_t owner, gid_t group, struct fuse_file_info*) {
  return answer(lchown(below(path).c_str(), owner, group));
}

int onUtimens(const char* path, const struct timespec times[2], struct fuse_file_info*) {
  return answer(utimensat(AT_FDCWD, below(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s FOLDER MOUNTPOINT [FUSE options]\n", argv[0]);
    return 2;
  }
  char* folder = realpath(argv[1], nullptr);
  if (folder == nullptr) {
    perror(argv[1]);
    return 2;
  }
  shown = folder;
  free(folder);
  struct fuse_operations operations = {};
  operations.getattr = onGetattr;
  operations.readdir = onReaddir;
  operations.open = onOpen;
  operations.create = onCreate;
  operations.read = onRead;
  operations.write = onWrite;
  operations.release = onRelease;
  operations.fsync = onFsync;
  operations.truncate = onTruncate;
  operations.unlink = onUnlink;
  operations.rename = onRename;
  operations.chmod = onChmod;
  operations.chown = onChown;
  operations.utimens = onUtimens;
  // The folder's own name is no FUSE argument.
  argv[1] = argv[0];
  return fuse_main(argc - 1, argv + 1, &operations, nullptr);
}
