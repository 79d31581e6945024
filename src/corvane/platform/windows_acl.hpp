// Windows access-control lists: the checks that compare a separated
// install's directories with the layout they should have, and thin readers
// over the Windows security interface.
//
// The checks are pure and run on every platform, so they are tested here
// with synthetic entries. The readers answer "none" (or false) instead of
// failing wherever the question has no answer: another platform, a missing
// path, a refused read. They never throw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

using AccessMask = std::uint32_t;

// The standard Windows rights under their Windows names. <windows.h> defines
// the same names as macros with the same values; where it came first, the
// macros stand in for these constants.
#ifndef FILE_READ_DATA
inline constexpr AccessMask FILE_READ_DATA = 0x00000001;
#endif
#ifndef FILE_WRITE_DATA
inline constexpr AccessMask FILE_WRITE_DATA = 0x00000002;
#endif
#ifndef FILE_APPEND_DATA
inline constexpr AccessMask FILE_APPEND_DATA = 0x00000004;
#endif
#ifndef FILE_READ_EA
inline constexpr AccessMask FILE_READ_EA = 0x00000008;
#endif
#ifndef FILE_WRITE_EA
inline constexpr AccessMask FILE_WRITE_EA = 0x00000010;
#endif
#ifndef FILE_EXECUTE
inline constexpr AccessMask FILE_EXECUTE = 0x00000020;
#endif
#ifndef FILE_DELETE_CHILD
inline constexpr AccessMask FILE_DELETE_CHILD = 0x00000040;
#endif
#ifndef FILE_READ_ATTRIBUTES
inline constexpr AccessMask FILE_READ_ATTRIBUTES = 0x00000080;
#endif
#ifndef FILE_WRITE_ATTRIBUTES
inline constexpr AccessMask FILE_WRITE_ATTRIBUTES = 0x00000100;
#endif
#ifndef DELETE
inline constexpr AccessMask DELETE = 0x00010000;
#endif
#ifndef READ_CONTROL
inline constexpr AccessMask READ_CONTROL = 0x00020000;
#endif
#ifndef WRITE_DAC
inline constexpr AccessMask WRITE_DAC = 0x00040000;
#endif
#ifndef WRITE_OWNER
inline constexpr AccessMask WRITE_OWNER = 0x00080000;
#endif
#ifndef SYNCHRONIZE
inline constexpr AccessMask SYNCHRONIZE = 0x00100000;
#endif
#ifndef GENERIC_ALL
inline constexpr AccessMask GENERIC_ALL = 0x10000000;
#endif
#ifndef GENERIC_EXECUTE
inline constexpr AccessMask GENERIC_EXECUTE = 0x20000000;
#endif
#ifndef GENERIC_WRITE
inline constexpr AccessMask GENERIC_WRITE = 0x40000000;
#endif
#ifndef GENERIC_READ
inline constexpr AccessMask GENERIC_READ = 0x80000000;
#endif
#ifndef FILE_ALL_ACCESS
inline constexpr AccessMask FILE_ALL_ACCESS = 0x001F01FF;
#endif
// For the provisioning's use; no check reads these.
inline constexpr AccessMask FILE_GENERIC_READ_EXECUTE =
    READ_CONTROL | SYNCHRONIZE | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | FILE_EXECUTE;
inline constexpr AccessMask FILE_TRAVERSE_ONLY = SYNCHRONIZE | FILE_EXECUTE;

// What the checks count as reading (listing), writing and traversing.
inline constexpr AccessMask READ_BITS = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
inline constexpr AccessMask WRITE_BITS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                         FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                         GENERIC_ALL;
inline constexpr AccessMask TRAVERSE_BITS = FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL;

// Ignored by every check: they administer the machine anyway.
inline constexpr std::string_view TRUSTED_TRUSTEES[] = {"NT AUTHORITY\\SYSTEM", "BUILTIN\\Administrators",
                                                        "NT SERVICE\\TrustedInstaller"};
inline constexpr std::string_view OWNER_RIGHTS_TRUSTEE = "OWNER RIGHTS";

// One access-control entry. A deny entry grants nothing.
struct Ace {
  std::string trustee;  // "DOMAIN\name", or a SID's string form
  AccessMask mask = 0;
  bool allowed = true;
  bool inherited = false;

  bool grants_read() const { return allowed && (mask & READ_BITS) != 0; }
  bool grants_write() const { return allowed && (mask & WRITE_BITS) != 0; }
  bool grants_traverse() const { return allowed && (mask & TRAVERSE_BITS) != 0; }
  bool grants_anything() const { return allowed && (mask & (READ_BITS | WRITE_BITS | TRAVERSE_BITS)) != 0; }
  bool operator==(const Ace&) const = default;
};

// Trimmed, "/" read as "\", ASCII letters folded to lower case.
std::string normalize_trustee(std::string_view trustee);

// An expected account with a domain must equal the trustee in full; a bare
// one equals the trustee's part after its last "\" (a local group's domain is
// the machine name, unknown in advance).
bool trustee_matches(std::string_view trustee, std::string_view expected);

bool is_trusted(std::string_view trustee);

// "OWNER RIGHTS" grants the object's current owner, so it resolves to the
// owner when known; every other trustee resolves to itself.
std::string effective_trustee(std::string_view trustee, const std::optional<std::string>& owner);

// How a finding names an entry: "'<trustee>'", with the owner it resolved to.
std::string describe_ace(const Ace& ace, const std::optional<std::string>& owner);

// Findings for the separated root, authority/ and handoff/.
std::vector<std::string> root_problems(const std::filesystem::path& path, const std::vector<Ace>& entries,
                                       std::string_view service_account,
                                       const std::optional<std::string>& owner = std::nullopt);
std::vector<std::string> authority_problems(const std::filesystem::path& path, const std::vector<Ace>& entries,
                                            std::string_view service_account,
                                            const std::optional<std::string>& owner = std::nullopt);
std::vector<std::string> handoff_problems(const std::filesystem::path& path, const std::vector<Ace>& entries,
                                          std::string_view service_account, std::string_view service_group,
                                          const std::optional<std::string>& owner = std::nullopt);

// At most one finding: an owner other than the service account or a trusted one.
std::vector<std::string> owner_problems(const std::filesystem::path& path, const std::optional<std::string>& owner,
                                        std::string_view service_account);

// Untrusted write entries (literal trustees) on the daemon's image or its directory.
std::vector<std::string> image_problems(const std::filesystem::path& path, const std::vector<Ace>& entries,
                                        std::string_view service_account);

// Readers. Off Windows each gives none (false), except describe_sid.
// "<domain>\<name>" of a SID given in string form; the string itself when the
// account cannot be looked up; "<unknown>" when it is no SID at all.
std::string describe_sid(std::string_view sid);
std::optional<std::string> read_owner(const std::filesystem::path& path);
// None for an unreadable descriptor and for a NULL list; empty means nobody.
std::optional<std::vector<Ace>> read_dacl(const std::filesystem::path& path);
bool has_null_dacl(const std::filesystem::path& path);
// The process token's account. The only correct source: a virtual service
// account's environment carries the machine account as USERNAME.
std::optional<std::string> current_account_name();
// The account's SID in string form.
std::optional<std::string> lookup_account_sid(std::string_view name);

// The readers the separation audit and identity check use, so tests can give
// synthetic answers.
class WindowsSecurity {
 public:
  virtual ~WindowsSecurity() = default;
  virtual std::optional<std::string> read_owner(const std::filesystem::path& path) = 0;
  virtual std::optional<std::vector<Ace>> read_dacl(const std::filesystem::path& path) = 0;
  virtual bool has_null_dacl(const std::filesystem::path& path) = 0;
  virtual std::optional<std::string> current_account_name() = 0;
};

// The process-wide readers (the real ones unless a test replaced them).
std::shared_ptr<WindowsSecurity> windows_security();
void set_windows_security(std::shared_ptr<WindowsSecurity> security);

}  // namespace corvane::platform
