// What a POSIX access-control list grants beyond a path's mode bits: the
// entries for named users and groups, each with what the list's mask lets
// through. The audit of a separated install reads them, since such an entry
// can give the person's account write on the daemon's program or read on a
// token file whose mode bits alone look closed.
//
// Linux keeps the list in the extended attributes "system.posix_acl_access"
// and, for a folder's list that new entries inherit,
// "system.posix_acl_default"; this reads that format. Elsewhere, and where a
// path has no list or it cannot be read, there is nothing to report.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::platform {

enum class AclList { access, inherited };

struct AclGrant {
  bool group = false;  // a named group, else a named user
  unsigned id = 0;     // the uid or gid
  unsigned perms = 0;  // 4 read, 2 write, 1 search or run; after the mask
};

// The named grants of `path`'s list (links followed), those granting
// nothing after the mask left out.
std::vector<AclGrant> acl_grants(const std::filesystem::path& path, AclList list = AclList::access);

// The grants in one list as the kernel stores it; none for a malformed one.
std::vector<AclGrant> parse_acl_xattr(std::string_view bytes);

// "r", "w", "x" as in a mode: "rw-".
std::string acl_perms_text(unsigned perms);

}  // namespace corvane::platform
