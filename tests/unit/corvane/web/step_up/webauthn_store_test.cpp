// Tests of the passkey store: what a stored file lists, replacing and
// removing entries, owner-only writes, and one principal's file per principal.
#include "corvane/web/step_up/webauthn_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::write_file;

// Runs the store's free functions against a real file in an installed-layout fixture. passkey()
// builds entries and ids() reduces a list to its ids, so one comparison covers both content and
// order. The reading tests write raw JSON at the path from file() and then ask the store what it
// sees. The writing tests go through add_credential and remove_credential and then look at the
// listed entries, the file's text or its mode bits.
WebAuthnCredential passkey(std::string id, long long sign_count = 0, std::string label = "Passkey") {
  WebAuthnCredential credential;
  credential.credential_id = std::move(id);
  credential.public_key = "pQECAyYgASFYIA";
  credential.sign_count = sign_count;
  credential.device_type = "multi_device";
  credential.backed_up = true;
  credential.label = std::move(label);
  // The quarter second shows whether the store keeps fractions of a second. It is exact in binary,
  // so the round trip can be compared with EXPECT_EQ.
  credential.created_at = 1700000000.25;
  return credential;
}

std::vector<std::string> ids(const std::vector<WebAuthnCredential>& credentials) {
  std::vector<std::string> out;
  for (const auto& credential : credentials) out.push_back(credential.credential_id);
  return out;
}

class PasskeyStore : public testing::InstalledLayout {
 protected:
  // Must lead to the same path the store uses. If the two differed, JSON written here by hand
  // would go unseen and the cases that expect entries would fail.
  fs::path file() const { return authority_dir(LOCAL_PRINCIPAL) / CREDENTIALS_FILE_NAME; }
};

TEST_F(PasskeyStore, ReadsWhatIsUsableAndSkipsTheRest) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: no file
    std::vector<std::string> expected;
    bool warns;
  };
  // The warning separates two kinds of bad content: text that does not parse is logged, while JSON
  // that parses but has the wrong shape is passed over silently. A bad entry costs that entry
  // alone; the good one beside it is still listed.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}, false},
      {"an entry without public_key beside a valid one",
       R"({"credentials": [{"credential_id": "bad"}, {"credential_id": "good", "public_key": "k"}]})", {"good"},
       false},
      {"entries that are no objects or lack an id",
       R"({"credentials": ["x", 3, null, {"public_key": "k"}, {"credential_id": "", "public_key": "k"},
           {"credential_id": 7, "public_key": "k"}, {"credential_id": "ok", "public_key": "k"}]})",
       {"ok"}, false},
      {"a top level that is no object", R"([{"credential_id": "a", "public_key": "k"}])", {}, false},
      {"credentials that are no list", R"({"credentials": {"credential_id": "a", "public_key": "k"}})", {}, false},
      {"not JSON", "{\"credentials\": [", {}, true},
      {"an empty file", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case stored. With no file there, fs::remove returns false instead
    // of throwing, so the first case passes through here too.
    fs::remove(file());
    if (c.stored) write_file(file(), *c.stored);
    // A new capture for each case, so a warning from an earlier case cannot satisfy or spoil this
    // one.
    testing::LogCapture logs;
    EXPECT_EQ(ids(list_credentials(LOCAL_PRINCIPAL)), c.expected);
    EXPECT_EQ(has_credentials(LOCAL_PRINCIPAL), !c.expected.empty());
    EXPECT_EQ(logs.contains("Could not read WebAuthn credentials for local -- treating as none enrolled"), c.warns);
  }
}

TEST_F(PasskeyStore, AnUnreadableFileReadsAsNoneEnrolled) {
  fs::create_directories(file());  // a directory cannot be read as a file
  testing::LogCapture logs;
  EXPECT_FALSE(has_credentials(LOCAL_PRINCIPAL));
  EXPECT_TRUE(logs.contains("Could not read WebAuthn credentials for local -- treating as none enrolled"));
}

TEST_F(PasskeyStore, MissingOptionalFieldsTakeTheirDefaults) {
  // sign_count and backed_up are present with the wrong type, while device_type, label and
  // created_at are absent. Both kinds of gap must end in the defaults and must not drop the entry.
  write_file(file(), R"({"credentials": [{"credential_id": "a", "public_key": "k", "sign_count": "many",
                                          "backed_up": "yes"}]})");
  const auto credentials = list_credentials(LOCAL_PRINCIPAL);
  // Asserted, because the lines below index the first element.
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_EQ(credentials[0].sign_count, 0);
  EXPECT_EQ(credentials[0].device_type, "single_device");
  EXPECT_FALSE(credentials[0].backed_up);
  EXPECT_EQ(credentials[0].label, "Passkey");
  EXPECT_EQ(credentials[0].created_at, 0.0);
}

TEST_F(PasskeyStore, AddRoundTripsInOrderAndReplacesTheSameId) {
  add_credential(LOCAL_PRINCIPAL, passkey("first", 0, "Laptop"));
  add_credential(LOCAL_PRINCIPAL, passkey("second", 0, "Phone"));
  // Uses the id "first" again with a count of 9. The entry has to change in place: removing and
  // appending would list second, first.
  add_credential(LOCAL_PRINCIPAL, passkey("first", 9, "Laptop again"));

  const auto credentials = list_credentials(LOCAL_PRINCIPAL);
  EXPECT_EQ(ids(credentials), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(credentials[0].sign_count, 9);
  EXPECT_EQ(credentials[0].label, "Laptop again");
  WebAuthnCredential expected = passkey("second", 0, "Phone");
  EXPECT_EQ(credentials[1].public_key, expected.public_key);
  EXPECT_EQ(credentials[1].device_type, expected.device_type);
  EXPECT_EQ(credentials[1].backed_up, expected.backed_up);
  EXPECT_EQ(credentials[1].created_at, expected.created_at);

  EXPECT_EQ(testing::mode_of(file()), 0600u);
  EXPECT_EQ(testing::mode_of(file().parent_path()), 0700u);
  // ordered_json keeps the keys as they stand in the file. The plain json type sorts them by name,
  // which would hide the written order checked below.
  const auto stored = nlohmann::ordered_json::parse(read_file(file()));
  ASSERT_EQ(stored.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& item : stored["credentials"][1].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"credential_id", "public_key", "sign_count", "device_type", "backed_up",
                                            "label", "created_at"}));
}

TEST_F(PasskeyStore, RemoveRewritesOnlyWhenSomethingWentAway) {
  add_credential(LOCAL_PRINCIPAL, passkey("a"));
  add_credential(LOCAL_PRINCIPAL, passkey("b"));
  const std::string before = read_file(file());

  // An id that matches nothing reports false and leaves the file's content byte for byte as it
  // was.
  EXPECT_FALSE(remove_credential(LOCAL_PRINCIPAL, "unknown"));
  EXPECT_EQ(read_file(file()), before);

  EXPECT_TRUE(remove_credential(LOCAL_PRINCIPAL, "a"));
  EXPECT_EQ(ids(list_credentials(LOCAL_PRINCIPAL)), std::vector<std::string>{"b"});
  // The second removal of the same id finds nothing, so the result tells whether an entry really
  // went away.
  EXPECT_FALSE(remove_credential(LOCAL_PRINCIPAL, "a"));
}

TEST_F(PasskeyStore, EachPrincipalHasItsOwnFile) {
  const Principal alice{"alice@example.com", "alice@example.com", "Alice", false};
  add_credential(alice, passkey("alices"));

  EXPECT_TRUE(has_credentials(alice));
  EXPECT_FALSE(has_credentials(LOCAL_PRINCIPAL));
  EXPECT_TRUE(fs::exists(authority_dir(alice) / CREDENTIALS_FILE_NAME));
  EXPECT_NE(authority_dir(alice), authority_dir(LOCAL_PRINCIPAL));
}

}  // namespace
}  // namespace corvane::web
