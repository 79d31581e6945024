// Tests of challenge binding, the challenge stores on a hand-moved clock,
// the step-up rule, recovery codes and the requirement tracking.
#include "corvane/web/step_up/step_up.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "corvane/crypto_util.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/web/banner_read.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"
#include "corvane/web/step_up/step_up_config.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::testing::read_file;
using corvane::testing::write_file;

// Checks the step-up logic through return values, files on disk and captured log lines. The
// fingerprint tests rebuild the hashed text by hand, and the challenge tests put an entry, advance
// a shared manual clock and pop it. The recovery-code and requirement tests work on files in the
// principal's authority directory: they call the code and read the JSON back, or plant a damaged
// file first. The requirement tests also follow two banner texts, one raised by a switched-off
// requirement and one by a passkey enrolled after a recovery.
bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// --- Fingerprints -------------------------------------------------------------

TEST(StepUpFingerprints, DecisionCoversEveryPart) {
  // With no choice index the last field is empty but its separator stays, so the hashed text ends
  // in allow| and cannot equal the one for index 0, which ends in allow|0.
  const std::string allow = decision_fingerprint("ap1", "local", "allow");
  EXPECT_EQ(allow, sha256_hex("ap1|local|allow|"));
  EXPECT_EQ(decision_fingerprint("ap1", "local", "choice", 2), sha256_hex("ap1|local|choice|2"));
  EXPECT_TRUE(is_sha256_hex(allow));

  // A set drops equal entries, so a size of six proves that no two of these fingerprints are the
  // same.
  const std::set<std::string> distinct = {
      allow,
      decision_fingerprint("ap1", "local", "deny"),
      decision_fingerprint("ap2", "local", "allow"),
      decision_fingerprint("ap1", "alice", "allow"),
      decision_fingerprint("ap1", "local", "allow", 0),
      decision_fingerprint("ap1", "local", "allow", 1),
  };
  EXPECT_EQ(distinct.size(), 6u);
}

TEST(StepUpFingerprints, BatchIgnoresOrderButNotContent) {
  using Items = std::vector<std::pair<std::string, std::string>>;
  // Given in reverse order on purpose: the items are sorted by id and then by result before
  // hashing, so this input is hashed as local|a:deny|b:allow.
  const std::string base = batch_decision_fingerprint("local", Items{{"b", "allow"}, {"a", "deny"}});
  EXPECT_EQ(base, batch_decision_fingerprint("local", Items{{"a", "deny"}, {"b", "allow"}}));
  EXPECT_EQ(base, sha256_hex("local|a:deny|b:allow"));
  // Same approval id: the result decides the order.
  EXPECT_EQ(batch_decision_fingerprint("local", Items{{"a", "deny"}, {"a", "allow"}}),
            sha256_hex("local|a:allow|a:deny"));

  struct Case {
    std::string name;
    std::string principal;
    Items items;
  };
  const std::vector<Case> changed = {
      {"an item added", "local", {{"a", "deny"}, {"b", "allow"}, {"c", "allow"}}},
      {"an allow item dropped", "local", {{"a", "deny"}}},
      {"a deny item dropped", "local", {{"b", "allow"}}},
      {"a result changed", "local", {{"a", "allow"}, {"b", "allow"}}},
      {"another principal", "alice", {{"a", "deny"}, {"b", "allow"}}},
  };
  for (const auto& c : changed) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(batch_decision_fingerprint(c.principal, c.items), base);
  }
}

// --- Challenge stores -----------------------------------------------------------

class ChallengeStores : public ::testing::Test {
 protected:
  // Both stores read this one clock, so advancing it ages their entries without any waiting. It
  // has to stay declared ahead of them, because members are initialised in declaration order and
  // the stores take it in their initialisers.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  StepUpChallengeStore step_up_{clock_};
  RegistrationChallengeStore registrations_{clock_};
};

TEST_F(ChallengeStores, StepUpChallengeIsSingleUseWithinItsLifetime) {
  struct Case {
    std::string name;
    double age;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"fresh", 0, true},
      {"at the limit", 120, true},
      {"121 seconds old", 121, false},
  };
  // The clock is not reset between rows, but age counts from the put: the last row puts at 120,
  // pops at 241 and so finds an entry 121 seconds old.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    step_up_.put("local", "ap1", "challenge-bytes", "fp");
    clock_->advance(c.age);
    const auto entry = step_up_.pop("local", "ap1");
    ASSERT_EQ(entry.has_value(), c.expected);
    if (entry) {
      EXPECT_EQ(entry->challenge, "challenge-bytes");
      EXPECT_EQ(entry->fingerprint, "fp");
    }
    EXPECT_FALSE(step_up_.pop("local", "ap1")) << "a second pop never yields";
  }
}

TEST_F(ChallengeStores, StepUpChallengesAreKeyedByPrincipalAndSubject) {
  step_up_.put("local", "ap1", "first", "fp1");
  step_up_.put("local", "batch:b1", "batch", "fp2");
  step_up_.put("alice", "ap1", "alices", "fp3");
  step_up_.put("local", "ap1", "replacement", "fp4");

  // The subject exists for two other people, yet bob gets nothing, and his attempt does not use up
  // their entries, as the pops below show.
  EXPECT_FALSE(step_up_.pop("bob", "ap1"));
  EXPECT_EQ(step_up_.pop("alice", "ap1")->challenge, "alices");
  EXPECT_EQ(step_up_.pop("local", "batch:b1")->challenge, "batch");
  const auto replaced = step_up_.pop("local", "ap1");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->challenge, "replacement");
  EXPECT_EQ(replaced->fingerprint, "fp4");
}

TEST_F(ChallengeStores, OnePersonsFloodDisplacesOnlyTheirOwnOldestChallenge) {
  step_up_.put("alice", "ap1", "alices", "fp");
  step_up_.put("mallory", "batch:first", "oldest", "fp");
  // 64 live challenges per person: each new batch id past that displaces
  // that person's oldest one.
  for (int i = 0; i < 100; ++i) {
    // Half a second per put gives each entry its own age, so the oldest is well defined. The
    // hundred steps add up to 50 seconds, well inside the 120-second lifetime, so an entry missing
    // below was displaced and did not expire.
    clock_->advance(0.5);
    step_up_.put("mallory", "batch:" + std::to_string(i), "c", "fp");
  }
  EXPECT_EQ(step_up_.pop("alice", "ap1")->challenge, "alices");
  EXPECT_FALSE(step_up_.pop("mallory", "batch:first"));
  // Mallory made 101 puts, batch:first and then 0 to 99. Keeping 64 leaves batch:36 to batch:99,
  // so 35 and 36 test the two sides of that edge.
  EXPECT_FALSE(step_up_.pop("mallory", "batch:35"));
  EXPECT_TRUE(step_up_.pop("mallory", "batch:36"));
  EXPECT_TRUE(step_up_.pop("mallory", "batch:99"));
}

TEST_F(ChallengeStores, RegistrationChallengeLivesFiveMinutesOncePerPrincipal) {
  registrations_.put("local", "old");
  registrations_.put("local", "new", true);
  registrations_.put("alice", "alices");
  // Exactly 300 seconds is still within the lifetime. Alice's entry was put at the same moment, so
  // one more second below takes it past the limit.
  clock_->advance(300);
  const auto entry = registrations_.pop("local");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->challenge, "new");
  EXPECT_TRUE(entry->authorized);
  EXPECT_FALSE(registrations_.pop("local"));

  clock_->advance(1);
  EXPECT_FALSE(registrations_.pop("alice")) << "301 seconds old";

  registrations_.put("local", "plain");
  EXPECT_FALSE(registrations_.pop("local")->authorized) << "not authorized unless said so";
}

// --- The step-up rule ------------------------------------------------------------

TEST(StepUpRule, WhichApprovalsNeedAnAssertion) {
  struct Case {
    std::string gate_kind;
    bool pii;
    bool writes;
    bool writes_and_pii_reads;
    bool writes_and_reads;
  };
  const std::vector<Case> cases = {
      {"popup", false, true, true, true},   {"popup", true, true, true, true},
      {"review", false, false, false, true}, {"review", true, false, true, true},
      {"", true, false, false, false},      {"choice", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gate_kind + (c.pii ? " with personal data" : ""));
    EXPECT_EQ(is_step_up_required(c.gate_kind, c.pii, StepUpScope::writes), c.writes);
    EXPECT_EQ(is_step_up_required(c.gate_kind, c.pii, StepUpScope::writes_and_pii_reads), c.writes_and_pii_reads);
    EXPECT_EQ(is_step_up_required(c.gate_kind, c.pii, StepUpScope::writes_and_reads), c.writes_and_reads);
  }
}

// --- Recovery codes -------------------------------------------------------------

class RecoveryCodes : public testing::InstalledLayout {
 protected:
  fs::path file() const { return authority_dir(LOCAL_PRINCIPAL) / RECOVERY_CODE_FILE_NAME; }
};

TEST(RecoveryCodeMint, HasTheFormOfFourHexGroups) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string code = mint_recovery_code();
    // Four groups of four digits and three dashes make 19 characters, with the dashes at indexes
    // 4, 9 and 14, where j % 5 is 4.
    ASSERT_EQ(code.size(), 19u) << code;
    for (std::size_t j = 0; j < code.size(); ++j) {
      if (j % 5 == 4) {
        ASSERT_EQ(code[j], '-') << code;
      } else {
        ASSERT_NE(std::string("0123456789ABCDEF").find(code[j]), std::string::npos) << code;
      }
    }
    seen.insert(code);
  }
  // Sixteen random hex digits practically never repeat in 50 draws; the loose bound still catches
  // a constant or poorly varying source.
  EXPECT_GT(seen.size(), 45u) << "codes come from a random source";
}

TEST_F(RecoveryCodes, TypedFormsAcceptedOnceAndOnlyForTheLiveCode) {
  const std::string code = "0A1B-2C3D-4E5F-6789";
  struct Case {
    std::string name;
    std::string typed;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as shown", code, true},
      {"lower case with blanks around", "  0a1b-2c3d-4e5f-6789 \n", true},
      {"without its dashes", "0A1B2C3D4E5F6789", false},
      {"another code", "0A1B-2C3D-4E5F-6788", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_recovery_code(LOCAL_PRINCIPAL, code);
    EXPECT_TRUE(has_recovery_code(LOCAL_PRINCIPAL));
    EXPECT_EQ(consume_recovery_code(LOCAL_PRINCIPAL, c.typed), c.accepted);
    // Acceptance and presence are opposites: a spent code no longer counts as present, while after
    // a refusal it is still there.
    EXPECT_EQ(has_recovery_code(LOCAL_PRINCIPAL), !c.accepted);
    if (c.accepted) {
      EXPECT_FALSE(consume_recovery_code(LOCAL_PRINCIPAL, code)) << "a spent code stays spent";
    } else {
      EXPECT_TRUE(consume_recovery_code(LOCAL_PRINCIPAL, code)) << "a wrong try does not spend the code";
    }
  }
}

TEST_F(RecoveryCodes, OnlyASaltedDigestIsStoredOwnerOnly) {
  EXPECT_FALSE(has_recovery_code(LOCAL_PRINCIPAL));
  const std::string code = generate_recovery_code(LOCAL_PRINCIPAL);

  const std::string text = read_file(file());
  std::string bare = code;
  std::erase(bare, '-');
  for (const std::string& form : {code, bare}) {
    std::string lower = form;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(text.find(form), std::string::npos);
    EXPECT_EQ(text.find(lower), std::string::npos);
  }
  EXPECT_EQ(testing::mode_of(file()), 0600u);
  const auto stored = json::parse(text);
  const std::string salt = stored["salt"];
  ASSERT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string salt_bytes;
  for (std::size_t i = 0; i < salt.size(); i += 2) {
    // The digest is taken over the raw salt bytes and not their hex text, so each pair of digits
    // is turned back into one byte: 0a becomes the byte 10.
    salt_bytes += static_cast<char>(std::stoi(salt.substr(i, 2), nullptr, 16));
  }
  // The code is hashed in its shown form, upper case with dashes, which is why lower-case input
  // has to be brought to that form before it can match.
  EXPECT_EQ(stored["digest"], sha256_hex(salt_bytes + code));
  EXPECT_TRUE(stored["used_at"].is_null());
  const double created_at = stored["created_at"];
  EXPECT_GT(created_at, 1.6e9);

  // The JSON in stored was parsed before this call, so the comparisons below set the file before
  // use against the file after it.
  ASSERT_TRUE(consume_recovery_code(LOCAL_PRINCIPAL, code));
  const auto spent = json::parse(read_file(file()));
  EXPECT_EQ(spent["salt"], stored["salt"]);
  EXPECT_EQ(spent["digest"], stored["digest"]);
  EXPECT_EQ(spent["created_at"], stored["created_at"]);
  EXPECT_TRUE(spent["used_at"].is_number()) << "the file stays as proof the code was spent";
}

TEST_F(RecoveryCodes, StoringReplacesAnEarlierCodeUsedOrNot) {
  const std::string first = generate_recovery_code(LOCAL_PRINCIPAL);
  const std::string second = generate_recovery_code(LOCAL_PRINCIPAL);
  ASSERT_NE(first, second);
  // The first code was not used; storing the second was enough to void it. This refused try leaves
  // the second code live.
  EXPECT_FALSE(consume_recovery_code(LOCAL_PRINCIPAL, first));
  EXPECT_TRUE(consume_recovery_code(LOCAL_PRINCIPAL, second));

  const std::string third = generate_recovery_code(LOCAL_PRINCIPAL);
  EXPECT_TRUE(has_recovery_code(LOCAL_PRINCIPAL)) << "a fresh code after a spent one is live";
  EXPECT_TRUE(consume_recovery_code(LOCAL_PRINCIPAL, third));
}

TEST_F(RecoveryCodes, ABrokenFileHoldsNoCode) {
  const std::string warning = "Could not read recovery code state for local -- treating as none set";
  struct Case {
    std::string name;
    std::string stored;
    bool warns;
  };
  // Digest of the very code typed below, so the row with the bad salt is refused over its salt and
  // not over a code that does not match.
  const std::string digest = sha256_hex("ABCD-ABCD-ABCD-ABCD");
  const std::vector<Case> cases = {
      {"not JSON", "{\"salt\":", true},
      {"not an object", "[1, 2]", false},
      {"an empty object", "{}", false},
      {"a salt that is not hex", R"({"salt": "zz", "digest": ")" + digest + R"(", "used_at": null})", false},
      {"no digest", R"({"salt": "", "used_at": null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.stored);
    testing::LogCapture logs;
    EXPECT_FALSE(consume_recovery_code(LOCAL_PRINCIPAL, "ABCD-ABCD-ABCD-ABCD"));
    EXPECT_EQ(logs.contains(warning), c.warns);
    EXPECT_EQ(read_file(file()), c.stored) << "a refused code leaves the file alone";
  }
  // The empty salt is valid hex: the same digest then matches, which shows
  // the cases above failed for the stated reason.
  write_file(file(), R"({"salt": "", "digest": ")" + digest + R"(", "used_at": null})");
  EXPECT_TRUE(has_recovery_code(LOCAL_PRINCIPAL));
  EXPECT_TRUE(consume_recovery_code(LOCAL_PRINCIPAL, "abcd-abcd-abcd-abcd"));
}

// --- Requirement tracking --------------------------------------------------------

class RequirementState : public testing::InstalledLayout {
 protected:
  void TearDown() override {
    // GoogleTest calls this override alone, so the base teardown has to be called by hand; the
    // banner check goes ahead of it.
    testing::expect_banner_read_ended();
    InstalledLayout::TearDown();
  }
  fs::path file() const { return authority_dir(LOCAL_PRINCIPAL) / STEP_UP_STATE_FILE_NAME; }
};

TEST_F(RequirementState, SwitchOffLatchesTheNoticeUntilRequiredAgain) {
  // The notice names the settings file this process reads, whole.
  set_settings_file_for_texts("/srv/corvane/a&b/settings.yaml");
  // The path set above contains an ampersand so that the notice, which is HTML, shows whether the
  // path is escaped.
  const std::string notice =
      "Passkey requirement was turned off. If you didn't do this, treat this install as compromised. To restore "
      "it, set <code>step_up.require_passkey: true</code> in <code>/srv/corvane/a&amp;b/settings.yaml</code> and "
      "restart Corvane.";
  struct Step {
    std::string name;
    bool enabled;
    bool require_passkey;
    std::optional<StepUpRequirementChange> change;
    bool latched;
  };
  // The rows run in sequence on one state file and depend on each other. The requirement holds
  // when both settings are on: "enabled off too" changes nothing because it was already off, while
  // the last row loses it through enabled alone and latches the notice again. On a first start
  // there is no earlier state, so being off is no change and raises no notice.
  const std::vector<Step> steps = {
      {"first start, off", true, false, std::nullopt, false},
      {"turned on", true, true, StepUpRequirementChange{false, true}, false},
      {"still on", true, true, std::nullopt, false},
      {"require_passkey turned off", true, false, StepUpRequirementChange{true, false}, true},
      {"unchanged observation keeps the latch", true, false, std::nullopt, true},
      {"enabled off too", false, false, std::nullopt, true},
      {"required again clears it", true, true, StepUpRequirementChange{false, true}, false},
      {"enabled turned off", false, true, StepUpRequirementChange{true, false}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(observe_step_up_requirement(LOCAL_PRINCIPAL, step.enabled, step.require_passkey), step.change);
    EXPECT_EQ(step_up_disabled_notice(LOCAL_PRINCIPAL), step.latched ? std::optional(notice) : std::nullopt);
    EXPECT_EQ(testing::mode_of(file()), 0600u);
  }
  // The loop uses non-fatal expectations, so this line is still reached after a failed one and the
  // path set above does not carry over into later tests.
  set_settings_file_for_texts({});
}

TEST_F(RequirementState, KeepsOtherKeysAndSurvivesABrokenFile) {
  write_file(file(), R"({"required": true, "note": "kept", "disabled_notice": false})");
  EXPECT_EQ(observe_step_up_requirement(LOCAL_PRINCIPAL, false, false), (StepUpRequirementChange{true, false}));
  const auto stored = json::parse(read_file(file()));
  // The comparison covers the whole object, so the unrelated note key has to survive while
  // required and disabled_notice are rewritten.
  EXPECT_EQ(stored, (json{{"required", false}, {"note", "kept"}, {"disabled_notice", true}}));

  write_file(file(), "not json");
  testing::LogCapture logs;
  // An unreadable file counts as not required, so turning the requirement on is reported as a
  // change from false to true. The file is then written afresh with two keys.
  EXPECT_EQ(observe_step_up_requirement(LOCAL_PRINCIPAL, true, true), (StepUpRequirementChange{false, true}));
  EXPECT_TRUE(logs.contains("Could not read step-up requirement state for local -- treating as unset"));
  EXPECT_EQ(json::parse(read_file(file())), (json{{"required", true}, {"disabled_notice", false}}));
}

// A first passkey after a recovery stands in the banner of every approvals
// and settings page until it is confirmed; one that follows no recovery
// does not.
TEST_F(RequirementState, AFirstPasskeyAfterARecoveryStandsInEveryPagesBanner) {
  const StepUpConfig config;
  // The result tells whether this enrolment follows a recovery. Being the first passkey is not
  // enough: no recovery code has been used yet.
  EXPECT_FALSE(note_passkey_enrolled(LOCAL_PRINCIPAL, /*first=*/true, "Before"));
  EXPECT_EQ(step_up_banner(config), std::nullopt);

  note_recovery_code_used(LOCAL_PRINCIPAL);
  EXPECT_EQ(step_up_banner(config), std::nullopt) << "nothing enrolled yet";
  EXPECT_TRUE(note_passkey_enrolled(LOCAL_PRINCIPAL, /*first=*/true, "After"));
  const auto notice = enrollment_after_recovery_notice(LOCAL_PRINCIPAL);
  ASSERT_TRUE(notice);
  EXPECT_EQ(step_up_banner(config), notice);
  EXPECT_FALSE(note_passkey_enrolled(LOCAL_PRINCIPAL, /*first=*/false, "Another")) << "announced once";
  EXPECT_EQ(step_up_banner(config), notice);

  confirm_enrollment_after_recovery(LOCAL_PRINCIPAL);
  EXPECT_EQ(step_up_banner(config), std::nullopt);
}

}  // namespace
}  // namespace corvane::web
