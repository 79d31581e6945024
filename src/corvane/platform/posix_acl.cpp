/*
 * Reads a path's access-control list from its extended attribute and reduces it to the named users
 * and groups that really gain something. acl_grants() fetches the raw bytes and parse_acl_xattr()
 * decodes them without touching the file system, so the format can be exercised on any platform.
 */
#include "corvane/platform/posix_acl.hpp"

#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdint>
#include <optional>

namespace corvane::platform {
namespace {

// The kernel's layout: a little-endian version word (2), then entries of a
// 16-bit tag, 16-bit permissions and 32-bit id.
constexpr std::uint32_t ACL_XATTR_VERSION = 2;
constexpr std::uint16_t TAG_USER = 0x02;
constexpr std::uint16_t TAG_GROUP = 0x08;
constexpr std::uint16_t TAG_MASK = 0x10;
constexpr std::size_t ENTRY_SIZE = 8;

// Independent of the host's byte order: bytes 08 00 give 8. The caller keeps at + size within the
// bytes, and size at most 4.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

}  // namespace

std::vector<AclGrant> parse_acl_xattr(std::string_view bytes) {
  // Five entries make 4 + 5 * 8 = 44 bytes; the version word alone passes and yields no grants.
  if (bytes.size() < 4 || (bytes.size() - 4) % ENTRY_SIZE != 0) return {};
  if (little_endian(bytes, 0, 4) != ACL_XATTR_VERSION) return {};
  std::vector<AclGrant> named;
  std::optional<unsigned> mask;
  for (std::size_t at = 4; at < bytes.size(); at += ENTRY_SIZE) {
    const auto tag = static_cast<std::uint16_t>(little_endian(bytes, at, 2));
    const unsigned perms = little_endian(bytes, at + 2, 2) & 07;
    const unsigned id = little_endian(bytes, at + 4, 4);
    if (tag == TAG_MASK) mask = perms;
    if (tag == TAG_USER || tag == TAG_GROUP) named.push_back({tag == TAG_GROUP, id, perms});
  }
  std::vector<AclGrant> out;
  // The mask is applied in a second pass because its entry may follow the ones it limits.
  // Permissions 6 under mask 4 become 4; under mask 1 they become 0 and the grant is dropped.
  for (auto grant : named) {
    if (mask) grant.perms &= *mask;
    if (grant.perms != 0) out.push_back(grant);
  }
  return out;
}

std::vector<AclGrant> acl_grants(const std::filesystem::path& path, AclList list) {
#ifdef __linux__
  const char* name = list == AclList::access ? "system.posix_acl_access" : "system.posix_acl_default";
  std::string buffer(512, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = ::getxattr(path.c_str(), name, buffer.data(), buffer.size());
    if (n >= 0) return parse_acl_xattr(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (errno != ERANGE) return {};
    const ssize_t needed = ::getxattr(path.c_str(), name, nullptr, 0);
    if (needed < 0) return {};
    // The list can grow between the size query and the next read, hence the spare entry and the
    // bounded retries.
    buffer.assign(static_cast<std::size_t>(needed) + ENTRY_SIZE, '\0');
  }
  return {};
#else
  (void)path;
  (void)list;
  return {};
#endif
}

std::string acl_perms_text(unsigned perms) {
  return std::string((perms & 4) != 0 ? "r" : "-") + ((perms & 2) != 0 ? "w" : "-") + ((perms & 1) != 0 ? "x" : "-");
}

}  // namespace corvane::platform
