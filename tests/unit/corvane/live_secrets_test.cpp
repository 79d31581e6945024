// The scan of content for the daemon's live secrets: each registered value
// found wherever it sits, across the pieces content arrives in, recovery
// codes by their salted digest in any case; nothing once its holder is gone,
// nothing below the length floor.
#include "corvane/live_secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "corvane/crypto_util.hpp"

namespace corvane {
namespace {

const std::string REFRESH = "1//0gLiveRefreshToken-Abcdefghijklmnop";
// The length 13 is passed because the first byte is NUL, where a plain C string would end. With
// the 19 bytes after it the key has 32 bytes.
const std::string KEY = std::string("\x00\x01key-bytes\xff\xfe", 13) + std::string(19, '\x7f');
const std::string CODE = "A1B2-C3D4-E5F6-0789";
const std::string SALT = "salt-bytes";

// Feeds one SecretScan with slices of at most `piece` bytes, so that a secret can lie across
// several feeds. `piece` must be above zero, or the loop would not advance.
std::optional<std::string> scan_in_pieces(const std::string& content, std::size_t piece) {
  SecretScan scan;
  for (std::size_t at = 0; at < content.size(); at += piece) scan.feed(std::string_view(content).substr(at, piece));
  return scan.found();
}

TEST(LiveSecrets, FindsEveryLiveSecretHoweverTheContentIsCut) {
  // Held in an optional so that the test can end the registration by hand, before the scope ends.
  std::optional<SecretSourceHandle> holder = register_secret_source([](SecretList& list) {
    list.add("a service sign-in token", REFRESH);
    list.add("the audit log's key", KEY);
    list.add("a short value", "short-secret");  // under the floor: too common to tell
    // Only the digest of the salt and the upper-case code is registered, so the lower-case row can
    // match only if the scan evens out the case.
    list.add_salted_code("a recovery code", SALT, sha256_hex(SALT + CODE));
  });
  std::string lower = CODE;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string filler(5000, 'f');
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"a token inside text", filler + "refresh=" + REFRESH + ";" + filler, "a service sign-in token"},
      {"a binary key", filler + KEY + filler, "the audit log's key"},
      {"a recovery code in lower case", "code: " + lower + "\n", "a recovery code"},
      {"another code of that form", "code: A1B2-C3D4-E5F6-0788\n", std::nullopt},
      {"a value under the floor", "short-secret", std::nullopt},
      {"a token cut short", filler + REFRESH.substr(0, REFRESH.size() - 1), std::nullopt},
  };
  for (const auto& c : cases) {
    // The 38 bytes of REFRESH span at least six pieces of 7, and in pieces of 1 no feed holds more
    // than one byte of it.
    for (const std::size_t piece : {c.content.size(), std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(scan_in_pieces(c.content, piece), c.found);
    }
  }
  // A holder gone takes its secrets with it.
  holder.reset();
  // The text still holds the whole token, so finding nothing shows that the registration is gone.
  EXPECT_EQ(find_live_secret(filler + REFRESH), std::nullopt);
}

TEST(LiveSecrets, ARecordGivesTheValuesUnderSecretKeys) {
  // Secret keys count at the top level, inside a nested object, above an array and in mixed case.
  // The values of token_uri, client_id, expiry and scopes must stay out, though some are long
  // enough to look like secrets.
  const std::string record = R"({"token": "ya29.access-token-value", "refresh_token": "1//refresh-token-value",
      "token_uri": "https://oauth2.googleapis.com/token", "client_id": "client-id-1234567890.apps",
      "expiry": "2030-01-01T00:00:00Z", "installed": {"client_secret": "GOCSPX-client-secret"},
      "scopes": ["https://www.googleapis.com/auth/drive"], "Private_Key": ["-----BEGIN KEY-----abc"]})";
  SecretList list;
  add_record_secrets(list, "kind", record);
  // Text that is not JSON adds nothing, even with a secret-looking pair in it: its token is
  // missing from the expected set.
  add_record_secrets(list, "kind", "not a record, refresh_token=1//refresh-token-elsewhere");
  // A set makes the comparison independent of the order in which the values were collected.
  std::set<std::string> values;
  for (const auto& value : list.values()) values.insert(value.bytes);
  EXPECT_EQ(values, (std::set<std::string>{"ya29.access-token-value", "1//refresh-token-value", "GOCSPX-client-secret",
                                           "-----BEGIN KEY-----abc"}));
}

}  // namespace
}  // namespace corvane
