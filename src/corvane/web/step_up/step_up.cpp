// Challenge binding, the step-up rule, the recovery code and the requirement
// state. A challenge is bound to the exact decision it was begun for, so a
// passkey touch shown for "allow" on one approval cannot be replayed to
// release another answer or another approval. The recovery code is stored
// only as a salted SHA-256 digest: the file lives where the agent of an
// unseparated install can read it, and a digest gives it nothing to type.
#include "corvane/web/step_up/step_up.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "corvane/content/html_escape.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/secrets/last_read_files.hpp"
#include "corvane/secrets/live_secrets.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/regular_file.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {

// Live passkey challenges one principal may hold at once.
constexpr std::size_t MAX_STEP_UP_CHALLENGES_PER_PRINCIPAL = 64;
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view RECOVERY_WARNING = "Could not read recovery code state for {} -- treating as none set";
// Far more than the two flags the state file holds.
constexpr std::size_t STATE_FILE_MAX_BYTES = 64 * 1024;
constexpr std::string_view STATE_WARNING = "Could not read step-up requirement state for {} -- treating as unset";
// Followed by the settings file's full path and "</code> and restart Corvane."
constexpr std::string_view DISABLED_NOTICE =
    "Passkey requirement was turned off. If you didn't do this, treat this install as compromised. To restore it, "
    "set <code>step_up.require_passkey: true</code> in <code>";

double epoch_seconds() {
  return std::chrono::duration<double>(system_clock()->now().time_since_epoch()).count();
}

// The file's object; anything else (absent, unreadable, another type) reads
// as an empty one.
ordered_json read_object(const Principal& principal, std::string_view file_name, std::string_view warning) {
  auto stored = read_authority_json(principal, file_name, warning);
  if (!stored || !stored->is_object()) return ordered_json::object();
  return std::move(*stored);
}

bool is_set(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

bool truth_of(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && is_truthy(*it);
}

std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// What a person types is compared in the form the code was minted in.
std::string normalise_code(std::string_view code) {
  const auto* blanks = " \t\r\n\v\f";
  const auto first = code.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::string text(code.substr(first, code.find_last_not_of(blanks) - first + 1));
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string decision_fingerprint(std::string_view approval_id, std::string_view principal_id,
                                 std::string_view result, std::optional<long long> choice) {
  return sha256_hex(fmt::format("{}|{}|{}|{}", approval_id, principal_id, result,
                                choice ? std::to_string(*choice) : std::string()));
}

std::string batch_decision_fingerprint(std::string_view principal_id,
                                       std::vector<std::pair<std::string, std::string>> items) {
  // std::string orders by unsigned bytes, which for UTF-8 is code point order.
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const auto& [approval_id, result] : items) {
    if (!joined.empty()) joined += '|';
    joined += approval_id + ":" + result;
  }
  return sha256_hex(fmt::format("{}|{}", principal_id, joined));
}

StepUpChallengeStore::StepUpChallengeStore(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

void StepUpChallengeStore::put(std::string_view principal_id, std::string_view subject_key, std::string challenge,
                               std::string fingerprint) {
  const double now = clock_->monotonic();
  std::lock_guard lock(mutex_);
  // Abandoned ceremonies would otherwise accumulate for the life of the process.
  std::erase_if(entries_, [now](const auto& entry) {
    return now - entry.second.created_at > STEP_UP_CHALLENGE_TTL_SECONDS;
  });
  const std::pair<std::string, std::string> key{std::string(principal_id), std::string(subject_key)};
  // A batch's subject key is the client's batch id, so one person could
  // otherwise mint challenges without bound. Bounded per person, so a flood
  // of one displaces only that person's own oldest ceremony.
  if (!entries_.contains(key)) {
    const auto first = entries_.lower_bound({key.first, std::string()});
    auto oldest = entries_.end();
    std::size_t held = 0;
    for (auto it = first; it != entries_.end() && it->first.first == key.first; ++it, ++held) {
      if (oldest == entries_.end() || it->second.created_at < oldest->second.created_at) oldest = it;
    }
    if (held >= MAX_STEP_UP_CHALLENGES_PER_PRINCIPAL) entries_.erase(oldest);
  }
  entries_[key] = StepUpChallenge{std::move(challenge), std::move(fingerprint), now};
}

std::optional<StepUpChallenge> StepUpChallengeStore::pop(std::string_view principal_id,
                                                         std::string_view subject_key) {
  const double now = clock_->monotonic();
  std::lock_guard lock(mutex_);
  auto it = entries_.find({std::string(principal_id), std::string(subject_key)});
  if (it == entries_.end()) return std::nullopt;
  StepUpChallenge entry = std::move(it->second);
  entries_.erase(it);
  if (now - entry.created_at > STEP_UP_CHALLENGE_TTL_SECONDS) return std::nullopt;
  return entry;
}

RegistrationChallengeStore::RegistrationChallengeStore(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {}

void RegistrationChallengeStore::put(std::string_view principal_id, std::string challenge, bool authorized) {
  const double now = clock_->monotonic();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(principal_id), RegistrationChallenge{std::move(challenge), authorized, now});
}

std::optional<RegistrationChallenge> RegistrationChallengeStore::pop(std::string_view principal_id) {
  const double now = clock_->monotonic();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(principal_id);
  if (it == entries_.end()) return std::nullopt;
  RegistrationChallenge entry = std::move(it->second);
  entries_.erase(it);
  if (now - entry.created_at > REGISTRATION_CHALLENGE_TTL_SECONDS) return std::nullopt;
  return entry;
}

bool is_step_up_required(std::string_view gate_kind, bool pii_detected, StepUpScope scope) {
  if (gate_kind == "popup") return true;
  if (gate_kind != "review") return false;
  switch (scope) {
    case StepUpScope::writes:
      return false;
    case StepUpScope::writes_and_pii_reads:
      return pii_detected;
    case StepUpScope::writes_and_reads:
      return true;
  }
  return false;
}

std::string mint_recovery_code() {
  std::string code;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) code += '-';
    std::string hex = to_hex(random_bytes(2));
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    code += hex;
  }
  return code;
}

void store_recovery_code(const Principal& principal, std::string_view code) {
  const std::string salt = random_bytes(16);
  ordered_json record = {{"salt", to_hex(salt)},
                         {"digest", sha256_hex(salt + std::string(code))},
                         {"created_at", epoch_seconds()},
                         {"used_at", nullptr}};
  write_authority_json(principal, RECOVERY_CODE_FILE_NAME, record);
}

void add_credential_with_recovery_code(const Principal& principal, const WebAuthnCredential& credential,
                                       std::string_view code) {
  const auto before = read_authority_json(principal, RECOVERY_CODE_FILE_NAME, RECOVERY_WARNING);
  store_recovery_code(principal, code);
  try {
    add_credential(principal, credential);
  } catch (...) {
    try {
      if (before) {
        write_authority_json(principal, RECOVERY_CODE_FILE_NAME, *before);
      } else {
        // Removing takes no space, where a rewrite may find none.
        std::filesystem::remove(authority_dir(principal) / RECOVERY_CODE_FILE_NAME);
      }
    } catch (const std::exception& e) {
      get_logger("corvane.step_up")->warn("Could not put back the recovery code of {} after its passkey was not kept: {}", principal.id,
                  e.what());
    }
    throw;
  }
}

std::string generate_recovery_code(const Principal& principal) {
  std::string code = mint_recovery_code();
  store_recovery_code(principal, code);
  return code;
}

bool has_recovery_code(const Principal& principal) {
  const auto record = read_object(principal, RECOVERY_CODE_FILE_NAME, RECOVERY_WARNING);
  return !record.empty() && !is_set(record, "used_at");
}

bool consume_recovery_code(const Principal& principal, std::string_view code) {
  auto record = read_object(principal, RECOVERY_CODE_FILE_NAME, RECOVERY_WARNING);
  if (record.empty() || is_set(record, "used_at")) return false;
  auto salt_field = record.find("salt");
  auto digest_field = record.find("digest");
  if (salt_field == record.end() || !salt_field->is_string()) return false;
  if (digest_field == record.end() || !digest_field->is_string()) return false;
  const auto salt = from_hex(salt_field->get_ref<const std::string&>());
  if (!salt) return false;
  const std::string candidate = sha256_hex(*salt + normalise_code(code));
  if (!same_digest(candidate, digest_field->get_ref<const std::string&>())) return false;
  record["used_at"] = epoch_seconds();
  write_authority_json(principal, RECOVERY_CODE_FILE_NAME, record);
  return true;
}

void add_recovery_code_secret(SecretList& list, const Principal& principal) {
  // Found by path and only read: a scan runs on a call's worker, and making
  // the folder or setting a damaged file aside on a share that stopped
  // answering would hold it. A read that stalls keeps the code as last read.
  static LastReadFiles last_read;
  const auto path = authority_dir_path(principal) / RECOVERY_CODE_FILE_NAME;
  const auto text = last_read.read(path, "the recovery code file " + path.string(), [&path] {
    return within_data_file_stall_limit("recovery code file", path.string(),
                                        [path] { return read_regular_file(path, STATE_FILE_MAX_BYTES); });
  });
  if (!text) return;
  // A record cut short may have lost the mark that it was used: none of it
  // counts, as for the step-up check itself.
  const auto record = parse_input_ordered_json(*text);
  if (!record.is_object() || is_set(record, "used_at")) return;
  const auto salt = record.find("salt");
  const auto digest = record.find("digest");
  if (salt == record.end() || !salt->is_string() || digest == record.end() || !digest->is_string()) return;
  if (auto bytes = from_hex(salt->get_ref<const std::string&>())) {
    list.add_salted_code("a recovery code", std::move(*bytes), digest->get<std::string>());
  }
}

std::optional<StepUpRequirementChange> observe_step_up_requirement(const Principal& principal, bool enabled,
                                                                   bool require_passkey) {
  auto state = read_object(principal, STEP_UP_STATE_FILE_NAME, STATE_WARNING);
  const bool was = truth_of(state, "required");
  const bool now = enabled && require_passkey;
  state["required"] = now;
  if (now) {
    state["disabled_notice"] = false;
  } else if (was != now) {
    state["disabled_notice"] = true;
  }
  // Only a change is written: every start comes here, and one on a full
  // disk must not fail over a file that already holds these very bytes (a
  // damaged file, whatever was read of it, is written again).
  const auto path = authority_dir(principal) / STEP_UP_STATE_FILE_NAME;
  std::optional<std::string> on_disk;
  try {
    on_disk = read_regular_file(path, STATE_FILE_MAX_BYTES);
  } catch (const std::exception&) {
    // Not a file that can be read: the write says why it cannot replace it.
  }
  if (on_disk != dump_json(state)) write_authority_json(principal, STEP_UP_STATE_FILE_NAME, state);
  if (was == now) return std::nullopt;
  return StepUpRequirementChange{was, now};
}

std::optional<std::string> step_up_disabled_notice(const Principal& principal) {
  const auto state = read_object(principal, STEP_UP_STATE_FILE_NAME, STATE_WARNING);
  if (!truth_of(state, "disabled_notice")) return std::nullopt;
  std::string notice(DISABLED_NOTICE);
  append_html_escaped(notice, settings_file_for_texts().string());
  return notice + "</code> and restart Corvane.";
}

void note_recovery_code_used(const Principal& principal) {
  auto state = read_object(principal, STEP_UP_STATE_FILE_NAME, STATE_WARNING);
  state["recovered"] = true;
  write_authority_json(principal, STEP_UP_STATE_FILE_NAME, state);
}

bool note_passkey_enrolled(const Principal& principal, bool first, std::string_view label) {
  auto state = read_object(principal, STEP_UP_STATE_FILE_NAME, STATE_WARNING);
  if (!first || !truth_of(state, "recovered")) return false;
  state["recovered"] = false;
  state["unconfirmed_enrollment"] = {{"label", std::string(label)}, {"enrolled_at", epoch_seconds()}};
  write_authority_json(principal, STEP_UP_STATE_FILE_NAME, state);
  return true;
}

std::optional<std::string> enrollment_after_recovery_notice(const Principal& principal) {
  const auto state = read_object(principal, STEP_UP_STATE_FILE_NAME, STATE_WARNING);
  const auto pending = state.find("unconfirmed_enrollment");
  if (pending == state.end() || !pending->is_object()) return std::nullopt;
  const auto label = pending->find("label");
  std::string notice = "A passkey (";
  append_html_escaped(notice, label != pending->end() && label->is_string() ? label->get<std::string>() : "Passkey");
  notice +=
      ") was added after a recovery code removed every passkey here, with nothing but a confirmation at the "
      "companion behind it. If you did not do both yourself, treat this install as compromised: whoever added it "
      "can approve writes. If it was you, confirm it with that passkey on the <a href=\"/security\">security "
      "page</a>.";
  return notice;
}

void confirm_enrollment_after_recovery(const Principal& principal) {
  auto state = read_object(principal, STEP_UP_STATE_FILE_NAME, STATE_WARNING);
  if (!state.contains("unconfirmed_enrollment")) return;
  state.erase("unconfirmed_enrollment");
  write_authority_json(principal, STEP_UP_STATE_FILE_NAME, state);
}

}  // namespace corvane::web
