// Each principal's detection settings and the detector's public entry points.
// The settings are an immutable snapshot swapped whole under a small lock, so
// a scan on a worker thread reads one consistent set of switches while the
// settings page flips them; the lock is never held across a scan or the
// change listener.
#include "corvane/privacy/pii_detector.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/privacy/pii_patterns.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/call/principal_registry.hpp"
#include "corvane/settings/settings_values.hpp"

namespace corvane {
namespace {

// Ties the key that callers pass in to the pattern label that detection goes by;
// set_pii_category_enabled stores the label, never the key.
struct OptionalCategory {
  std::string_view key;
  std::string_view label;
};

// Each label must equal an entry of PII_PATTERN_LABELS, since enabled_patterns compares the two; a
// label with no equal there would switch nothing off.
constexpr std::array<OptionalCategory, 2> OPTIONAL_CATEGORIES = {{
    {"detect_ip_addresses", PII_LABEL_IP_ADDRESS},
    {"detect_financial_figures", PII_LABEL_FINANCIAL_FIGURES},
}};

struct DetectionSettings {
  // Gates detect_pii_categories and scan_pii_for_audit only; scan_text and detect_categories run
  // whatever its value.
  bool enabled = true;
  bool audit_match_details = false;
  // Holds what is switched off, so an empty set runs every pattern and a newly added pattern
  // starts out on.
  std::set<std::string, std::less<>> disabled_labels;
};

// One principal's state. The object itself lives as long as the principal's
// registry entry, so its listener survives every settings change.
class DetectionState {
 public:
  // The returned pointer keeps its snapshot alive after update installs another, so a running scan
  // finishes on the settings it began with.
  std::shared_ptr<const DetectionSettings> snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  // Applies `change` to a copy of the settings and installs the copy.
  template <class Change>
  void update(Change change) {
    // One lock covers copy, change and install; otherwise two concurrent updates could start from
    // the same settings and one would be lost. The mutex is not recursive, so `change` must not
    // call back into this state. If it throws, the old settings stay in place.
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<DetectionSettings>(*settings_);
    change(*next);
    settings_ = std::move(next);
  }

  // Returns a copy, so the caller runs it after the lock is released and the listener may itself
  // read the settings.
  PiiDetectionChangedListener listener() const {
    std::lock_guard lock(mutex_);
    return listener_;
  }

  void set_listener(PiiDetectionChangedListener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

 private:
  mutable std::mutex mutex_;
  // Never null: it starts as the defaults, and update only replaces it with another object, so
  // readers dereference it unchecked.
  std::shared_ptr<const DetectionSettings> settings_ = std::make_shared<const DetectionSettings>();
  PiiDetectionChangedListener listener_;
};

PrincipalRegistry<DetectionState>& registry() {
  static PrincipalRegistry<DetectionState> instance([] { return std::make_shared<DetectionState>(); });
  return instance;
}

// Each call may see a newer snapshot. A function that decides more than one thing from the
// settings should call this once and keep the result.
std::shared_ptr<const DetectionSettings> current_settings() { return registry().get()->snapshot(); }

const OptionalCategory* find_optional(std::string_view key) {
  for (const auto& category : OPTIONAL_CATEGORIES) {
    if (category.key == key) return &category;
  }
  return nullptr;
}

// Position i here is pattern i of PII_PATTERN_LABELS, and patterns that share a label go off
// together. The `enabled` switch is not consulted; callers test it themselves.
std::array<bool, PII_PATTERN_COUNT> enabled_patterns(const DetectionSettings& settings) {
  std::array<bool, PII_PATTERN_COUNT> enabled{};
  for (std::size_t i = 0; i < PII_PATTERN_COUNT; ++i) {
    enabled[i] = !settings.disabled_labels.contains(PII_PATTERN_LABELS[i]);
  }
  return enabled;
}

// The distinct labels found; one match per pattern is enough to know.
std::vector<std::string> labels_in(std::string_view text, const DetectionSettings& settings) {
  std::set<std::string> labels;
  scan_pii_patterns(text, enabled_patterns(settings), [&](std::size_t pattern, std::size_t, std::size_t, auto) {
    labels.emplace(PII_PATTERN_LABELS[pattern]);
    // False ends only this pattern's search; the others go on. A text with three IBANs and one IP
    // address gives two labels.
    return false;
  });
  // std::string orders by unsigned bytes, which for UTF-8 is code point order.
  return {labels.begin(), labels.end()};
}

void notify(const std::shared_ptr<DetectionState>& state) {
  if (auto listener = state->listener()) listener();
}

// The section's switches. "enabled: off" must switch detection off, and a
// word that is no truth value stops the start rather than leaving detection
// in whatever state its default gives.
PiiDetectionSettings switches_of(const nlohmann::ordered_json& section) {
  const PiiDetectionSettings defaults;
  PiiDetectionSettings out;
  out.enabled = setting_truth(section, "enabled", defaults.enabled, "pii_detection.enabled");
  out.detect_ip_addresses = setting_truth(section, "detect_ip_addresses", defaults.detect_ip_addresses,
                                          "pii_detection.detect_ip_addresses");
  out.detect_financial_figures = setting_truth(section, "detect_financial_figures", defaults.detect_financial_figures,
                                               "pii_detection.detect_financial_figures");
  out.audit_match_details = setting_truth(section, "audit_match_details", defaults.audit_match_details,
                                          "pii_detection.audit_match_details");
  return out;
}

}  // namespace

std::vector<PIIMatch> scan_text(std::string_view text) {
  std::vector<PIIMatch> out;
  if (text.empty()) return out;
  // The scan interleaves patterns; the result lists them in scan order.
  std::array<std::vector<std::pair<std::size_t, std::size_t>>, PII_PATTERN_COUNT> spans;
  std::size_t total = 0;
  scan_pii_patterns(text, enabled_patterns(*current_settings()),
                    [&](std::size_t pattern, std::size_t start, std::size_t end, std::string_view) {
                      spans[pattern].emplace_back(start, end);
                      ++total;
                      return true;
                    });
  out.reserve(total);
  // Lists pattern by pattern, not by place in the text: an IBAN (pattern 0) comes before an IP
  // address (pattern 2) even when the address stands first.
  for (std::size_t pattern = 0; pattern < PII_PATTERN_COUNT; ++pattern) {
    for (const auto& [start, end] : spans[pattern]) {
      out.push_back(PIIMatch{std::string(PII_PATTERN_LABELS[pattern]), start, end});
    }
  }
  return out;
}

std::vector<std::string> detect_categories(std::string_view text) {
  if (text.empty()) return {};
  return labels_in(text, *current_settings());
}

std::vector<std::string> detect_pii_categories(std::string_view text) {
  // The gate and the category switches come from the same snapshot, so a change in between cannot
  // mix old and new settings.
  const auto settings = current_settings();
  if (!settings->enabled || text.empty()) return {};
  return labels_in(text, *settings);
}

// The matched text comes back unmasked; masking is a separate step, describe_match_for_audit.
std::vector<PIIAuditMatch> scan_pii_for_audit(std::string_view text) {
  const auto settings = current_settings();
  if (!settings->enabled || text.empty()) return {};
  std::array<std::vector<std::string>, PII_PATTERN_COUNT> texts;
  scan_pii_patterns(text, enabled_patterns(*settings),
                    [&](std::size_t pattern, std::size_t, std::size_t, std::string_view matched) {
                      // `matched` is a view into text prepared inside the scan, so it must be
                      // copied before the scan returns.
                      texts[pattern].emplace_back(matched);
                      return true;
                    });
  std::vector<PIIAuditMatch> out;
  for (std::size_t pattern = 0; pattern < PII_PATTERN_COUNT; ++pattern) {
    for (auto& matched : texts[pattern]) {
      out.push_back(PIIAuditMatch{std::string(PII_PATTERN_LABELS[pattern]), std::move(matched)});
    }
  }
  return out;
}

// Labels that stand for mere wording, such as salary words, return the text as it is. For the
// rest, letters and digits become bullets except the first two and last two: "123-45-6789" gives
// "12•-••-••89". With four or fewer, all are masked.
std::string describe_match_for_audit(std::string_view label, std::string_view matched_text) {
  if (!is_value_bearing_label(label)) return std::string(matched_text);
  return mask_alphanumerics(matched_text);
}

bool is_pii_detection_enabled() { return current_settings()->enabled; }

bool is_pii_audit_match_details_enabled() { return current_settings()->audit_match_details; }

void init_pii_detection(bool enabled, bool detect_ip_addresses, bool detect_financial_figures,
                        bool audit_match_details) {
  // All switches change in one update, so no scan sees half of them. Unlike the two setters below,
  // this does not call the change listener.
  registry().get()->update([&](DetectionSettings& settings) {
    settings.enabled = enabled;
    settings.audit_match_details = audit_match_details;
    // Cleared first, so a category that was off before comes back on when its argument is true.
    settings.disabled_labels.clear();
    if (!detect_ip_addresses) settings.disabled_labels.emplace(PII_LABEL_IP_ADDRESS);
    if (!detect_financial_figures) settings.disabled_labels.emplace(PII_LABEL_FINANCIAL_FIGURES);
  });
}

PiiDetectionSettings read_pii_detection_settings(const nlohmann::ordered_json& settings) {
  return switches_of(settings_section(settings, "pii_detection", "pii_detection"));
}

void init_pii_detection(const PiiDetectionSettings& settings) {
  init_pii_detection(settings.enabled, settings.detect_ip_addresses, settings.detect_financial_figures,
                     settings.audit_match_details);
}

std::vector<std::string> reload_pii_detection_for_all_principals(const nlohmann::ordered_json& section) {
  // The bare section is wrapped under its name to pass through the same reader as the full
  // settings. Reading comes before the loop, so a value that throws leaves every principal's
  // settings unchanged.
  const PiiDetectionSettings settings = read_pii_detection_settings(nlohmann::ordered_json{{"pii_detection", section}});
  std::vector<std::string> ids = registry().principal_ids();
  for (const auto& id : ids) {
    // init_pii_detection acts on the current principal, so each id is made current for its turn.
    principal_scope scope(Principal{id, "", "", false});
    init_pii_detection(settings);
  }
  return ids;
}

std::vector<std::string> optional_category_keys() {
  std::vector<std::string> keys;
  for (const auto& category : OPTIONAL_CATEGORIES) keys.emplace_back(category.key);
  return keys;
}

std::string optional_category_label(std::string_view key) {
  const OptionalCategory* category = find_optional(key);
  if (category == nullptr) {
    throw LookupFailureError("'" + std::string(key) + "' is not an optional personal-data category.");
  }
  return std::string(category->label);
}

void set_pii_detection_enabled(bool enabled) {
  const auto state = registry().get();
  // Category choices are left alone, so they apply again once detection is switched back on.
  state->update([&](DetectionSettings& settings) { settings.enabled = enabled; });
  get_logger("corvane.pii_detector")->info("PII detection gate {}", enabled ? "enabled" : "disabled");
  notify(state);
}

void set_pii_category_enabled(std::string_view key, bool enabled) {
  // Resolved before anything is touched: an unknown key throws here, with no change made and no
  // listener called.
  const std::string label = optional_category_label(key);
  const auto state = registry().get();
  state->update([&](DetectionSettings& settings) {
    if (enabled) {
      settings.disabled_labels.erase(label);
    } else {
      settings.disabled_labels.insert(label);
    }
  });
  get_logger("corvane.pii_detector")->info("PII category '{}' {}", label, enabled ? "enabled" : "disabled");
  // Comes after the update, so a listener that reads the settings sees the new ones. It is called
  // even when the switch already had this value.
  notify(state);
}

// Replaces the current principal's earlier listener; an empty one turns notification off, as
// notify skips it.
void set_pii_detection_changed_listener(PiiDetectionChangedListener listener) {
  registry().get()->set_listener(std::move(listener));
}

}  // namespace corvane
