// A local, pattern-based detector of personal data in Hungarian, English and
// German text, and each principal's detection settings. A hit means "look
// more carefully": the gate forces a second confirmation and the card
// highlights the spans. It makes no network call and can miss real personal
// data or flag harmless text.
//
// Only category labels leave through scan_text, detect_categories and
// detect_pii_categories; matched texts are never returned, logged or
// audited by them. scan_pii_for_audit is the one exception, for the opt-in
// audit trial capture; describe_match_for_audit masks a value-bearing match
// before it may be recorded. E-mail addresses and telephone numbers are not
// detected (nearly every mail carries its sender's own in the signature).
//
// Threads: scans run on any thread and read one snapshot of the current
// principal's settings; switching detection or a category replaces that
// snapshot, so a concurrent scan sees the settings before or after the change.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One match: its category label and its span in code points of the scanned
// text (end exclusive).
struct PIIMatch {
  std::string category;
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const PIIMatch&) const = default;
};

// One match with the matched text itself, for the audit trial capture only.
struct PIIAuditMatch {
  std::string category;
  std::string text;

  bool operator==(const PIIAuditMatch&) const = default;
};

// Every match in `text`, pattern order first, then position; categories the
// current principal switched off are skipped. Does not consult the detection
// switch. Never throws.
std::vector<PIIMatch> scan_text(std::string_view text);

// The distinct labels of scan_text, sorted by code point.
std::vector<std::string> detect_categories(std::string_view text);

// Empty when detection is off for the current principal, else
// detect_categories. The gate's one entry point.
std::vector<std::string> detect_pii_categories(std::string_view text);

// Every match with its text; empty when detection is off or the text is
// empty. Call only when is_pii_audit_match_details_enabled().
std::vector<PIIAuditMatch> scan_pii_for_audit(std::string_view text);

// The form a match may take in the audit log: for a value-bearing label the
// text with all but the first two and last two letters and digits replaced
// by "•" (all of them when there are four or fewer); other labels' text as is.
std::string describe_match_for_audit(std::string_view label, std::string_view matched_text);

bool is_pii_detection_enabled();
bool is_pii_audit_match_details_enabled();

// Sets the current principal's switches and rebuilds its disabled categories
// from the two optional flags. Its change listener stays.
void init_pii_detection(bool enabled, bool detect_ip_addresses = true, bool detect_financial_figures = true,
                        bool audit_match_details = false);

// The four switches of a settings file's "pii_detection" section.
struct PiiDetectionSettings {
  bool enabled = true;
  bool detect_ip_addresses = true;
  bool detect_financial_figures = true;
  bool audit_match_details = false;

  bool operator==(const PiiDetectionSettings&) const = default;
};

// The switches of a whole settings mapping, each read as a settings truth
// value (settings_values.hpp) with its default when absent or null. Throws
// ConfigurationError naming the key for any other value, or for a section
// that is not a mapping.
PiiDetectionSettings read_pii_detection_settings(const nlohmann::ordered_json& settings);

// init_pii_detection with the four switches.
void init_pii_detection(const PiiDetectionSettings& settings);

// Reads the install-wide "pii_detection" mapping as read_pii_detection_settings
// does (a refusal throws before any principal changes), then applies it in the
// scope of every principal that already has detection state. Returns their ids.
std::vector<std::string> reload_pii_detection_for_all_principals(const nlohmann::ordered_json& section);

// "detect_ip_addresses", "detect_financial_figures", in this order.
std::vector<std::string> optional_category_keys();

// The label of an optional category key; LookupFailureError for any other key.
std::string optional_category_label(std::string_view key);

// Sets the current principal's switch, logs the change, then calls its
// listener if one is set.
void set_pii_detection_enabled(bool enabled);

// Switches one optional category for the current principal, logs the
// change, then calls the listener. LookupFailureError for a key that is not
// an optional category key, before anything changes.
void set_pii_category_enabled(std::string_view key, bool enabled);

// The current principal's one change listener (an empty function clears it).
// It runs on the thread that made the change, after the change is in place.
using PiiDetectionChangedListener = std::function<void()>;
void set_pii_detection_changed_listener(PiiDetectionChangedListener listener);

}  // namespace corvane
