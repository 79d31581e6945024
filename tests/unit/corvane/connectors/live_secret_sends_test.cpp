// A local file that carries one of Corvane's own secrets never leaves, in
// whatever form it holds it (encoded, escaped, broken by an invisible
// character or a line break, a recovery code grouped any way), by each way
// content leaves the machine: an upload's local path, an upload's inline
// content, a draft's attachment. A replaced access token counts until it
// expires.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "corvane/clock.hpp"
#include "corvane/connectors/connector_call_fixture.hpp"
#include "corvane/connectors/drive_connector_fixture.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/secrets/live_secrets.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/secret_encodings.hpp"
#include "fakes/gmail_fake.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string REFRESH = "1//0gLiveRefreshToken-forTheseSends";
const std::string MCP_TOKEN = "5f1c0d9e8b7a6f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0f9e8d7c";
// The issued shape, capitals and dashes included, is what gets hashed below; the regrouped forms
// have to lead back to exactly this text.
const std::string CODE = "A1B2-C3D4-E5F6-0789";
const std::string SALT = "salt-of-the-code";
const std::string TOKEN_KIND = "a service sign-in token or client secret";

using testing::percent_encoded;

// Cuts at half the length, rounded down: "abcde" with "-" gives "ab-cde". Neither half holds the
// whole value, so a plain search for it finds nothing.
std::string split_by(const std::string& text, const std::string& insert) {
  return text.substr(0, text.size() / 2) + insert + text.substr(text.size() / 2);
}

struct Form {
  std::string name;
  std::string text;
};

// The base64 prefixes shift the value within the three-byte groups: "secret=" is 7 bytes, so the
// value starts one byte into a group, and "k=" starts it two bytes in. The encoding of the value
// alone would therefore not appear in the text.
std::vector<Form> forms_of(const std::string& value) {
  return {
      {"as it is", "token: " + value},
      {"base64", base64_encode("secret=" + value)},
      {"base64url", base64url_encode("k=" + value)},
      {"hex", to_hex(value)},
      {"percent-encoded", "https://x.example/callback?t=" + percent_encoded(value)},
      {"every byte percent-encoded", percent_encoded(value, true)},
      {"with a zero-width space inside", split_by(value, "\u200B")},
      {"with a line break inside", split_by(value, "\r\n")},
  };
}

class LiveSecretSends : public drive_testing::DriveConnectorTest {
 protected:
  LiveSecretSends() {
    // A record whose access token Google would refresh now, a minute before
    // it expires: the replaced token still opens the account until then.
    oauth_.add_refresh_token(REFRESH);
    // Kept in a member because the refresh later removes this token from the file, while the test
    // still has to send it.
    replaced_ = oauth_.issue_access_token();
    GoogleCredentials credentials = GoogleCredentials::from_file_text(testing::read_file(token_path_));
    credentials.token = replaced_;
    credentials.refresh_token = REFRESH;
    // Thirty seconds falls within the last minute, so the next use refreshes the token, yet leaves
    // it valid until the test moves the clock by 31.
    credentials.expiry = token_clock_->now() + std::chrono::seconds(30);
    testing::write_file(token_path_, credentials.to_file_text());
    {
      // Expiry is judged by the guard's clock, so it gets the one the test can advance. The inner
      // block ends the lock before the rest of the setup runs, and guard is declared first so that
      // it outlives the lock on its mutex.
      const auto guard = token_file_guard(token_path_);
      std::lock_guard lock(guard->kept_mutex);
      guard->clock = token_clock_;
    }
    gmail_client_->set_home_directory(env_.home.path());
    gmail_connector_.set_clock(clock_);
    gmail_connector_.set_gate_runtime(runtime());
    gmail_connector_.set_protected_directory(env_.home.path() / ".corvane");
    install(false);
  }

  // The refusal of sending ~/Documents/notes.txt holding `content` by `way`,
  // or "" when it reached a card.
  std::string send(const std::string& way, const std::string& content) {
    // The secret sits between ordinary lines, so a refusal has to come from finding it within the
    // content, not from matching the whole file.
    testing::write_file(env_.home.path() / "Documents/notes.txt", "Meeting notes.\n" + content + "\nThanks.\n");
    const std::string file = "~/Documents/notes.txt";
    std::function<void()> call;
    if (way == "upload") {
      call = [&] { connector_.call("drive_upload_file", json{{"local_path", file}}); };
    } else if (way == "inline upload") {
      const std::string bytes = testing::read_file(env_.home.path() / "Documents/notes.txt");
      // bytes is captured by value because it goes out of scope before call runs; file lives to
      // the end of the function and can be held by reference.
      call = [&, bytes] {
        connector_.call("drive_upload_file", json{{"content_base64", base64_encode(bytes)}, {"name", "notes.txt"}});
      };
    } else {
      call = [&] {
        gmail_connector_.call("gmail_create_draft_with_attachments",
                              json{{"to", "bo@example.com"}, {"subject", "Notes"}, {"body", "See"},
                                   {"attachments", json::array({file}).dump()}});
      };
    }
    // Counted before the call, since cards from earlier sends add up: a refusal must leave the
    // number unchanged, and a send that passes must add exactly one.
    const std::size_t shown = ui_->cards_shown();
    try {
      call();
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(ui_->cards_shown(), shown);
      return public_message(error);
    } catch (const GateDeniedError&) {
    }
    // Reached when the gate denied the card or the call returned normally. Either way the content
    // passed the secret check; any other exception leaves send and fails the test.
    EXPECT_EQ(ui_->cards_shown(), shown + 1);
    return {};
  }

  std::string replaced_;
  std::shared_ptr<ManualClock> token_clock_ = std::make_shared<ManualClock>(1000.0, std::chrono::system_clock::now());
  fakes::GmailFake gmail_{rest_, [this](const std::string& token) { return oauth_.is_valid_access_token(token); }};
  std::shared_ptr<GmailClient> gmail_client_ =
      std::make_shared<GmailClient>(json{{"installed", oauth_.google_section()}}, token_path_);
  // Declared after gmail_client_, because members are built in the order of declaration and this
  // one is built from that pointer.
  GmailConnector gmail_connector_{gmail_client_};
};

// send and refusal_of both compare these names as text and treat an unknown one as a draft
// attachment, so a new way needs a branch in each.
const std::vector<std::string> WAYS = {"upload", "inline upload", "draft attachment"};

// Gives the whole message, so the test also pins its wording: the argument at fault comes first,
// and a file is named by the ~ path the caller gave, not by its place on disk.
std::string refusal_of(const std::string& way, const std::string& kind) {
  const std::string held = " holds one of Corvane's own secrets (" + kind + "); ";
  if (way == "upload") {
    return "local_path: '~/Documents/notes.txt'" + held + "files carrying them are never uploaded. Choose a different file.";
  }
  if (way == "inline upload") {
    return "content_base64: the content" + held + "content carrying them is never uploaded. Send other content.";
  }
  return "attachments: '~/Documents/notes.txt'" + held + "files carrying them are never attached. Choose a different file.";
}

TEST_F(LiveSecretSends, EachSecretInEachFormIsRefusedOnEachWayOut) {
  // The daemon's other holders, as they register their secrets.
  const SecretSourceHandle mcp = register_secret_source([](SecretList& list) { list.add("the MCP token", MCP_TOKEN); });
  // The source hands over the salt and a hash, not the code, so a code in the file can be
  // recognised only by hashing text brought back to the issued shape.
  const SecretSourceHandle codes = register_secret_source(
      [](SecretList& list) { list.add_salted_code("a recovery code", SALT, sha256_hex(SALT + CODE)); });
  // Has to come before the sends: it makes the refresh happen, after which the token file no
  // longer holds replaced_. Without it the replaced token's rows would merely test the current
  // one.
  client_->check_connection();
  ASSERT_EQ(testing::read_file(token_path_).find(replaced_), std::string::npos) << "the token was not refreshed";

  struct Secret {
    std::string name;
    std::string kind;
    std::vector<Form> forms;
  };
  // Three secrets in eight forms and the recovery code in five make 29 texts, each sent three
  // ways: 87 sends.
  const std::vector<Secret> secrets = {
      {"the refresh token", TOKEN_KIND, forms_of(REFRESH)},
      {"the MCP token", "the MCP token", forms_of(MCP_TOKEN)},
      {"the access token a refresh replaced", TOKEN_KIND, forms_of(replaced_)},
      {"the recovery code",
       "a recovery code",
       {{"as issued", "code " + CODE},
        {"with spaces", "A1B2 C3D4 E5F6 0789"},
        {"without dashes", "a1b2c3d4e5f60789"},
        {"in pairs", "A1 B2 C3 D4 E5 F6 07 89"},
        {"with a zero-width space and a line break", "A1B2-C3D4\u200B-E5F6-\n0789"}}},
  };
  for (const auto& secret : secrets) {
    for (const auto& form : secret.forms) {
      for (const auto& way : WAYS) {
        SCOPED_TRACE(secret.name + " " + form.name + ", by " + way);
        EXPECT_EQ(send(way, form.text), refusal_of(way, secret.kind));
      }
    }
  }
  // The same file without a secret goes to its card.
  for (const auto& way : WAYS) {
    SCOPED_TRACE("clean, by " + way);
    // This text begins like the refresh token but is registered nowhere, so it shows that a
    // refusal depends on the values held, not on the look of a token.
    EXPECT_EQ(send(way, "token: 1//0gAnotherTokenAltogether-x"), "");
  }
  // Once the replaced access token has expired, it opens nothing.
  token_clock_->advance(31);
  for (const auto& way : WAYS) {
    SCOPED_TRACE("the expired access token, by " + way);
    // The same text was refused in the "as it is" row, so the clock alone makes the difference.
    EXPECT_EQ(send(way, "token: " + replaced_), "");
  }
  // Also covers the attachments that reached a card: none of them became a draft.
  EXPECT_TRUE(gmail_.drafts().empty());
}

}  // namespace
}  // namespace corvane::connectors
