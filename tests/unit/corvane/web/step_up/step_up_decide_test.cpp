// The step-up primitives over the real passkey store: when options are
// offered at all, and that a challenge releases only the fingerprint it was
// begun for, once, within its lifetime.
#include "corvane/web/step_up/step_up_decide.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/clock.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/webauthn_ceremonies.hpp"
#include "corvane/web/webauthn_vectors.hpp"

namespace corvane::web {
namespace {

using namespace corvane::testing;

// Used both for signing and for verifying, and its host matches the relying party "localhost" used
// throughout these tests.
constexpr std::string_view ORIGIN = "http://localhost:8765";

class StepUpDecideTest : public InstalledLayout {
 protected:
  // Registers the soft authenticator's passkey for the local principal, the one the step-up calls
  // look up. The challenge is made here and handed over directly, so challenges_ plays no part in
  // enrolment.
  void enrol() {
    const WebAuthnExpectation e{random_bytes(32), std::string(ORIGIN), "localhost", true};
    finish_registration(LOCAL_PRINCIPAL, authenticator_.registration(e, 0x05, 0), e.challenge, e.rp_id, e.origin);
  }

  // Begins a ceremony and returns the authenticator's answer to it.
  json begin_and_sign(const std::string& subject, const std::string& fingerprint) {
    const auto options = begin_step_up(LOCAL_PRINCIPAL, "localhost", subject, fingerprint, challenges_);
    // Throws because gtest's ASSERT macros can't be used in a function that returns a value.
    if (!options) throw std::runtime_error("no options");
    const json parsed = json::parse(*options);
    const WebAuthnExpectation e{b64u_decode(parsed.at("challenge").get<std::string>()), std::string(ORIGIN),
                                "localhost", true};
    // The counter is raised before use: enrolment passed 0, so the first assertion carries 1.
    // WebAuthn treats a signature counter that fails to rise as a sign of a cloned authenticator.
    return authenticator_.assertion(e, 0x05, ++counter_);
  }

  void verify(const std::string& subject, const std::string& fingerprint, const json& assertion) {
    verify_step_up(LOCAL_PRINCIPAL, "localhost", ORIGIN, subject, fingerprint, assertion, challenges_);
  }

  // Declared before challenges_, which is built from it, since members are initialised in
  // declaration order. Sharing it lets a test move the time the store sees.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  StepUpChallengeStore challenges_{clock_};
  SoftAuthenticator authenticator_;
  std::uint32_t counter_ = 0;
};

TEST_F(StepUpDecideTest, OptionsOnlyWithARelyingPartyAndAPasskey) {
  // Nothing is enrolled yet, so the missing passkey alone withholds the options; after enrol() the
  // empty relying party is the only reason left.
  EXPECT_FALSE(begin_step_up(LOCAL_PRINCIPAL, "localhost", "a1", "fp", challenges_));
  enrol();
  EXPECT_FALSE(begin_step_up(LOCAL_PRINCIPAL, "", "a1", "fp", challenges_));
  const auto options = begin_step_up(LOCAL_PRINCIPAL, "localhost", "a1", "fp", challenges_);
  ASSERT_TRUE(options);
  EXPECT_EQ(json::parse(*options).at("rpId"), "localhost");
}

TEST_F(StepUpDecideTest, ChallengeReleasesItsFingerprintOnceWithinItsLifetime) {
  enrol();
  const json signed_a = begin_and_sign("a1", "fp-a");
  EXPECT_THROW(verify("a1", "fp-b", signed_a), StepUpExpired);
  EXPECT_THROW(verify("a1", "fp-a", signed_a), StepUpExpired) << "a refused attempt spends the challenge";

  const json fresh = begin_and_sign("a1", "fp-a");
  // The attempt under a2 leaves a1's challenge unspent, which is why the same assertion still
  // succeeds on the next line.
  EXPECT_THROW(verify("a2", "fp-a", fresh), StepUpExpired) << "another subject has no challenge";
  EXPECT_NO_THROW(verify("a1", "fp-a", fresh));
  EXPECT_THROW(verify("a1", "fp-a", fresh), StepUpExpired);

  const json slow = begin_and_sign("a1", "fp-a");
  // One second past the lifetime, so that expiry alone explains the refusal: subject, fingerprint
  // and assertion all match.
  clock_->advance(STEP_UP_CHALLENGE_TTL_SECONDS + 1);
  EXPECT_THROW(verify("a1", "fp-a", slow), StepUpExpired);

  // A live challenge with a bad assertion is the verifier's refusal.
  begin_and_sign("a1", "fp-a");
  EXPECT_THROW(verify("a1", "fp-a", json{{"id", "unknown"}}), WebAuthnError);
}

}  // namespace
}  // namespace corvane::web
