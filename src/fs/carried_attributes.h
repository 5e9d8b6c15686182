// Giving a new file everything an old one had, so that renaming it over the old one changes only
// the content: owner and group, mode, every extended attribute the caller can read, the ACL
// (system.posix_acl_access) among them, and the inode flags that chattr sets.
#pragma once

#include <sys/stat.h>

namespace pixnib {

// Makes the file open at `new_fd` carry what the file open at `old_fd` (described by `old`) has,
// and takes away the extended attributes it has that the old one lacks (a folder's default ACL
// gives a new file an ACL of its own), and the inode flags it has that the old one lacks. True only
// when all of it took, owner, group, mode and inode flags as the system shows them afterwards; false leaves the new file in some state between, to be thrown
// away. Call it after the content is written: writing clears set-id bits.
bool CarryAttributes(int old_fd, const struct stat& old, int new_fd);

}  // namespace pixnib
