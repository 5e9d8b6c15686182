#include "fs/file_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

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

// Every byte, or false: a write that cannot be completed is a failure.
bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    content.remove_prefix(static_cast<size_t>(written));
  }
  return true;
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

// Empties a regular file first (devices and FIFOs cannot be cut), then writes the content and
// closes.
bool FillOpenFile(UniqueFd fd, std::string_view content) {
  struct stat st;
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && ftruncate(fd.Get(), 0) != 0) return false;
  return WriteAll(fd.Get(), content) && fd.Close();
}

uint64_t MixBits(uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

uint64_t RandomBits() {
  uint64_t bits = 0;
  const ssize_t got = getrandom(&bits, sizeof bits, GRND_NONBLOCK);
  if (got == static_cast<ssize_t>(sizeof bits)) return bits;
  // The entropy pool may not be ready early in boot; the clock still spreads the names, and the
  // exclusive creation makes a collision harmless.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return MixBits(static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                 static_cast<uint64_t>(now.tv_nsec) + (static_cast<uint64_t>(getpid()) << 40));
}

std::string RandomTag() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr uint64_t kAlphabetSize = sizeof kAlphabet - 1;
  uint64_t bits = RandomBits();
  std::string tag(6, ' ');
  for (char& c : tag) {
    c = kAlphabet[bits % kAlphabetSize];
    bits /= kAlphabetSize;
  }
  return tag;
}

struct NewFile {
  UniqueFd fd;
  std::string name;
};

// Creates "<dir_part><prefix>XXXXXX<suffix>" that did not exist before. The kernel applies the
// umask (or the directory's default ACL) to `mode`, as for any new file.
NewFile CreateExclusive(std::string_view dir_part, std::string_view prefix, std::string_view suffix,
                        mode_t mode) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name =
        std::string(dir_part) + std::string(prefix) + RandomTag() + std::string(suffix);
    if (!IsUsableName(name)) break;
    UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.Valid()) return {std::move(fd), std::move(name)};
    if (errno != EEXIST) break;
  }
  return {};
}

// Writes the sibling whole and renames it over `name`; on any failure the sibling goes again. A
// replaced file's mode is copied only after the content is written, since writing may clear set-id
// bits; until then the sibling stays 0600, never more open than the file it replaces.
bool ReplaceThroughSibling(const std::string& name, NewFile sibling, const struct stat* replaced,
                           std::string_view content) {
  const bool stored =
      WriteAll(sibling.fd.Get(), content) &&
      (replaced == nullptr || fchmod(sibling.fd.Get(), replaced->st_mode & 07777) == 0) &&
      sibling.fd.Close() && rename(sibling.name.c_str(), name.c_str()) == 0;
  if (!stored) unlink(sibling.name.c_str());
  return stored;
}

}  // namespace

std::string FirstMatchingFile(std::string_view pattern) {
  Matches matches = FindPlainFiles(pattern, 1);
  return matches.names.empty() ? std::string() : std::move(matches.names.front());
}

bool WriteWholeFile(const std::string& name, std::string_view content) {
  if (!IsUsableName(name) || HasWildcard(name)) return false;
  UniqueFd fd = OpenWithoutWaiting(name, O_WRONLY | O_CREAT | O_NOFOLLOW);
  // The exclusive lock keeps other cooperating writers out until the file is complete; one that
  // already holds the file makes this write fail before anything is changed.
  if (!fd.Valid() || flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  return FillOpenFile(std::move(fd), content);
}

void DeleteMatchingFiles(std::string_view pattern) {
  // All names are read before the first deletion: removing entries while the directory is being
  // read may make the walk skip or repeat entries on some file systems.
  const Matches matches = FindPlainFiles(pattern, SIZE_MAX);
  for (const std::string& name : matches.names) {
    if (unlink((matches.dir + name).c_str()) != 0) return;
  }
}

std::string CreateUniqueFile(const std::string& dir, std::string_view prefix,
                             std::string_view suffix) {
  std::string dir_part = dir;
  if (!dir_part.empty() && dir_part.back() != '/') dir_part += '/';
  return CreateExclusive(dir_part, prefix, suffix, 0600).name;
}

bool PutFileContent(const std::string& name, std::string_view content) {
  if (!IsUsableName(name)) return false;
  struct stat old;
  const bool exists = lstat(name.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return false;
  // Never rename over a symlink, a device or a FIFO: what the name leads to gets the content.
  if (exists && !S_ISREG(old.st_mode)) {
    return FillOpenFile(OpenWithoutWaiting(name, O_WRONLY | O_CREAT), content);
  }

  const DirAndEntry split = SplitName(name);
  if (split.entry.empty()) return false;
  // Hidden, so that the existence test never takes a half-written sibling for a file.
  NewFile sibling = CreateExclusive(split.dir, ".pixnib-", ".part", exists ? 0600 : 0666);
  if (sibling.fd.Valid()) {
    return ReplaceThroughSibling(name, std::move(sibling), exists ? &old : nullptr, content);
  }
  // The directory refuses new entries, but the file itself may still be writable.
  return exists && FillOpenFile(OpenWithoutWaiting(name, O_WRONLY | O_NOFOLLOW), content);
}

}  // namespace pixnib
