// The person-only connection rule; see the header.
#include "corvane/web/connection_owner.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "corvane/install/privilege_separation.hpp"

namespace corvane::web {
namespace {

std::optional<uid_t> uid_of(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no size; the buffer then gets 16384 bytes.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* result = nullptr;
  // getpwnam_r returns 0 with a null result when no such account exists, so both tests are needed.
  // A failed lookup and an absent account look the same to the caller.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  // The strings in entry point into buffer, which ends with this call; the uid is a plain copy and
  // outlives it.
  return result->pw_uid;
}

}  // namespace

PersonAccount person_account() {
  const auto marker = separation();
  if (!marker) return {::geteuid(), {}};
  if (marker->owner_user.empty()) {
    return {std::nullopt, "this install's privilege-separation marker names no owner account (owner_user)"};
  }
  if (auto uid = uid_of(marker->owner_user)) return {*uid, {}};
  return {std::nullopt, "the account " + marker->owner_user +
                            " that this install's privilege-separation marker names as its owner does not exist"};
}

ConnectionJudge person_only(PersonAccount person, PeerOwnerLookup lookup) {
  return [person = std::move(person), lookup = std::move(lookup)](
             const platform::TcpEnds& ends) -> std::optional<std::string> {
    const platform::PeerOwner owner = lookup(ends);
    using Kind = platform::PeerOwner::Kind;
    // Tested before person.uid: where the platform reports no owner, a connection is served even
    // if the person's account could not be told.
    if (owner.kind == Kind::not_reported) return std::nullopt;
    if (owner.kind == Kind::unresolved) {
      return "Corvane could not tell which account this connection comes from (" + owner.reason +
             "), so it serves it nothing.";
    }
    if (!person.uid) {
      return "Corvane cannot tell the person's connections from another account's: " + person.problem + ".";
    }
    // From here on both uids are known, so the comparison and the message below can read them.
    if (owner.uid == *person.uid) return std::nullopt;
    return "This connection comes from the account " + account_name(owner.uid) + ", not from " +
           account_name(*person.uid) + ", the account this Corvane serves; it serves it nothing.";
  };
}

}  // namespace corvane::web
