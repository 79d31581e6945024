// The ceremonies over the real passkey store in a temporary home: who the
// options are for, what a registration stores, the errors callers show, and
// the counter rule (a counter that does not advance is a warning, never a
// refusal).
#include "corvane/web/step_up/webauthn_ceremonies.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "corvane/layout_fixture.hpp"
#include "corvane/web/webauthn_vectors.hpp"

namespace corvane::web {
namespace {

using namespace corvane::testing;

// Drives the passkey ceremonies end to end: a recorded or software-made registration is finished
// for a principal, and the store is then read back to see what was kept. Assertions run against
// that stored entry, so a test has to enrol before it verifies, and the counter tests rewrite the
// entry in between. Refusals are compared by their message, and counter warnings through a log
// capture. Alice is the usual owner; other principals show that passkeys are kept apart.
const Principal ALICE{"alice", "alice@example.com", "Alice", false};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only WebAuthnError is turned into text. Another exception escapes and fails the test, so a row
// cannot pass on an unexpected kind of failure.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const WebAuthnError& e) {
    return e.what();
  }
  return "no error";
}

class WebAuthnCeremonies : public InstalledLayout {
 protected:
  // Enrols the vector's registration for `who` and returns the vector.
  json enrol(const std::string& name, const Principal& who = ALICE) {
    auto vector = load_webauthn_vector(name);
    const auto e = expectation_for(vector, "registration");
    // Nothing is caught here: a vector that does not verify makes the calling test fail at once.
    finish_registration(who, vector["registration"]["credential"], e.challenge, e.rp_id, e.origin);
    return vector;
  }

  void verify(const json& vector, const Principal& who = ALICE) {
    const auto e = expectation_for(vector, "authentication");
    verify_assertion(who, vector["authentication"]["credential"], e.challenge, e.rp_id, e.origin);
  }

  // Works on the first listed passkey, so one must be enrolled; at(0) throws otherwise. Adding a
  // passkey whose id is already stored replaces its entry, which makes this an update.
  void set_stored_count(long long count) {
    auto stored = list_credentials(ALICE).at(0);
    stored.sign_count = count;
    add_credential(ALICE, stored);
  }
};

TEST_F(WebAuthnCeremonies, RegistrationOptionsNameThePrincipalAndExcludeItsPasskeys) {
  // The user name falls back from e-mail to display name to id, and the display name from display
  // name to e-mail to id, so the id-only principal shows as dave twice.
  const struct {
    const char* name;
    Principal principal;
    const char* user_name;
    const char* display_name;
  } cases[] = {
      {"e-mail and display name", ALICE, "alice@example.com", "Alice"},
      {"display name only", {"bob", "", "Bob", false}, "Bob", "Bob"},
      {"e-mail only", {"carol", "carol@example.com", "", false}, "carol@example.com", "carol@example.com"},
      {"id only", {"dave", "", "", false}, "dave", "dave"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = begin_registration(c.principal, "localhost", "Corvane");
    const auto parsed = json::parse(options.json);
    EXPECT_EQ(parsed["rp"], json({{"name", "Corvane"}, {"id", "localhost"}}));
    EXPECT_EQ(parsed["user"], json({{"id", base64url_encode(c.principal.id)},
                                    {"name", c.user_name},
                                    {"displayName", c.display_name}}));
    // The raw challenge bytes are handed back next to the JSON, which carries the same bytes as
    // base64url.
    EXPECT_EQ(parsed["challenge"], base64url_encode(options.challenge));
    EXPECT_EQ(parsed["excludeCredentials"], json::array());
    EXPECT_EQ(parsed["authenticatorSelection"]["authenticatorAttachment"], "platform");
    EXPECT_EQ(parsed["authenticatorSelection"]["residentKey"], "preferred");
    EXPECT_EQ(parsed["authenticatorSelection"]["userVerification"], "required");
    EXPECT_EQ(parsed["attestation"], "none");
  }

  const auto vector = enrol("es256");
  const auto id = vector["registration"]["credential"]["id"];
  const auto again = json::parse(begin_registration(ALICE, "localhost", "Corvane").json);
  EXPECT_EQ(again["excludeCredentials"], json::array({{{"id", id}, {"type", "public-key"}}}));
  // Another principal's passkeys are not theirs to exclude.
  EXPECT_EQ(json::parse(begin_registration({"bob", "", "Bob", false}, "localhost", "Corvane").json)["excludeCredentials"],
            json::array());
}

TEST_F(WebAuthnCeremonies, FinishRegistrationStoresTheVerifiedPasskey) {
  const auto vector = load_webauthn_vector("eddsa");
  const auto e = expectation_for(vector, "registration");
  const auto& credential = vector["registration"]["credential"];
  // Clock readings on either side of the call bracket created_at, so no exact time is needed.
  const double before = now_seconds();
  const auto stored = finish_registration(ALICE, credential, e.challenge, e.rp_id, e.origin, "Work laptop");
  EXPECT_EQ(stored.credential_id, credential["id"]);
  // Verifying the same response directly yields the raw key that the stored entry must hold in
  // base64url.
  const auto verified = verify_registration_response(credential, e);
  EXPECT_EQ(stored.public_key, base64url_encode(verified.credential_public_key));
  EXPECT_EQ(stored.sign_count, 1);
  EXPECT_EQ(stored.device_type, "single_device");
  EXPECT_FALSE(stored.backed_up);
  EXPECT_EQ(stored.label, "Work laptop");
  EXPECT_GE(stored.created_at, before);
  EXPECT_LE(stored.created_at, now_seconds());

  const auto listed = list_credentials(ALICE);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].credential_id, stored.credential_id);
  EXPECT_EQ(listed[0].public_key, stored.public_key);

  // The same passkey again (as after a lost answer) replaces the entry; an
  // empty label reads "Passkey".
  finish_registration(ALICE, credential, e.challenge, e.rp_id, e.origin, "");
  ASSERT_EQ(list_credentials(ALICE).size(), 1u);
  EXPECT_EQ(list_credentials(ALICE)[0].label, "Passkey");
}

TEST_F(WebAuthnCeremonies, RefusedRegistrationStoresNothing) {
  const auto vector = load_webauthn_vector("es256");
  const auto e = expectation_for(vector, "registration");
  const auto& credential = vector["registration"]["credential"];
  // Each row alters one input of an otherwise valid registration. The expected text joins the
  // ceremony's own prefix to the reason given by the relying-party check.
  const struct {
    const char* name;
    std::string challenge;
    std::string origin;
    std::string error;
  } cases[] = {
      {"another challenge", std::string(32, 'x'), e.origin,
       "Registration could not be verified: The challenge does not match the one this server issued."},
      {"another origin", e.challenge, "https://evil.example",
       "Registration could not be verified: The origin does not match this server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { finish_registration(ALICE, credential, c.challenge, e.rp_id, c.origin); }), c.error);
    EXPECT_TRUE(list_credentials(ALICE).empty());
  }
}

TEST_F(WebAuthnCeremonies, AssertionOptionsOnlyWithAPasskey) {
  EXPECT_FALSE(begin_assertion(ALICE, "localhost").has_value());
  const auto es256 = enrol("es256");
  const auto rs256 = enrol("rs256");
  const auto options = begin_assertion(ALICE, "localhost");
  ASSERT_TRUE(options.has_value());
  const auto parsed = json::parse(options->json);
  EXPECT_EQ(parsed["rpId"], "localhost");
  EXPECT_EQ(parsed["userVerification"], "required");
  EXPECT_EQ(parsed["challenge"], base64url_encode(options->challenge));
  // Both passkeys are offered, in the order they were enrolled, whatever their algorithm.
  EXPECT_EQ(parsed["allowCredentials"],
            json::array({{{"id", es256["registration"]["credential"]["id"]}, {"type", "public-key"}},
                         {{"id", rs256["registration"]["credential"]["id"]}, {"type", "public-key"}}}));
  // Alice's two passkeys do not count for bob, so he gets no options at all.
  EXPECT_FALSE(begin_assertion({"bob", "", "", false}, "localhost").has_value());
}

TEST_F(WebAuthnCeremonies, VerifyAssertionFindsTheEnrolledPasskeyOrRefuses) {
  const auto es256 = enrol("es256");
  // Loaded but not enrolled, so its credential id is unknown to the store.
  const auto eddsa = load_webauthn_vector("eddsa");
  const auto e = expectation_for(es256, "authentication");
  json no_id = es256["authentication"]["credential"];
  no_id.erase("id");
  // The first four rows fail at the lookup by principal and id, and share one answer whether the
  // id is foreign, missing or unreadable. The last row finds the passkey and fails in
  // verification, hence the other prefix.
  const struct {
    const char* name;
    Principal principal;
    json credential;
    std::string origin;
    std::string error;
  } cases[] = {
      {"a passkey enrolled elsewhere", ALICE, eddsa["authentication"]["credential"], e.origin,
       "Unknown WebAuthn credential"},
      {"another principal's passkey", {"bob", "", "", false}, es256["authentication"]["credential"], e.origin,
       "Unknown WebAuthn credential"},
      {"no id", ALICE, no_id, e.origin, "Unknown WebAuthn credential"},
      {"not an object", ALICE, json("x"), e.origin, "Unknown WebAuthn credential"},
      {"another origin", ALICE, es256["authentication"]["credential"], "http://localhost:1",
       "Step-up could not be verified: The origin does not match this server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { verify_assertion(c.principal, c.credential, e.challenge, e.rp_id, c.origin); }),
              c.error);
  }
  EXPECT_EQ(list_credentials(ALICE).at(0).sign_count, 1) << "a refused assertion leaves the counter";

  // The untouched assertion carries counter 2 and still passes after the refusals, moving the
  // stored 1 to 2.
  verify(es256);
  EXPECT_EQ(list_credentials(ALICE).at(0).sign_count, 2);
}

// The rule on the counter: a warning when either counter is nonzero and the
// new one is not greater; the assertion stands and its counter is stored.
TEST_F(WebAuthnCeremonies, CounterThatDoesNotAdvanceIsLoggedNotRefused) {
  const std::string WARNING = "WebAuthn sign count did not advance for principal alice, credential ";
  // Stored 1 and sent 2 is the normal course; 5 and 5, 9 and 2, or 4 and 0 give the warning. Zero
  // on both sides gives none, since an authenticator without a counter sends zero each time.
  const struct {
    const char* name;
    long long stored;
    std::uint32_t sent;
    bool warns;
  } cases[] = {
      {"advances", 1, 2, false},        {"from zero", 0, 1, false}, {"stays at zero", 0, 0, false},
      {"stays at 5", 5, 5, true},       {"goes back", 9, 2, true},  {"drops to zero", 4, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator authenticator;
    const WebAuthnExpectation e{random_bytes(32), "http://localhost:8765", "localhost", true};
    // Flags 0x05 are user present (0x01) and user verified (0x04), the latter being required by
    // the expectation. The counter starts at 0 and is overwritten in the store below.
    const auto registration = authenticator.registration(e, 0x05, 0);
    ASSERT_NO_THROW(finish_registration(ALICE, registration, e.challenge, e.rp_id, e.origin));
    const auto id = registration["id"].get<std::string>();
    auto stored = list_credentials(ALICE);
    for (auto& s : stored) {
      if (s.credential_id == id) {
        s.sign_count = c.stored;
        add_credential(ALICE, s);
      }
    }

    // Opened after the setup so that the capture holds the log of the assertion alone.
    LogCapture log;
    EXPECT_NO_THROW(
        verify_assertion(ALICE, authenticator.assertion(e, 0x05, c.sent), e.challenge, e.rp_id, e.origin));
    EXPECT_EQ(log.contains(WARNING + id + " -- possible cloned credential"), c.warns);
    for (const auto& s : list_credentials(ALICE)) {
      if (s.credential_id == id) {
        // The sent value is stored even when it is lower, so 9 becomes 2 and the next comparison
        // starts from 2.
        EXPECT_EQ(s.sign_count, c.sent);
      }
    }
    // Leaves alice without passkeys for the next row.
    remove_credential(ALICE, id);
  }
}

// Chromium's own vector, with the stored counter set past what it sends.
TEST_F(WebAuthnCeremonies, ChromiumAssertionBehindTheStoredCounterStillStands) {
  const auto vector = enrol("rs256");
  // The vector's assertion sends 2, so a stored 5 puts it behind. This has to come after the
  // enrolment, which stores 1.
  set_stored_count(5);
  LogCapture log;
  verify(vector);
  EXPECT_TRUE(log.contains("possible cloned credential"));
  EXPECT_EQ(list_credentials(ALICE).at(0).sign_count, 2);
}

}  // namespace
}  // namespace corvane::web
