#include "fs/file_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fs/carried_attributes.h"
#include "fs/temp_file_guard.h"
#include "fs/unique_fd.h"

namespace pixnib {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A zero byte would cut the name short at the system call, which would then act on another file.
bool IsUsableName(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos;
}

bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

// Hidden, so that the existence test never takes a half-written sibling for a file.
constexpr std::string_view kSiblingPrefix = ".pixnib-";
constexpr std::string_view kSiblingSuffix = ".part";

bool IsHidden(std::string_view entry_name) { return !entry_name.empty() && entry_name[0] == '.'; }

// A name split after its last "/": the directory part keeps the "/" and is empty for the current
// directory.
struct DirAndEntry {
  std::string dir;
  std::string entry;
};

DirAndEntry SplitName(std::string_view name) {
  const size_t cut = name.rfind('/') + 1;  // 0 when there is no "/"
  return {std::string(name.substr(0, cut)), std::string(name.substr(cut))};
}

// Only "*" and "?" are wildcards: every other character, "[" and "\" included, stands for itself.
std::string ToFnmatchPattern(std::string_view entry_pattern) {
  std::string escaped;
  for (const char c : entry_pattern) {
    if (c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// stat, never open: opening a FIFO could wait forever for a writer.
bool IsRegularFileAt(int dir_fd, const char* name) {
  struct stat st;
  return fstatat(dir_fd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

struct Matches {
  std::string dir;  // directory part of the pattern, to prefix to each name
  std::vector<std::string> names;
};

// The plain files that the pattern names, in directory order, at most `max_count` of them. A
// pattern ending in "/" stands for every entry of that directory.
Matches FindPlainFiles(std::string_view pattern, size_t max_count) {
  if (!IsUsableName(pattern)) return {};
  std::string widened(pattern);
  if (widened.back() == '/') widened += '*';
  DirAndEntry split = SplitName(widened);
  Matches matches{std::move(split.dir), {}};

  if (!HasWildcard(split.entry)) {
    if (!IsHidden(split.entry) && IsRegularFileAt(AT_FDCWD, widened.c_str())) {
      matches.names.push_back(std::move(split.entry));
    }
    return matches;
  }

  DirHandle dir(opendir(matches.dir.empty() ? "." : matches.dir.c_str()));
  if (!dir) return matches;
  const std::string fnmatch_pattern = ToFnmatchPattern(split.entry);
  while (matches.names.size() < max_count) {
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    if (!IsHidden(entry->d_name) && fnmatch(fnmatch_pattern.c_str(), entry->d_name, 0) == 0 &&
        IsRegularFileAt(dirfd(dir.get()), entry->d_name)) {
      matches.names.emplace_back(entry->d_name);
    }
  }
  return matches;
}

// Opening a FIFO for writing waits for a reader; with O_NONBLOCK it fails at once (ENXIO) when
// there is none. Once open, writes wait as usual, so a reader that is slower than the writer is no
// error.
UniqueFd OpenWithoutWaiting(const std::string& name, int flags) {
  UniqueFd fd(open(name.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.Valid()) return fd;
  const int status = fcntl(fd.Get(), F_GETFL);
  if (status < 0 || fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) < 0) return UniqueFd();
  return fd;
}

// Every byte from offset 0 on, or false.
bool WriteAllFromStart(int fd, std::string_view content) {
  return lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, content);
}

// Writes the content; a regular file is emptied first and written from its start (devices and
// FIFOs can be neither cut nor sought).
bool FillOpenFile(int fd, std::string_view content) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return WriteAll(fd, content);
  return ftruncate(fd, 0) == 0 && WriteAllFromStart(fd, content);
}

// Which shared sticky folders a kind of file is guarded in. Links and regular files: those anyone
// may write to, as the kernel guards links there. FIFOs, devices and sockets: also those a group
// may write to, as the kernel's strictest setting for FIFOs does, since a planted FIFO hands the
// thumbnail to whoever reads it.
enum class Guarded { kWorldWritable, kWorldOrGroupWritable };

// True when `path`, whose owner is `owner`, lies in a sticky folder that others may write to (as
// /tmp) and belongs to neither the caller nor that folder's owner: another user may have planted it
// there. This is the kernel's rule for following links in such folders, which never applies to
// the links pixnib follows itself, nor to a file opened without creating it, so it is applied here
// whatever the system's setting. The kernel checks the file-system user, which is the effective
// user unless setfsuid changed it, and pixnib never does.
bool MayBePlanted(const std::string& path, uid_t owner, Guarded guarded = Guarded::kWorldWritable) {
  const std::string dir = SplitName(path).dir;
  struct stat folder;
  if (stat(dir.empty() ? "." : dir.c_str(), &folder) != 0) return true;  // cannot tell
  const mode_t others_write =
      guarded == Guarded::kWorldWritable ? S_IWOTH : static_cast<mode_t>(S_IWOTH | S_IWGRP);
  return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & others_write) != 0 &&
         owner != geteuid() && owner != folder.st_uid;
}

// A symlink on procfs (/proc/self/fd/N, and /dev/stdout or /dev/fd/N through it) stands for an
// open file, which may have no name at all: deleted, made with O_TMPFILE, a pipe or a memfd. Its
// text ("/tmp/a.jpg (deleted)", "pipe:[123]") is no path, so it is never followed as one. Where the
// answer cannot be had, the link counts as one.
bool IsProcLink(const std::string& path) {
  const UniqueFd link(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct statfs where;
  return !link.Valid() || fstatfs(link.Get(), &where) != 0 || where.f_type == PROC_SUPER_MAGIC;
}

// Linux follows at most this many symlinks in one name; a longer chain is a loop (ELOOP).
constexpr int kMaxLinkHops = 40;

// What a name finally leads to, its symlinks followed one by one, so that a dangling link's target
// is known as well as a regular file's real place.
struct LinkEnd {
  std::string path;  // the name itself when it is no symlink
  bool exists = false;
  bool proc_link = false;  // `path` is a link on procfs, to be opened by the kernel (IsProcLink)
  struct stat st {};
};

// Nullopt for a loop, a name the system refuses, or a link that may have been planted (see
// MayBePlanted), dangling or not.
std::optional<LinkEnd> FollowLinks(const std::string& name) {
  std::string path = name;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    LinkEnd end{path};
    if (lstat(path.c_str(), &end.st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      return end;
    }
    end.exists = true;
    if (!S_ISLNK(end.st.st_mode)) return end;
    if (IsProcLink(path)) {
      end.proc_link = true;
      return end;
    }
    if (MayBePlanted(path, end.st.st_uid)) return std::nullopt;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(length));
    // A relative target counts from the directory that holds the link.
    path = target[0] == '/' ? std::move(target) : SplitName(path).dir + target;
  }
  return std::nullopt;
}

// Renames the written sibling over `target`; on failure the sibling goes again and `target` is as
// it was. A termination signal that came before the rename ends the run with nothing renamed; from
// the rename on, the signals are held to the end of the run.
bool RenameIntoPlace(const std::string& target, GuardedTempFile sibling) {
  if (!sibling.CloseFd()) return false;
  TerminationSignalsBlocked blocked;
  if (blocked.EndingSignalWaiting() || !sibling.RenameTo(target)) return false;
  blocked.HoldToTheEndOfTheRun();
  return true;
}

// An in-place writer waits for another one on the same file for at most as long as a download
// waits for the network (5.5 s): the network's are the only unbounded waits pixnib has.
constexpr std::chrono::milliseconds kLockPatience{5500};
constexpr std::chrono::milliseconds kLockRetryPause{20};

// An exclusive lock on the whole file, owned by the open file description, so that it holds
// until the descriptor is closed and keeps out every other run writing in place. False when
// another holder keeps it beyond kLockPatience, or when the file system takes no locks.
bool LockWholeFile(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  for (;;) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // from 0 to the end, however long the file grows
    if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<std::chrono::steady_clock::duration>(left, kLockRetryPause));
    const timespec pause_spec{0, static_cast<long>(pause.count())};
    nanosleep(&pause_spec, nullptr);
  }
}

// A reservation past the file-size limit succeeds, and the write then stops part-way: a length
// over the limit is refused before the first byte.
bool FitsFileSizeLimit(off_t length) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(length) <= limit.rlim_cur;
}

// Takes back room reserved past the old end, `old_length`. Should that fail, the file keeps zeros
// past its old content, which stays whole.
void CutBack(int fd, off_t old_length) {
  [[maybe_unused]] const int ignored = ftruncate(fd, old_length);
}

// Makes sure that the file system has room for `length` bytes of the file open at `fd`, which is
// `old_length` long, before its first byte is overwritten. Where fallocate cannot reserve without
// changing the length (ext2, ramfs), the file must have no holes, since filling one takes a block,
// and the room past its end is taken by appending zeros: a failure there cuts it back to
// `old_length`. glibc's posix_fallocate is no use for this, since where the file system cannot
// reserve it writes over the file itself.
bool ReserveRoom(int fd, off_t old_length, off_t length) {
  if (length == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return true;
  if (errno != EOPNOTSUPP) return false;
  if (old_length > 0 && lseek(fd, 0, SEEK_HOLE) != old_length) return false;
  if (length <= old_length) return true;
  static constexpr char kZeros[4096] = {};
  for (off_t at = old_length; at < length;) {
    const size_t count = static_cast<size_t>(std::min<off_t>(length - at, sizeof kZeros));
    const ssize_t written = pwrite(fd, kZeros, count, at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      CutBack(fd, old_length);
      return false;
    }
    at += written;
  }
  return true;
}

// The file standard output goes to: written in place, it would get the outcome line over the
// thumbnail's first bytes.
bool IsStandardOutput(const struct stat& st) {
  struct stat out;
  return fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// Overwrites the regular file open at `fd`, described by `st`, where it lies. The new length is
// reserved first (ReserveRoom), so that a full disk fails here with the old content whole. From
// the first byte written on, the termination signals are held to the end of the run; one that came
// before it ends the run with the old content whole. An I/O error or SIGKILL part-way through the
// write can still leave old and new mixed: without a sibling, nothing can prevent that.
bool OverwriteInPlace(UniqueFd fd, const struct stat& st, std::string_view content) {
  const off_t length = static_cast<off_t>(content.size());
  if (IsStandardOutput(st) || !LockWholeFile(fd.Get()) || !FitsFileSizeLimit(length)) return false;
  TerminationSignalsBlocked blocked;
  // Another run may have written the file while this one waited for the lock.
  struct stat locked;
  if (fstat(fd.Get(), &locked) != 0 || !ReserveRoom(fd.Get(), locked.st_size, length)) {
    return false;
  }
  if (blocked.EndingSignalWaiting()) {
    CutBack(fd.Get(), locked.st_size);  // the zeros a reservation may have appended
    return false;
  }
  blocked.HoldToTheEndOfTheRun();
  return WriteAllFromStart(fd.Get(), content) && ftruncate(fd.Get(), length) == 0 && fd.Close();
}

// Writes through a link on procfs (IsProcLink): the kernel opens the file it stands for, without
// ever creating one, and the file is written in place by the rules for its kind.
bool WriteThroughProcLink(const std::string& link, std::string_view content) {
  UniqueFd fd = OpenWithoutWaiting(link, O_WRONLY);
  struct stat st;
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (S_ISREG(st.st_mode)) return OverwriteInPlace(std::move(fd), st, content);
  return FillOpenFile(fd.Get(), content) && fd.Close();
}

// Replaces the regular file `path` with `content`. Renamed into place when the new file can carry
// everything the old one had (see CarryAttributes) and the old one has no other name; otherwise,
// or when its directory takes no sibling, written in place.
bool ReplaceRegularFile(const std::string& path, std::string_view content) {
  // Only a file that the caller may write to is replaced, as cp and a shell redirection do. The
  // open is the test: access() would let root pass for every file.
  UniqueFd fd = OpenWithoutWaiting(path, O_WRONLY | O_NOFOLLOW);
  struct stat old;
  if (!fd.Valid() || fstat(fd.Get(), &old) != 0 || !S_ISREG(old.st_mode)) return false;
  if (old.st_nlink == 1) {
    GuardedTempFile sibling =
        GuardedTempFile::Create(SplitName(path).dir, kSiblingPrefix, kSiblingSuffix, 0600);
    if (sibling.Exists()) {
      // A write that fails here (a full disk, the file-size limit) would fail in place too. Until
      // it has the old file's attributes, the sibling stays 0600, never more open than the file
      // it replaces.
      if (!WriteAll(sibling.fd(), content)) return false;
      if (CarryAttributes(fd.Get(), old, sibling.fd())) {
        return RenameIntoPlace(path, std::move(sibling));
      }
    }
  }
  // A hard link planted in a shared sticky folder would redirect the write to its target.
  if (MayBePlanted(path, old.st_uid)) return false;
  return OverwriteInPlace(std::move(fd), old, content);
}

}  // namespace

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    content.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::string FirstMatchingFile(std::string_view pattern) {
  Matches matches = FindPlainFiles(pattern, 1);
  return matches.names.empty() ? std::string() : std::move(matches.names.front());
}

bool WriteWholeFile(const std::string& name, std::string_view content) {
  if (!IsUsableName(name) || HasWildcard(name)) return false;
  UniqueFd fd = OpenWithoutWaiting(name, O_WRONLY | O_CREAT | O_NOFOLLOW);
  return fd.Valid() && WriteWholeFile(fd.Get(), content) && fd.Close();
}

bool WriteWholeFile(int fd, std::string_view content) {
  // The exclusive lock keeps other cooperating writers out until the file is complete; one that
  // already holds the file makes this write fail before anything is changed.
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  return FillOpenFile(fd, content);
}

void DeleteMatchingFiles(std::string_view pattern) {
  // All names are read before the first deletion: removing entries while the directory is being
  // read may make the walk skip or repeat entries on some file systems.
  const Matches matches = FindPlainFiles(pattern, SIZE_MAX);
  for (const std::string& name : matches.names) {
    if (unlink((matches.dir + name).c_str()) != 0) return;
  }
}

bool PutFileContent(const std::string& name, std::string_view content) {
  if (!IsUsableName(name)) return false;
  const std::optional<LinkEnd> end = FollowLinks(name);
  if (!end) return false;  // a link loop, or a name the system refuses
  if (!end->exists) {
    // A new file, or the target of a dangling link, created the same way.
    if (SplitName(end->path).entry.empty()) return false;
    GuardedTempFile sibling =
        GuardedTempFile::Create(SplitName(end->path).dir, kSiblingPrefix, kSiblingSuffix, 0666);
    return sibling.Exists() && WriteAll(sibling.fd(), content) &&
           RenameIntoPlace(end->path, std::move(sibling));
  }
  if (end->proc_link) return WriteThroughProcLink(end->path, content);
  if (S_ISREG(end->st.st_mode)) return ReplaceRegularFile(end->path, content);
  if (S_ISDIR(end->st.st_mode)) return false;
  // Never rename over a device or a FIFO: it gets the content itself, unless it may have been
  // planted. The open must find the very file that was judged.
  if (MayBePlanted(end->path, end->st.st_uid, Guarded::kWorldOrGroupWritable)) return false;
  UniqueFd fd = OpenWithoutWaiting(end->path, O_WRONLY | O_NOFOLLOW);
  struct stat opened;
  if (!fd.Valid() || fstat(fd.Get(), &opened) != 0 || opened.st_dev != end->st.st_dev ||
      opened.st_ino != end->st.st_ino) {
    return false;
  }
  return FillOpenFile(fd.Get(), content) && fd.Close();
}

}  // namespace pixnib
