#include "fs/carried_attributes.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace pixnib {
namespace {

// Another process may add to a list or a value between asking for its size and reading it.
constexpr int kReadAttempts = 4;

// The names of the extended attributes of the open file; empty where the file system keeps none,
// nullopt when they cannot be listed.
std::optional<std::vector<std::string>> ListAttributes(int fd) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>();
      return std::nullopt;
    }
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return std::nullopt;
    }
    names.resize(static_cast<size_t>(got));
    std::vector<std::string> list;
    for (size_t start = 0; start < names.size();) {
      const size_t end = names.find('\0', start);
      const size_t stop = end == std::string::npos ? names.size() : end;
      if (stop > start) list.push_back(names.substr(start, stop - start));
      start = stop + 1;
    }
    return list;
  }
  return std::nullopt;
}

enum class Read { kDone, kUnreadable, kFailed };

// The value of one attribute. kUnreadable: the caller may not read it, or it went meanwhile.
Read ReadAttribute(int fd, const std::string& name, std::string& value) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) {
      return errno == EACCES || errno == EPERM || errno == ENODATA ? Read::kUnreadable
                                                                   : Read::kFailed;
    }
    value.assign(static_cast<size_t>(size), '\0');
    const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return Read::kDone;
    }
    if (errno != ERANGE) return errno == ENODATA ? Read::kUnreadable : Read::kFailed;
  }
  return Read::kFailed;
}

// Copies every attribute of the old file that the caller can read, then removes from the new file
// those that the old one does not have.
bool CopyAttributes(int old_fd, int new_fd) {
  const std::optional<std::vector<std::string>> old_names = ListAttributes(old_fd);
  if (!old_names) return false;
  std::string value;
  for (const std::string& name : *old_names) {
    switch (ReadAttribute(old_fd, name, value)) {
      case Read::kDone:
        break;
      case Read::kUnreadable:
        continue;
      case Read::kFailed:
        return false;
    }
    // The raw ACL value also sets the group bits of the mode to its mask, as on the old file.
    if (fsetxattr(new_fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  const std::optional<std::vector<std::string>> new_names = ListAttributes(new_fd);
  if (!new_names) return false;
  for (const std::string& name : *new_names) {
    const bool old_has_it =
        std::find(old_names->begin(), old_names->end(), name) != old_names->end();
    if (!old_has_it && fremovexattr(new_fd, name.c_str()) != 0) return false;
  }
  return true;
}

// The inode flags that chattr can set on a file: s u c S i a d A m j t D T C x P. The others are
// the file system's own (extents, inline data, encryption...). Immutable and append-only never
// reach here: such a file cannot be opened for writing.
constexpr int kChattrFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL |
                             FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL |
                             FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DIRSYNC_FL | FS_TOPDIR_FL |
                             FS_NOCOW_FL | FS_DAX_FL | FS_PROJINHERIT_FL;

// The chattr flags of the open file: none where the file system keeps no flags, nullopt when they
// cannot be read.
std::optional<int> ChattrFlags(int fd) {
  int flags = 0;  // the ioctl takes an int, whatever its declared type says
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return flags & kChattrFlags;
  if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL) return 0;
  return std::nullopt;
}

// Gives the new file exactly the old file's chattr flags (a folder's flags may pass some to a new
// file), and reads them back: a file system may refuse one or drop it without a word.
bool CopyInodeFlags(int old_fd, int new_fd) {
  const std::optional<int> old_flags = ChattrFlags(old_fd);
  const std::optional<int> new_flags = ChattrFlags(new_fd);
  if (!old_flags || !new_flags) return false;
  if (*old_flags == *new_flags) return true;
  int all_flags = 0;
  if (ioctl(new_fd, FS_IOC_GETFLAGS, &all_flags) != 0) return false;
  int wanted = (all_flags & ~kChattrFlags) | *old_flags;
  if (ioctl(new_fd, FS_IOC_SETFLAGS, &wanted) != 0) return false;
  return ChattrFlags(new_fd) == old_flags;
}

}  // namespace

bool CarryAttributes(int old_fd, const struct stat& old, int new_fd) {
  const mode_t mode = old.st_mode & 07777;
  // The mode after the owner, since a change of owner clears set-id bits; the attributes after the
  // mode, so that an ACL's mask is the last word on the group bits; the inode flags last, since
  // sync (S) would make each change before them wait for the disk. fchmod drops set-group-ID
  // silently for a caller outside the group, and fchown fails for one who may not give the file
  // away: fstat tells what really holds.
  if (fchown(new_fd, old.st_uid, old.st_gid) != 0 || fchmod(new_fd, mode) != 0 ||
      !CopyAttributes(old_fd, new_fd) || !CopyInodeFlags(old_fd, new_fd)) {
    return false;
  }
  struct stat now;
  return fstat(new_fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
         (now.st_mode & 07777) == mode;
}

}  // namespace pixnib
