// What surrounds a passkey step-up apart from the ceremonies: the
// fingerprints that bind a challenge to one decision or one batch, the
// single-use challenge stores, the rule saying which approvals need step-up,
// the one-time recovery code (kept only as a salted hash) and the tracking
// of the passkey requirement across starts that latches a switch-off notice,
// and the announcement of a first passkey enrolled after a recovery.
// Nothing here writes audit entries; callers do.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/step_up/step_up_config.hpp"

namespace corvane {
class SecretList;
}  // namespace corvane

namespace corvane::web {

inline constexpr std::string_view RECOVERY_CODE_FILE_NAME = "webauthn_recovery_code.json";
inline constexpr std::string_view STEP_UP_STATE_FILE_NAME = "step_up_state.json";
inline constexpr double STEP_UP_CHALLENGE_TTL_SECONDS = 120.0;
inline constexpr double REGISTRATION_CHALLENGE_TTL_SECONDS = 300.0;

// SHA-256 hex over "<approval id>|<principal id>|<result>|<choice or empty>":
// a challenge begun for one answer cannot release another.
std::string decision_fingerprint(std::string_view approval_id, std::string_view principal_id,
                                 std::string_view result, std::optional<long long> choice = std::nullopt);

// SHA-256 hex over the principal id and every (approval id, result) pair,
// independent of the pairs' order.
std::string batch_decision_fingerprint(std::string_view principal_id,
                                       std::vector<std::pair<std::string, std::string>> items);

struct StepUpChallenge {
  std::string challenge;
  std::string fingerprint;
  double created_at = 0.0;  // the clock's monotonic seconds
};

// Pending assertion challenges keyed by (principal id, subject key), each
// taken at most once and within STEP_UP_CHALLENGE_TTL_SECONDS.
class StepUpChallengeStore {
 public:
  explicit StepUpChallengeStore(std::shared_ptr<const Clock> clock = system_clock());

  // Sweeps expired entries, then replaces any entry for the key.
  void put(std::string_view principal_id, std::string_view subject_key, std::string challenge,
           std::string fingerprint);
  // Removes the key's entry; nullopt when there was none or it expired.
  std::optional<StepUpChallenge> pop(std::string_view principal_id, std::string_view subject_key);

 private:
  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, StepUpChallenge> entries_;
};

struct RegistrationChallenge {
  std::string challenge;
  bool authorized = false;  // the enrolment gate passed when it was issued
  double created_at = 0.0;  // the clock's monotonic seconds
};

// At most one pending registration per principal, valid for
// REGISTRATION_CHALLENGE_TTL_SECONDS and taken at most once.
class RegistrationChallengeStore {
 public:
  explicit RegistrationChallengeStore(std::shared_ptr<const Clock> clock = system_clock());

  void put(std::string_view principal_id, std::string challenge, bool authorized = false);
  std::optional<RegistrationChallenge> pop(std::string_view principal_id);

 private:
  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::map<std::string, RegistrationChallenge, std::less<>> entries_;
};

// Every write ("popup"); reads of content ("review") with personal data
// under writes_and_pii_reads and all of them under writes_and_reads; never
// any other kind.
bool is_step_up_required(std::string_view gate_kind, bool pii_detected, StepUpScope scope);

// XXXX-XXXX-XXXX-XXXX in upper-case hex from secure random bytes; stored nowhere.
std::string mint_recovery_code();
// Makes `code` the principal's one live code (salted hash only), replacing
// any earlier one. Write failures propagate.
void store_recovery_code(const Principal& principal, std::string_view code);
struct WebAuthnCredential;

// Stores `credential` with `code` as the principal's live recovery code:
// both or neither. The code goes first; when the passkey cannot be written
// after it, the recovery-code file is put back as it was (removed when there
// was none), so a full disk never leaves a passkey without its way back or a
// code for a passkey that is not there. Throws the write's error.
void add_credential_with_recovery_code(const Principal& principal, const WebAuthnCredential& credential,
                                       std::string_view code);
// Mints and stores; the plain code is returned once and kept nowhere.
std::string generate_recovery_code(const Principal& principal);
// True only while an unused code is on file.
bool has_recovery_code(const Principal& principal);
// True once for the live code, typed in any case with surrounding blanks;
// marks it used. Every failure is the same false.
bool consume_recovery_code(const Principal& principal, std::string_view code);
// Adds the principal's unused code, by its salted digest, to a scan of
// content about to leave (live_secrets.hpp). Reads the file each time.
void add_recovery_code_secret(SecretList& list, const Principal& principal);

struct StepUpRequirementChange {
  bool was_required = false;
  bool is_required = false;

  bool operator==(const StepUpRequirementChange&) const = default;
};

// Records whether a passkey is required now (enabled and require_passkey),
// latching the switch-off notice on a required -> not transition and
// clearing it whenever required. Returns the transition, if any.
std::optional<StepUpRequirementChange> observe_step_up_requirement(const Principal& principal, bool enabled,
                                                                   bool require_passkey);

// The persistent banner while a switch-off is latched.
std::optional<std::string> step_up_disabled_notice(const Principal& principal);

// A recovery code removes every passkey, and a first passkey after that
// rests on the first-enrolment confirmation alone, which a program of the
// person's account can answer. So that enrolment is announced on every page
// until it is confirmed with a passkey. The state lives in the step-up state
// file beside the switch-off notice.
void note_recovery_code_used(const Principal& principal);
// Records an enrolment; true when it is the first after a recovery, which
// then awaits confirmation (a later recovery and first enrolment replace
// the one awaiting).
bool note_passkey_enrolled(const Principal& principal, bool first, std::string_view label);
// The banner while such an enrolment awaits confirmation.
std::optional<std::string> enrollment_after_recovery_notice(const Principal& principal);
void confirm_enrollment_after_recovery(const Principal& principal);

}  // namespace corvane::web
