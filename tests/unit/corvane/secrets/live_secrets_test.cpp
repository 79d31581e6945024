// The scan of content for the daemon's live secrets: each registered value
// found wherever it sits, across the pieces content arrives in, recovery
// codes by their salted digest in any case; nothing once its holder is gone,
// nothing below the length floor.
#include "corvane/secrets/live_secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "corvane/crypto_util.hpp"
#include "corvane/secret_encodings.hpp"

namespace corvane {
namespace {

// These 38 bytes mix upper and lower case with slashes and a dash, so a token must be matched with
// its case intact, unlike the recovery code below.
const std::string REFRESH = "1//0gLiveRefreshToken-Abcdefghijklmnop";
// The length 13 is given because the literal starts with a NUL byte and would otherwise be taken
// as empty; 19 more bytes make the key 32 long. The bytes outside printable ASCII require the scan
// to compare raw bytes rather than text.
const std::string KEY = std::string("\x00\x01key-bytes\xff\xfe", 13) + std::string(19, '\x7f');
// The digests registered below are taken over exactly this spelling, upper case with dashes. The
// code in another case or grouping can match only if the scan brings it back to this spelling
// before hashing.
const std::string CODE = "A1B2-C3D4-E5F6-0789";
const std::string SALT = "salt-bytes";

// Feeds one scan with consecutive slices and asks for the result once at the end, so a secret
// lying across a cut is found only if the scan carries state between feeds. The last slice may be
// shorter: 16 bytes by 7 give 7, 7 and 2. `piece` must not be 0 for non-empty content, or the loop
// would not advance.
std::optional<std::string> scan_in_pieces(const std::string& content, std::size_t piece) {
  SecretScan scan;
  for (std::size_t at = 0; at < content.size(); at += piece) scan.feed(std::string_view(content).substr(at, piece));
  return scan.found();
}

TEST(LiveSecrets, FindsEveryLiveSecretHoweverTheContentIsCut) {
  // Held in an optional so that the test can destroy the handle midway with reset() and then look
  // for the same token again.
  std::optional<SecretSourceHandle> holder = register_secret_source([](SecretList& list) {
    list.add("a service sign-in token", REFRESH);
    list.add("the audit log's key", KEY);
    list.add("a short value", "short-secret");  // under the floor: too common to tell
    // Only a label, the salt and a digest are handed over here, so the code's own text cannot be
    // searched for: candidates met in the content have to be hashed and compared.
    list.add_salted_code("a recovery code", SALT, sha256_hex(SALT + CODE));
  });
  std::string lower = CODE;
  // The parameter is unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Puts the secret far from the start: "refresh=" adds 8 bytes, so the token begins at byte 5008.
  // In pieces of 7 that is 3 bytes into a piece, and its 38 bytes run over six pieces.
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
    // The same answer is required for content fed whole, in sevens and byte by byte; the last
    // leaves no piece holding more than one byte of a secret.
    for (const std::size_t piece : {c.content.size(), std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(scan_in_pieces(c.content, piece), c.found);
    }
  }
  // A holder gone takes its secrets with it.
  holder.reset();
  // The token was found in such filler while the handle lived, so an empty result here can only
  // come from the reset.
  EXPECT_EQ(find_live_secret(filler + REFRESH), std::nullopt);
}

using testing::percent_encoded;

// Writes a byte-order mark, then each byte followed by a zero byte: "re" becomes FF FE 72 00 65
// 00. This holds for ASCII only, since each byte of a longer UTF-8 character would become a
// character of its own.
std::string utf16le(const std::string& ascii) {
  std::string out("\xFF\xFE", 2);
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// `text` with `insert` after every `step` bytes.
std::string broken(const std::string& text, std::size_t step, const std::string& insert) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The test on `i` keeps the insert from the front, and none follows the last byte: "abcdef"
    // with step 3 and "-" gives "abc-def". `step` must not be 0, as it is a divisor.
    if (i > 0 && i % step == 0) out += insert;
    out += text[i];
  }
  return out;
}

// A secret leaves in whatever form a file holds it: encoded, escaped for a
// URL, as UTF-16 text, wrapped or with invisible characters inside; a
// recovery code however it is grouped. Each form is found inside other
// text at every offset an encoding can put it, and across pieces.
TEST(LiveSecrets, FindsEachSecretInItsCommonFormsAndGroupings) {
  // A plain handle is enough here: it has to live until the last scan, and the end of the test
  // releases it.
  SecretSourceHandle holder = register_secret_source([](SecretList& list) {
    list.add("a service sign-in token", REFRESH);
    list.add("the audit log's key", KEY);
    list.add_salted_code("a recovery code", SALT, sha256_hex(SALT + CODE));
  });
  const std::string zwsp = "\u200B";
  const std::string code_digits = "A1B2C3D4E5F60789";
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> found;
  };
  std::vector<Case> cases;
  // Base64 turns 3 bytes into 4 characters, so prefixes of 0, 1 and 2 bytes cover every alignment
  // a secret can have; a fourth length would repeat the first.
  for (const std::string prefix : {"", "x", "xy"}) {
    // The same bytes behind one or two others: base64 shifts by a third.
    cases.push_back({"base64 behind '" + prefix + "'", base64_encode(prefix + REFRESH + "\n"), "a service sign-in token"});
    cases.push_back({"base64url behind '" + prefix + "'", base64url_encode(prefix + REFRESH), "a service sign-in token"});
    cases.push_back({"base64 of the key behind '" + prefix + "'", base64_encode(prefix + KEY), "the audit log's key"});
  }
  const std::vector<Case> more = {
      {"base64 wrapped in lines of 76", broken(base64_encode("token: " + REFRESH), 76, "\r\n"), "a service sign-in token"},
      {"hex", "0x" + to_hex(REFRESH), "a service sign-in token"},
      {"upper-case hex of the key", [] {
         // The lambda is called on the spot, so the changed copy can be built inside the
         // initializer list.
         std::string hex = to_hex(KEY);
         for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return hex;
       }(), "the audit log's key"},
      {"percent-encoded in a URL", "https://x.example/?t=" + percent_encoded(REFRESH, false), "a service sign-in token"},
      {"every byte percent-encoded", percent_encoded(REFRESH, true), "a service sign-in token"},
      {"UTF-16 text", utf16le("refresh: " + REFRESH), "a service sign-in token"},
      {"a zero-width space inside", broken(REFRESH, 5, zwsp), "a service sign-in token"},
      {"a soft hyphen and a line break inside", broken(REFRESH, 9, "\u00AD\n"), "a service sign-in token"},
      {"a recovery code with spaces", "code: A1B2 C3D4 E5F6 0789\n", "a recovery code"},
      {"a recovery code without dashes", "code:" + code_digits, "a recovery code"},
      {"a recovery code in pairs across lines", "a1 b2 c3 d4\ne5 f6 07 89", "a recovery code"},
      {"a recovery code with en dashes and a zero-width space", "A1B2\u2013C3D4\u2013E5" + zwsp + "F6\u20130789",
       "a recovery code"},
      {"a recovery code among others", "1111-2222-3333-4444 A1B2-C3D4-E5F6-0789", "a recovery code"},
      {"a recovery code inside a longer run", "9" + code_digits, std::nullopt},
      {"another code grouped the same", "A1B2 C3D4 E5F6 0788", std::nullopt},
      {"the token with a character changed", broken(REFRESH.substr(1), 5, zwsp), std::nullopt},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    for (const std::size_t piece : {c.content.size(), std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      // The leading text is 18 bytes long, while the first piece size is that of the form alone. A
      // form of 19 bytes is thus cut after its first byte even in the coarsest run, and no form
      // starts at offset 0.
      EXPECT_EQ(scan_in_pieces("Some text before. " + c.content + " and after.", piece), c.found);
    }
  }
}

TEST(LiveSecrets, ARecordGivesTheValuesUnderSecretKeys) {
  // Secrets sit at the top level, in a nested object and in a list under a key with capitals;
  // addresses, an id, a date and scopes stand beside them and must stay out, although "token_uri"
  // contains "token".
  const std::string record = R"({"token": "ya29.access-token-value", "refresh_token": "1//refresh-token-value",
      "token_uri": "https://oauth2.googleapis.com/token", "client_id": "client-id-1234567890.apps",
      "expiry": "2030-01-01T00:00:00Z", "installed": {"client_secret": "GOCSPX-client-secret"},
      "scopes": ["https://www.googleapis.com/auth/drive"], "Private_Key": ["-----BEGIN KEY-----abc"]})";
  SecretList list;
  add_record_secrets(list, "kind", record);
  // Text that does not parse as a record must add nothing, even where it spells out a secret key
  // and a value.
  add_record_secrets(list, "kind", "not a record, refresh_token=1//refresh-token-elsewhere");
  std::set<std::string> values;
  // Only the bytes are compared, through a set, so the order in which values were collected and
  // any repeats do not matter.
  for (const auto& value : list.values()) values.insert(value.bytes);
  EXPECT_EQ(values, (std::set<std::string>{"ya29.access-token-value", "1//refresh-token-value", "GOCSPX-client-secret",
                                           "-----BEGIN KEY-----abc"}));
}

}  // namespace
}  // namespace corvane
