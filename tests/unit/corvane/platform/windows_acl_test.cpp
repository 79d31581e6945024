// Tests of the access-control checks of a separated Windows install, run on
// synthetic entries, and of the readers' answers off Windows.
#include "corvane/platform/windows_acl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Passed to the checks as the qualified account name, domain part included. Matching then needs
// the whole name, so a local account that happens to be called Corvane does not stand in for the
// service.
constexpr std::string_view SERVICE = "NT SERVICE\\Corvane";
// Has no domain part on purpose: a bare expected name matches the account under whatever machine
// or domain prefix the entry carries, as the MACHINE\CorvaneUsers rows rely on.
constexpr std::string_view GROUP = "CorvaneUsers";
const std::string PERSON = "DESKTOP-1\\alice";
// Each expected finding begins with the path's own string() rather than a typed copy, because
// joining with / puts in a backslash on Windows and a slash elsewhere.
const std::filesystem::path ROOT = "C:/ProgramData/Corvane";

// The third field is what separates an allowing entry from a denying one; allow and deny are
// otherwise identical, so a row can switch between them without touching its mask.
Ace allow(std::string trustee, AccessMask mask) { return Ace{std::move(trustee), mask, true, false}; }
Ace deny(std::string trustee, AccessMask mask) { return Ace{std::move(trustee), mask, false, false}; }

// The service account's usual full control, so the root check has nothing
// to say about it.
const Ace SERVICE_FULL = allow(std::string(SERVICE), FILE_ALL_ACCESS);

// The four questions are asked of each mask independently, so a row also shows what a mask must
// not imply. Append data alone counts as writing, and so does WRITE_OWNER, since a new owner can
// go on to change the permissions.
TEST(WindowsAce, GrantsByBitSet) {
  struct Case {
    std::string name;
    Ace ace;
    // Anything is not simply a non-zero mask: READ_CONTROL | SYNCHRONIZE has bits set and still
    // answers false, because those two belong to none of the read, write or traverse sets.
    bool read, write, traverse, anything;
  };
  const std::vector<Case> cases = {
      {"read and execute", allow("U", FILE_GENERIC_READ_EXECUTE), true, false, true, true},
      {"traverse only", allow("U", FILE_TRAVERSE_ONLY), false, false, true, true},
      {"append only writes", allow("U", FILE_APPEND_DATA), false, true, false, true},
      {"generic all is everything", allow("U", GENERIC_ALL), true, true, true, true},
      {"generic read", allow("U", GENERIC_READ), true, false, false, true},
      {"write owner", allow("U", WRITE_OWNER), false, true, false, true},
      {"read control alone grants none of the sets", allow("U", READ_CONTROL | SYNCHRONIZE), false, false, false,
       false},
      {"a deny entry grants nothing", deny("U", FILE_ALL_ACCESS | GENERIC_ALL), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ace.grants_read(), c.read);
    EXPECT_EQ(c.ace.grants_write(), c.write);
    EXPECT_EQ(c.ace.grants_traverse(), c.traverse);
    EXPECT_EQ(c.ace.grants_anything(), c.anything);
  }
  // The findings print masks in hexadecimal, so these two values are pinned as numbers. If a
  // constant changed, the literal masks in the expected messages below would no longer describe
  // the entries that use it.
  EXPECT_EQ(FILE_GENERIC_READ_EXECUTE, 0x001200a9u);
  EXPECT_EQ(FILE_ALL_ACCESS, 0x001f01ffu);
}

// Covers two different comparisons. trustee_matches compares an entry with an expected name that
// may lack a domain, while is_trusted compares it with built-in accounts and wants their full
// name.
TEST(WindowsTrustees, MatchingAndTrust) {
  // Outer blanks and the tab go, the slash becomes a backslash and the letters are lowered, but
  // the blank inside \"NT Service\" stays because it is part of the name.
  EXPECT_EQ(normalize_trustee("  NT Service/CORVANE \t"), "nt service\\corvane");
  struct Case {
    std::string name;
    std::string trustee;
    std::string expected;
    bool matches;
  };
  // The bare-name rule looks at the part after the backslash and wants it equal, not merely
  // similar. MACHINE\CorvaneUsers passes for CorvaneUsers, CorvaneUsers2 fails although it starts
  // the same, and CorvaneUsers\bob fails because there the name is the domain.
  const std::vector<Case> cases = {
      {"other case and a slash", "nt service/CORVANE", "NT SERVICE\\Corvane", true},
      {"bare group matches any domain", "MACHINE\\CorvaneUsers", "CorvaneUsers", true},
      {"bare group matches a bare trustee", "corvaneusers", "CorvaneUsers", true},
      {"a local account never passes for the qualified service account", "MACHINE\\Corvane", "NT SERVICE\\Corvane",
       false},
      {"a longer name is another account", "MACHINE\\CorvaneUsers2", "CorvaneUsers", false},
      {"a domain part is not the bare name", "CorvaneUsers\\bob", "CorvaneUsers", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trustee_matches(c.trustee, c.expected), c.matches);
  }

  EXPECT_TRUE(is_trusted("NT AUTHORITY\\SYSTEM"));
  EXPECT_TRUE(is_trusted("builtin/administrators"));
  EXPECT_TRUE(is_trusted("NT SERVICE\\TrustedInstaller"));
  // Trust needs the full qualified name: a local "Administrators" account is not the group.
  EXPECT_FALSE(is_trusted("DESKTOP-1\\Administrators"));
  EXPECT_FALSE(is_trusted("BUILTIN\\Users"));
}

// OWNER RIGHTS is a Windows placeholder that stands for whoever owns the object, so its meaning
// depends on a second value, the owner, which may not be known.
TEST(WindowsTrustees, OwnerRightsResolvesToAKnownOwner) {
  const Ace owner_rights = allow("OWNER RIGHTS", FILE_ALL_ACCESS);
  EXPECT_EQ(effective_trustee("OWNER RIGHTS", PERSON), PERSON);
  // Without an owner the placeholder comes back unchanged instead of as an empty name, which
  // leaves later checks an untrusted trustee to report.
  EXPECT_EQ(effective_trustee("OWNER RIGHTS", std::nullopt), "OWNER RIGHTS");
  EXPECT_EQ(effective_trustee("BUILTIN\\Users", PERSON), "BUILTIN\\Users");
  // The description keeps the literal trustee, which is what an administrator will find in the
  // list, and adds the resolved owner only for this placeholder. An ordinary trustee is described
  // the same way whether or not an owner is passed.
  EXPECT_EQ(describe_ace(owner_rights, PERSON),
            "'OWNER RIGHTS' (which grants this object's owner, 'DESKTOP-1\\alice')");
  EXPECT_EQ(describe_ace(owner_rights, std::nullopt), "'OWNER RIGHTS'");
  EXPECT_EQ(describe_ace(allow("BUILTIN\\Users", FILE_READ_DATA), PERSON), "'BUILTIN\\Users'");
}

// Compares whole vectors, so an extra finding, a missing one or a changed order fails the row just
// as a changed wording does.
TEST(WindowsRootCheck, Findings) {
  const std::string root = ROOT.string();
  struct Case {
    std::string name;
    std::vector<Ace> entries;
    std::vector<std::string> expected;
  };
  // Listing and writing are separate findings. In the write row the mask is 0x00000002 for writing
  // data plus 0x00100020 for traversing, which gives the printed 0x00100022 and no complaint about
  // listing. The row with a read-only service account spells it in lower case, yet the message
  // shows the name passed in as SERVICE.
  const std::vector<Case> cases = {
      {"Users may list",
       {SERVICE_FULL, allow("BUILTIN\\Users", FILE_GENERIC_READ_EXECUTE)},
       {root + " grants 'BUILTIN\\Users' permission to list its contents (mask 0x001200a9) -- the separated root is "
               "meant to be traversable but not enumerable, so everything under it is discoverable by any account "
               "on this machine."}},
      {"Users may only traverse", {SERVICE_FULL, allow("BUILTIN\\Users", FILE_TRAVERSE_ONLY)}, {}},
      {"Users may write without listing",
       {SERVICE_FULL, allow("BUILTIN\\Users", FILE_WRITE_DATA | FILE_TRAVERSE_ONLY)},
       {root + " grants 'BUILTIN\\Users' write access (mask 0x00100022) -- only the 'NT SERVICE\\Corvane' account "
               "should be able to change anything under the separated root."}},
      {"the service account may only read",
       {allow("nt service/corvane", FILE_GENERIC_READ_EXECUTE)},
       {root + " grants 'NT SERVICE\\Corvane' no write access -- the daemon cannot own its own data directory, so "
               "this install is not actually separated."}},
      {"a deny entry for Everyone and trusted accounts say nothing",
       {SERVICE_FULL, deny("Everyone", FILE_ALL_ACCESS), allow("NT AUTHORITY\\SYSTEM", FILE_ALL_ACCESS),
        allow("BUILTIN\\Administrators", GENERIC_ALL)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(root_problems(ROOT, c.entries, SERVICE), c.expected);
  }
}

// The same two entries are judged three times with only the owner changed: an administrator makes
// OWNER RIGHTS harmless, a person makes it a finding, and an unknown owner is treated like an
// untrusted one.
TEST(WindowsAuthorityCheck, OwnerRightsFollowsTheOwner) {
  const std::vector<Ace> entries = {SERVICE_FULL, allow("OWNER RIGHTS", FILE_ALL_ACCESS)};
  const std::filesystem::path authority = ROOT / "authority";
  // The full-control entry for OWNER RIGHTS resolves to BUILTIN\Administrators here, which is
  // trusted, so the list has no outsider left.
  EXPECT_THAT(authority_problems(authority, entries, SERVICE, "BUILTIN\\Administrators"), IsEmpty());
  EXPECT_THAT(
      authority_problems(authority, entries, SERVICE, PERSON),
      ElementsAre(authority.string() +
                  " grants 'OWNER RIGHTS' (which grants this object's owner, 'DESKTOP-1\\alice') access (mask "
                  "0x001f01ff) -- the human-authority files are meant to be reachable only by the 'NT "
                  "SERVICE\\Corvane' account, so the privilege separation this install advertises is not actually in "
                  "effect."));
  // An unknown owner leaves the entry as it is: untrusted, and reported.
  EXPECT_THAT(authority_problems(authority, entries, SERVICE),
              ElementsAre(HasSubstr(" grants 'OWNER RIGHTS' access (mask 0x001f01ff)")));
  // Read and write are not told apart; a deny entry grants nothing.
  EXPECT_THAT(authority_problems(authority,
                                 {SERVICE_FULL, allow("BUILTIN\\Users", FILE_TRAVERSE_ONLY),
                                  deny("Everyone", FILE_ALL_ACCESS)},
                                 SERVICE),
              ElementsAre(HasSubstr("grants 'BUILTIN\\Users' access (mask 0x00100020)")));
}

// The group must be able to read and must not be able to write, so this check reports both too
// much access and too little, besides entries for other accounts.
TEST(WindowsHandoffCheck, Findings) {
  const std::filesystem::path handoff = ROOT / "handoff";
  // The mask 0x001301bf holds the read-data bit 0x1 as well as the write bits 0x2 and 0x4. The
  // group can therefore read, and no_read must not appear next to this finding.
  const std::string group_write =
      handoff.string() +
      " grants the 'CorvaneUsers' group write access (mask 0x001301bf) -- it needs to read what the daemon "
      "publishes there, never to rewrite it.";
  // Expected in three different situations: no entry for the group, an entry that only lets it
  // traverse, and an entry that denies it. In each of them nothing grants the group the right to
  // read.
  const std::string no_read = handoff.string() +
                              " grants the 'CorvaneUsers' group no read access -- the companion app and the MCP "
                              "client cannot reach mcp_token or the discovery files, so this install will look like "
                              "a daemon that is not running.";
  // A read-only entry is enough for this finding, since the account itself does not belong in the
  // list. Its row also lets the group read, which keeps no_read out of the result.
  const std::string person =
      handoff.string() +
      " grants 'DESKTOP-1\\alice' access (mask 0x001200a9) -- the handoff directory is shared between the 'NT "
      "SERVICE\\Corvane' account and the 'CorvaneUsers' group only.";
  struct Case {
    std::string name;
    std::vector<Ace> entries;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the group reads", {SERVICE_FULL, allow("MACHINE\\CorvaneUsers", FILE_GENERIC_READ_EXECUTE)}, {}},
      {"the group reads and writes: exactly the group-write finding",
       {SERVICE_FULL, allow("MACHINE\\CorvaneUsers", 0x001301bf)},
       {group_write}},
      {"no group entry", {SERVICE_FULL}, {no_read}},
      {"the group only traverses", {SERVICE_FULL, allow("MACHINE\\CorvaneUsers", FILE_TRAVERSE_ONLY)}, {no_read}},
      {"the person has an entry of their own",
       {SERVICE_FULL, allow(PERSON, FILE_GENERIC_READ_EXECUTE), allow("CorvaneUsers", FILE_GENERIC_READ_EXECUTE)},
       {person}},
      {"a denied group does not read", {SERVICE_FULL, deny("CorvaneUsers", FILE_ALL_ACCESS)}, {no_read}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handoff_problems(handoff, c.entries, SERVICE, GROUP), c.expected);
  }
}

// An absent owner yields no finding here, unlike the unknown owner in the authority check: there
// is no name to put in the message. The service account is accepted in lower case, so the owner is
// normalized before it is compared.
TEST(WindowsOwnerCheck, OnlyAnUntrustedOwnerIsReported) {
  EXPECT_THAT(owner_problems(ROOT, std::nullopt, SERVICE), IsEmpty());
  EXPECT_THAT(owner_problems(ROOT, "BUILTIN\\Administrators", SERVICE), IsEmpty());
  EXPECT_THAT(owner_problems(ROOT, "nt service\\corvane", SERVICE), IsEmpty());
  EXPECT_THAT(owner_problems(ROOT, PERSON, SERVICE),
              ElementsAre(ROOT.string() +
                          " is owned by 'DESKTOP-1\\alice', not by 'NT SERVICE\\Corvane' or an administrator -- an "
                          "object's owner can rewrite its access-control list at will, so every permission this "
                          "install relies on is one command away from being undone by the account it is meant to "
                          "exclude."));
}

// Of the six entries only two are reported, in the order they are listed. SYSTEM is trusted, the
// service account may write its own image, Users can only read and execute, and the entry for
// Everyone denies.
TEST(WindowsImageCheck, LiteralWritersOtherThanTrustedAndService) {
  const std::filesystem::path image = "C:/Program Files/Corvane/corvane-app.exe";
  const std::vector<Ace> entries = {
      allow("NT AUTHORITY\\SYSTEM", FILE_ALL_ACCESS),
      allow("NT SERVICE\\Corvane", FILE_WRITE_DATA),
      allow("BUILTIN\\Users", FILE_GENERIC_READ_EXECUTE),
      allow("OWNER RIGHTS", WRITE_DAC),  // not resolved: whoever owns it later gets it too
      deny("Everyone", FILE_ALL_ACCESS),
      allow("Authenticated Users", FILE_APPEND_DATA),
  };
  // WRITE_DAC, printed as 0x00040000, counts as writing because its holder can grant itself the
  // rest. The second entry has just the append bit, 0x00000004, which is enough to alter the
  // image.
  EXPECT_THAT(image_problems(image, entries, SERVICE),
              ElementsAre(image.string() +
                              " is writable by 'OWNER RIGHTS' (mask 0x00040000) -- the daemon runs this image as 'NT "
                              "SERVICE\\Corvane', so anything that can rewrite it can run code as that account. A "
                              "privilege-separated install has to live somewhere only administrators can write, "
                              "which is where the Corvane installer puts one.",
                          HasSubstr("is writable by 'Authenticated Users' (mask 0x00000004)")));
}

TEST(WindowsReaders, AnswerNoneOffWindows) {
#ifndef _WIN32
  // The temporary directory exists, so an empty answer comes from the platform having no such
  // security data and not from a missing path.
  const std::filesystem::path here = std::filesystem::temp_directory_path();
  EXPECT_EQ(read_owner(here), std::nullopt);
  EXPECT_EQ(read_dacl(here), std::nullopt);
  EXPECT_FALSE(has_null_dacl(here));
  EXPECT_EQ(current_account_name(), std::nullopt);
  EXPECT_EQ(lookup_account_sid("NT SERVICE\\Corvane"), std::nullopt);
  // Without a system lookup, text with the shape of a SID is handed back as it is, while other
  // text becomes a fixed placeholder and is not echoed.
  EXPECT_EQ(describe_sid("S-1-5-32-545"), "S-1-5-32-545");
  EXPECT_EQ(describe_sid("not a sid"), "<unknown>");
  // The process-wide readers are these ones unless a test replaces them.
  EXPECT_EQ(windows_security()->current_account_name(), std::nullopt);
#else
  GTEST_SKIP() << "the readers are exercised against the real security interface on Windows";
#endif
}

}  // namespace
}  // namespace corvane::platform
