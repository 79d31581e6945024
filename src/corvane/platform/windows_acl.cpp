// The Windows half of the separation audit: pure checks of access-control
// entries against the separated layout, and readers over the Windows
// security interface. The checks never see a live descriptor, so they run
// (and are tested) everywhere; the readers are Win32 only and answer none
// elsewhere. Nothing here changes a list: the provisioning writes them.
#include "corvane/platform/windows_acl.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "corvane/logging/logging.hpp"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

namespace corvane::platform {
namespace fs = std::filesystem;
namespace {

// Zero-padded to eight hex digits, so a mask can be compared by eye with the constants in the
// header: traverse-only, SYNCHRONIZE | FILE_EXECUTE, prints as 0x00100020.
std::string mask_text(AccessMask mask) { return fmt::format("0x{:08x}", mask); }

// Returns a view into the caller's text, so it must not outlive it. The cast to unsigned char is
// needed because isspace is undefined for negative values, which bytes of non-ASCII names can be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool is_owner_rights(std::string_view trustee) { return trustee_matches(trustee, OWNER_RIGHTS_TRUSTEE); }

// Trusted accounts and the expected ones are never reported.
bool is_expected(std::string_view trustee, std::initializer_list<std::string_view> accounts) {
  if (is_trusted(trustee)) return true;
  return std::any_of(accounts.begin(), accounts.end(),
                     [trustee](std::string_view account) { return trustee_matches(trustee, account); });
}

}  // namespace

// Works byte by byte, so in the default C locale the bytes of a multi-byte UTF-8 letter stay as
// they are and only ASCII case is folded.
std::string normalize_trustee(std::string_view trustee) {
  std::string out(trim(trustee));
  for (char& c : out) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Both sides are normalized here, so callers pass names as they got them. Expected "svc" matches
// "PC1\SVC", because only the part after the last backslash is compared. Expected
// "BUILTIN\Administrators" does not match "PC1\Administrators", nor a bare "Administrators".
bool trustee_matches(std::string_view trustee, std::string_view expected) {
  const std::string actual = normalize_trustee(trustee);
  const std::string wanted = normalize_trustee(expected);
  if (wanted.find('\\') != std::string::npos) return actual == wanted;
  const auto slash = actual.rfind('\\');
  return (slash == std::string::npos ? actual : actual.substr(slash + 1)) == wanted;
}

// Every listed account carries a domain, so trustee_matches compares in full: a local group that
// merely shares the name "Administrators" under another domain is not trusted.
bool is_trusted(std::string_view trustee) {
  return std::any_of(std::begin(TRUSTED_TRUSTEES), std::end(TRUSTED_TRUSTEES),
                     [trustee](std::string_view trusted) { return trustee_matches(trustee, trusted); });
}

// With an unknown owner the literal "OWNER RIGHTS" is kept. It matches neither a trusted account
// nor an ordinary service account, so the checks report such an entry instead of passing over it.
std::string effective_trustee(std::string_view trustee, const std::optional<std::string>& owner) {
  if (owner && is_owner_rights(trustee)) return *owner;
  return std::string(trustee);
}

// Names the entry as it stands in the list, so an administrator can find it there, and adds the
// owner only when the entry was judged as that owner.
std::string describe_ace(const Ace& ace, const std::optional<std::string>& owner) {
  if (owner && is_owner_rights(ace.trustee)) {
    return fmt::format("'{}' (which grants this object's owner, '{}')", ace.trustee, *owner);
  }
  return fmt::format("'{}'", ace.trustee);
}

// Checks two things in one pass: that nobody unexpected can list or change the root, and that the
// service account can write to it. An empty list therefore still gives one finding, the missing
// write access.
std::vector<std::string> root_problems(const fs::path& path, const std::vector<Ace>& entries,
                                       std::string_view service_account, const std::optional<std::string>& owner) {
  std::vector<std::string> findings;
  bool service_can_write = false;
  for (const auto& ace : entries) {
    const std::string trustee = effective_trustee(ace.trustee, owner);
    // Must come before the skip below, which passes over the service account's own entries and
    // would leave the flag unset. The resolved trustee is used, so a writable "OWNER RIGHTS" entry
    // counts when the service account owns the root.
    if (trustee_matches(trustee, service_account) && ace.grants_write()) service_can_write = true;
    if (is_expected(trustee, {service_account})) continue;
    // Listing is tested first and an entry gives at most one finding: FILE_ALL_ACCESS (0x001F01FF)
    // includes FILE_READ_DATA, so it is reported as listing, with the mask showing the rest. A
    // traverse-only mask, 0x00100020, has neither read nor write bits and passes, which is the
    // access the root is meant to give others.
    if (ace.grants_read()) {
      findings.push_back(fmt::format(
          "{} grants {} permission to list its contents (mask {}) -- the separated root is meant to be traversable "
          "but not enumerable, so everything under it is discoverable by any account on this machine.",
          path.string(), describe_ace(ace, owner), mask_text(ace.mask)));
    } else if (ace.grants_write()) {
      findings.push_back(fmt::format(
          "{} grants {} write access (mask {}) -- only the '{}' account should be able to change anything under "
          "the separated root.",
          path.string(), describe_ace(ace, owner), mask_text(ace.mask), service_account));
    }
  }
  if (!service_can_write) {
    findings.push_back(fmt::format(
        "{} grants '{}' no write access -- the daemon cannot own its own data directory, so this install is not "
        "actually separated.",
        path.string(), service_account));
  }
  return findings;
}

// Stricter than the root check: even traverse access is a finding here. A mask with none of the
// read, write or traverse bits, such as READ_CONTROL alone (0x00020000), is not reported. An empty
// list gives no finding.
std::vector<std::string> authority_problems(const fs::path& path, const std::vector<Ace>& entries,
                                            std::string_view service_account,
                                            const std::optional<std::string>& owner) {
  std::vector<std::string> findings;
  for (const auto& ace : entries) {
    if (!ace.grants_anything() || is_expected(effective_trustee(ace.trustee, owner), {service_account})) continue;
    findings.push_back(fmt::format(
        "{} grants {} access (mask {}) -- the human-authority files are meant to be reachable only by the '{}' "
        "account, so the privilege separation this install advertises is not actually in effect.",
        path.string(), describe_ace(ace, owner), mask_text(ace.mask), service_account));
  }
  return findings;
}

// Makes two passes: the first reports accounts other than the service account, its group and the
// trusted ones, the second judges what the group itself may do. The group is skipped in the first
// pass, so its entries are never reported as an outsider's.
std::vector<std::string> handoff_problems(const fs::path& path, const std::vector<Ace>& entries,
                                          std::string_view service_account, std::string_view service_group,
                                          const std::optional<std::string>& owner) {
  std::vector<std::string> findings;
  for (const auto& ace : entries) {
    const std::string trustee = effective_trustee(ace.trustee, owner);
    if (!ace.grants_anything() || is_expected(trustee, {service_account, service_group})) continue;
    findings.push_back(fmt::format(
        "{} grants {} access (mask {}) -- the handoff directory is shared between the '{}' account and the '{}' "
        "group only.",
        path.string(), describe_ace(ace, owner), mask_text(ace.mask), service_account, service_group));
  }
  bool group_can_read = false;
  // The group needs read and must not have write, and both are tested on every entry.
  // FILE_GENERIC_READ_EXECUTE (0x001200A9) sets the flag and has no write bit, so it gives no
  // finding. FILE_ALL_ACCESS sets the flag too, but adds a write finding.
  for (const auto& ace : entries) {
    if (!trustee_matches(effective_trustee(ace.trustee, owner), service_group)) continue;
    if (ace.grants_read()) group_can_read = true;
    if (ace.grants_write()) {
      findings.push_back(fmt::format(
          "{} grants the '{}' group write access (mask {}) -- it needs to read what the daemon publishes there, "
          "never to rewrite it.",
          path.string(), service_group, mask_text(ace.mask)));
    }
  }
  if (!group_can_read) {
    findings.push_back(fmt::format(
        "{} grants the '{}' group no read access -- the companion app and the MCP client cannot reach mcp_token or "
        "the discovery files, so this install will look like a daemon that is not running.",
        path.string(), service_group));
  }
  return findings;
}

// An unknown owner gives no finding, because a failed read is no evidence of a wrong owner. A
// caller that must tell the two apart has to look at the owner itself.
std::vector<std::string> owner_problems(const fs::path& path, const std::optional<std::string>& owner,
                                        std::string_view service_account) {
  if (!owner || is_expected(*owner, {service_account})) return {};
  return {fmt::format(
      "{} is owned by '{}', not by '{}' or an administrator -- an object's owner can rewrite its access-control "
      "list at will, so every permission this install relies on is one command away from being undone by the "
      "account it is meant to exclude.",
      path.string(), *owner, service_account)};
}

// Read and execute access is no concern here, so an entry with 0x001200A9 passes whoever holds it.
// Only a write bit leads to a finding.
std::vector<std::string> image_problems(const fs::path& path, const std::vector<Ace>& entries,
                                        std::string_view service_account) {
  std::vector<std::string> findings;
  for (const auto& ace : entries) {
    // The literal trustee: an image is judged by who may write it, not by
    // who owns it today.
    if (!ace.grants_write() || is_expected(ace.trustee, {service_account})) continue;
    findings.push_back(fmt::format(
        "{} is writable by '{}' (mask {}) -- the daemon runs this image as '{}', so anything that can rewrite it "
        "can run code as that account. A privilege-separated install has to live somewhere only administrators "
        "can write, which is where the Corvane installer puts one.",
        path.string(), ace.trustee, mask_text(ace.mask), service_account));
  }
  return findings;
}

namespace {

// Forwards each call to the free function of the same name. The platform:: qualifier is required:
// unqualified, the name would find the member itself and recurse without end.
class SystemWindowsSecurity final : public WindowsSecurity {
 public:
  std::optional<std::string> read_owner(const fs::path& path) override { return platform::read_owner(path); }
  std::optional<std::vector<Ace>> read_dacl(const fs::path& path) override { return platform::read_dacl(path); }
  bool has_null_dacl(const fs::path& path) override { return platform::has_null_dacl(path); }
  std::optional<std::string> current_account_name() override { return platform::current_account_name(); }
};

// The mutex guards the pointer only, not calls made through the reader. A null pointer means that
// the system reader is to be created on next use.
struct SecuritySeam {
  std::mutex mutex;
  std::shared_ptr<WindowsSecurity> security;
};

// A function-local static is built on first use and its initialization is thread-safe, so the seam
// also works when called during another file's static initialization.
SecuritySeam& security_seam() {
  static SecuritySeam seam;
  return seam;
}

}  // namespace

// Returns a shared pointer by value, so a caller keeps its reader alive even if
// set_windows_security replaces it meanwhile.
std::shared_ptr<WindowsSecurity> windows_security() {
  auto& seam = security_seam();
  std::lock_guard lock(seam.mutex);
  if (!seam.security) seam.security = std::make_shared<SystemWindowsSecurity>();
  return seam.security;
}

// Passing nullptr restores the system reader, which the next windows_security() call creates.
void set_windows_security(std::shared_ptr<WindowsSecurity> security) {
  auto& seam = security_seam();
  std::lock_guard lock(seam.mutex);
  seam.security = std::move(security);
}

#ifndef _WIN32

// Only the "S-" prefix and at least one more character are checked, not the rest of the form:
// "S-1-5-18" comes back unchanged, while "S-" and "Users" give "<unknown>".
std::string describe_sid(std::string_view sid) {
  // No account database to ask: the string form is the best description.
  if (sid.size() > 2 && (sid[0] == 'S' || sid[0] == 's') && sid[1] == '-') return std::string(sid);
  return "<unknown>";
}

std::optional<std::string> read_owner(const fs::path&) { return std::nullopt; }
std::optional<std::vector<Ace>> read_dacl(const fs::path&) { return std::nullopt; }
bool has_null_dacl(const fs::path&) { return false; }
std::optional<std::string> current_account_name() { return std::nullopt; }
std::optional<std::string> lookup_account_sid(std::string_view) { return std::nullopt; }

#else

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.windows_acl"); }

std::string narrow(const wchar_t* text) {
  if (text == nullptr) return {};
  // A length of -1 makes the count include the terminating zero: "abc" gives 4, so the string gets
  // 3 characters and the final zero lands on the string's own terminator. A size of 0 is a failure
  // and 1 an empty text; both return empty.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  // The conversion call rejects a length of zero, so empty text is answered before it. The length
  // is passed explicitly because a string_view need not end in a zero, and the resulting size then
  // counts no terminator.
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string error_text(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

// The system allocates the text, so it is copied into a std::string before LocalFree releases it.
std::optional<std::string> sid_string(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// Gives the "DOMAIN\name" form that trustee_matches expects, or the bare name for accounts without
// a domain, such as Everyone. When the lookup fails, for example for a deleted account, the SID's
// string form still identifies the entry in a finding.
std::string describe_psid(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    const std::string bare = narrow(name);
    const std::string dom = narrow(domain);
    return dom.empty() ? bare : dom + "\\" + bare;
  }
  return sid_string(sid).value_or("<unknown>");
}

// The descriptor with the asked-for parts, or the error; the caller frees it.
DWORD get_security(const fs::path& path, SECURITY_INFORMATION what, PSID* owner, PACL* dacl,
                   PSECURITY_DESCRIPTOR* descriptor) {
  // The owner and list pointers handed back point into the descriptor, so callers must finish with
  // them before freeing it.
  return ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr,
                                 descriptor);
}

}  // namespace

std::string describe_sid(std::string_view sid) {
  PSID parsed = nullptr;
  if (!::ConvertStringSidToSidW(widen(sid).c_str(), &parsed)) return "<unknown>";
  std::string out = describe_psid(parsed);
  ::LocalFree(parsed);
  return out;
}

std::optional<std::string> read_owner(const fs::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = get_security(path, OWNER_SECURITY_INFORMATION, &owner, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    logger()->debug("Could not read the owner of {}: {}", path.string(), error_text(status));
    return std::nullopt;
  }
  std::optional<std::string> out;
  // Copies the name out while the descriptor still exists. A descriptor without an owner leaves
  // the result none.
  if (owner != nullptr) out = describe_psid(owner);
  ::LocalFree(descriptor);
  return out;
}

std::optional<std::vector<Ace>> read_dacl(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = get_security(path, DACL_SECURITY_INFORMATION, nullptr, &dacl, &descriptor);
  if (status != ERROR_SUCCESS) {
    logger()->debug("Could not read the DACL of {}: {}", path.string(), error_text(status));
    return std::nullopt;
  }
  std::optional<std::vector<Ace>> out;
  if (dacl != nullptr) {  // a NULL list grants everyone everything; has_null_dacl reports it
    // Sets an empty vector before the loop, so a list with no entries, which grants nobody
    // anything, stays distinct from none.
    out.emplace();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* raw = nullptr;
      if (!::GetAce(dacl, i, &raw)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(raw);
      // Allowed and denied entries share one layout: header, mask, SID.
      const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      // Only in these basic types is the SID known to start at SidStart; object entries, for
      // instance, place flags and GUIDs before it. Other types are named "<unknown>", which
      // matches no expected account, so an allowing one is still reported by its mask.
      const bool basic = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE;
      Ace ace;
      ace.trustee = basic ? describe_psid(const_cast<DWORD*>(&entry->SidStart)) : "<unknown>";
      ace.mask = entry->Mask;
      // Types not listed here count as not allowed, so they grant nothing in the checks.
      ace.allowed = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                    header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
      ace.inherited = (header->AceFlags & INHERITED_ACE) != 0;
      out->push_back(std::move(ace));
    }
  }
  ::LocalFree(descriptor);
  return out;
}

// False also covers a descriptor that could not be read, so it does not prove that a list exists.
// Only the pointer's nullness is tested after the free; it is never followed.
bool has_null_dacl(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (get_security(path, DACL_SECURITY_INFORMATION, nullptr, &dacl, &descriptor) != ERROR_SUCCESS) return false;
  ::LocalFree(descriptor);
  return dacl == nullptr;
}

std::optional<std::string> current_account_name() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  // The first query passes no buffer and is expected to fail, reporting the size needed. If the
  // size stays 0, the second query is skipped and the result is none.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::optional<std::string> out;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // The Sid pointer refers to memory inside the buffer, so the name is resolved while the buffer
    // is alive.
    out = describe_psid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }
  ::CloseHandle(token);
  return out;
}

// Asks twice: the first call only fetches the two sizes, the second fills the buffers. The domain
// is not used, but the call needs room for it.
std::optional<std::string> lookup_account_sid(std::string_view name) {
  const std::wstring wide = widen(name);
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  // An unknown account leaves the sizes at 0. One element is allocated then, so the second call
  // gets valid pointers, fails, and takes the logged path to none.
  std::vector<unsigned char> sid(sid_size == 0 ? 1 : sid_size);
  std::wstring domain(domain_size == 0 ? 1 : domain_size, L'\0');
  if (!::LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
    logger()->debug("Could not resolve the account '{}': {}", name, error_text(::GetLastError()));
    return std::nullopt;
  }
  return sid_string(sid.data());
}

#endif

}  // namespace corvane::platform
