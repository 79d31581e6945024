// The per-install step-up configuration: whether releasing a decision needs a
// fresh passkey assertion, for which approvals, and for which relying party.
// Local mode reads it from the settings file's step_up section and holds it in
// a LiveStepUpConfig so turning it on applies to the next request; org mode
// derives it from the organisation bundle. A missing or malformed section
// reads as empty; only a value someone wrote can refuse (ConfigurationError).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::web {

// Which approvals need step-up (see is_step_up_required).
enum class StepUpScope { writes, writes_and_pii_reads, writes_and_reads };
// How a batch decision is stepped up.
enum class StepUpBatchMode { single_assertion, per_item };

inline constexpr std::array<std::string_view, 3> STEP_UP_SCOPES = {"writes", "writes_and_pii_reads",
                                                                   "writes_and_reads"};
inline constexpr std::array<std::string_view, 2> STEP_UP_BATCH_MODES = {"single_assertion", "per_item"};
inline constexpr StepUpScope DEFAULT_STEP_UP_SCOPE = StepUpScope::writes_and_pii_reads;
inline constexpr StepUpBatchMode DEFAULT_STEP_UP_BATCH_MODE = StepUpBatchMode::single_assertion;
inline constexpr std::string_view DEFAULT_RP_NAME = "Corvane";
inline constexpr std::string_view DEFAULT_LOCAL_RP_ID = "localhost";

std::string_view to_string(StepUpScope scope);
std::string_view to_string(StepUpBatchMode mode);
// nullopt for any other name.
std::optional<StepUpScope> parse_step_up_scope(std::string_view name);
std::optional<StepUpBatchMode> parse_step_up_batch_mode(std::string_view name);

// Truthiness as the organisation bundle and the state files mean it: false,
// zero, an empty text, list or mapping, and null are false; everything else
// is true. The settings file's switches are read as settings truth values.
bool is_truthy(const nlohmann::json& value);
bool is_truthy(const nlohmann::ordered_json& value);

// True in a packaged build that is separated or under the developer
// override; false (with a warning, when packaged) otherwise.
bool default_local_step_up();

// One immutable step-up record. Defaults are those of a bundle without a
// step_up section; local mode resolves absent keys differently.
struct StepUpConfig {
  bool enabled = false;
  StepUpScope scope = DEFAULT_STEP_UP_SCOPE;
  std::string rp_id;  // empty: passkeys are not offered
  std::string rp_name{DEFAULT_RP_NAME};
  bool require_passkey = false;
  StepUpBatchMode batch = DEFAULT_STEP_UP_BATCH_MODE;

  bool operator==(const StepUpConfig&) const = default;

  // From the loaded settings mapping. Throws ConfigurationError for a bad
  // scope or batch, an enabled or require_passkey that is no truth value
  // (true/false, yes/no, on/off, 1/0), or an explicit require_passkey on an
  // install that is neither separated nor under the developer override.
  static StepUpConfig from_local_config(const nlohmann::ordered_json& config);
  // From the loaded bundle; an absent or empty rp_id becomes default_rp_id.
  // Throws ConfigurationError for a bad scope or batch.
  static StepUpConfig from_org_config(const nlohmann::json& org_config, std::string_view default_rp_id = "");

  // enabled and require_passkey together.
  bool required() const { return enabled && require_passkey; }
  // The persistent banner while a passkey is required and none is enrolled.
  std::optional<std::string> local_enrollment_banner(bool has_credentials) const;
  // The dismissible notice while a passkey is not required; it links to
  // the settings page only where that page is served.
  std::optional<std::string> off_notice(bool settings_page = true) const;
};

// The local daemon's current record behind a lock. Each read copies from the
// record held at that moment; a request that needs several fields together
// takes current() once and keeps that view.
class LiveStepUpConfig {
 public:
  explicit LiveStepUpConfig(StepUpConfig initial);

  std::shared_ptr<const StepUpConfig> current() const;
  void update(StepUpConfig config);

  bool enabled() const;
  StepUpScope scope() const;
  std::string rp_id() const;
  std::string rp_name() const;
  bool require_passkey() const;
  StepUpBatchMode batch() const;
  bool required() const;
  std::optional<std::string> local_enrollment_banner(bool has_credentials) const;
  std::optional<std::string> off_notice(bool settings_page = true) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const StepUpConfig> config_;
};

}  // namespace corvane::web
