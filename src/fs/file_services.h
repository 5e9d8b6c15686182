// File services: the existence test, writing a whole file, deleting matching files, and the two
// ways pixnib creates files of its own (a unique temporary file, an output file put in place).
//
// A plain file is a regular file (symlinks followed) whose name does not start with ".";
// directories, devices, FIFOs and sockets never count. "*" and "?" are wildcards only in the last
// component of a name; a name ending in "/" stands for every entry of that directory. A name
// holding a zero byte names no file.
#pragma once

#include <string>
#include <string_view>

namespace pixnib {

// The bare name of the first plain file matching the pattern, or empty when there is none.
std::string FirstMatchingFile(std::string_view pattern);

// Afterwards the file holds exactly `content`. Opens with O_WRONLY|O_CREAT|O_NOFOLLOW and an
// exclusive non-blocking lock; truncates regular files only. Refuses empty names and names with
// "*" or "?". True only when every byte was written.
bool WriteWholeFile(const std::string& name, std::string_view content);

// Deletes every plain file matching the pattern, in directory order, stopping at the first
// deletion that fails.
void DeleteMatchingFiles(std::string_view pattern);

// Creates a new empty file "<dir>/<prefix>XXXXXX<suffix>" exclusively with mode 0600 and returns
// its name, or empty when it cannot be created. An empty `dir` is the current directory.
std::string CreateUniqueFile(const std::string& dir, std::string_view prefix,
                             std::string_view suffix);

// Puts `content` under `name` whole or not at all: written to a temporary sibling and renamed into
// place (new files get 0666 less the umask, a replaced regular file keeps its mode). A name that
// exists and is not a regular file (symlink, device, FIFO) is written in place, through the link
// (a dangling link gets its target created; a FIFO without a reader fails at once); so is an
// existing writable file whose directory refuses the sibling. False when the content could not be
// stored; a failed replacement leaves neither a partial file nor the sibling behind.
bool PutFileContent(const std::string& name, std::string_view content);

}  // namespace pixnib
