// File services: the existence test, writing a whole file, deleting matching files, and putting
// an output file in place.
//
// A plain file is a regular file (symlinks followed) whose name does not start with ".";
// directories, devices, FIFOs and sockets never count. "*" and "?" are wildcards only in the last
// component of a name; a name ending in "/" stands for every entry of that directory. A name
// holding a zero byte names no file. Wildcards passing the existence test are kept on purpose:
// see doc/compatibility.md.
//
// Failures are return values (false, an empty name) and never stop the caller; nothing here
// throws except std::bad_alloc from the strings it builds.
#pragma once

#include <string>
#include <string_view>

namespace pixnib {

// Every byte of `content` to `fd`, going on after short writes and EINTR. False when the rest
// cannot be written.
bool WriteAll(int fd, std::string_view content);

// The bare name of the first plain file matching the pattern, or empty when there is none.
std::string FirstMatchingFile(std::string_view pattern);

// Afterwards the file holds exactly `content`. Opens with O_WRONLY|O_CREAT|O_NOFOLLOW and an
// exclusive non-blocking lock; truncates regular files only. Refuses empty names and names with
// "*" or "?". True only when every byte was written.
bool WriteWholeFile(const std::string& name, std::string_view content);
// The same on a file that is already open for writing (which stays open): the exclusive lock, and
// a regular file emptied and written from its start.
bool WriteWholeFile(int fd, std::string_view content);

// Deletes every plain file matching the pattern, in directory order, stopping at the first
// deletion that fails.
void DeleteMatchingFiles(std::string_view pattern);

// Puts `content` under `name` whole or not at all, and returns false when it could not be stored
// (the thumbnail's "Cannot write output file").
// - A new file is written to a hidden temporary sibling that is then renamed into place; it gets
//   0666 less the umask.
// - A regular file is replaced the same way when the sibling can carry everything it had: it has
//   one link, and the sibling can be given its owner and group, its mode, every extended attribute
//   the caller can read, the ACL among them, and its chattr inode flags. Otherwise (another owner
//   the caller cannot give files to, a second link, an attribute or a flag that cannot be set), or
//   when its directory refuses the sibling, it is written in place: under an exclusive lock that
//   other runs writing in place wait for (at most 5.5 s), after the file-size limit is checked and
//   the room reserved (by appending zeros to a file without holes where fallocate cannot keep the
//   length). The file standard output goes to is never written in place. An existing file that the
//   caller cannot open for writing is not replaced.
// - A symlink, or a chain of them, ending in a regular file is replaced the same way beside its
//   final target, so the link stays a link; a dangling link gets its target created. A link loop
//   fails, and so does a chain longer than 40 links.
// - A link on procfs (/proc/self/fd/N, /dev/stdout) is never followed by its text: the kernel
//   opens the file it stands for, which is written in place by the rules for its kind, and nothing
//   is created through it.
// - In a sticky folder that anyone may write to, a link owned by neither the caller nor the
//   folder's owner is not followed, and such a file is not written in place; such a FIFO, device
//   or socket is not written in a sticky folder that anyone or a group may write to: all fail.
// - Devices and FIFOs (directly or through links) are written in place; a FIFO without a reader
//   fails at once. Nothing is ever renamed over a file that is not regular.
// A failed replacement leaves the old file whole (short of an I/O error part-way through a write
// in place) and no sibling behind. Where the run's signal clean-up is installed, the termination
// signals are held from the moment the content is in place (renamed, or its first byte written in
// place to a regular file) to the end of the run (see TerminationSignalsBlocked).
bool PutFileContent(const std::string& name, std::string_view content);

}  // namespace pixnib
