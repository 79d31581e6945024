// The per-call input of every rule check (ReviewContext), the helpers that
// read addresses, domains, attendees and Drive files out of a fetched record,
// and the result type that scope and condition checks report. Nothing here
// throws on odd input: a value of the wrong type reads as empty.
//
// Records are JSON: a review record is an object whose keys are the record's
// field names, a write's card mapping is an object too, and a list of records
// is an array. Which of the two `raw_data` holds travels beside it
// (RawDataForm), since the JSON alone cannot tell them apart.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/policy/outward_effects.hpp"

namespace corvane::policy {

// Whether a scope or condition test can be decided from the call's arguments
// alone (Args) or needs the fetched record (Fetched).
enum class ResolvesFrom { Args, Fetched };

// What `raw_data` holds. Records are what the service returned (one typed
// record's JSON, or a list of them): their keys are the record's fields. A
// mapping is one the connector built, for a write mostly from the call's own
// arguments: its keys are no fetched record's attributes, so a test that
// reads an attribute (the date conditions) must not find them there.
enum class RawDataForm { Mapping, Records };

// What a guarded scope or condition check reports. Checks never throw: an
// exception inside a test comes back as Error with its text, so the evaluator
// can skip that one rule and log why.
enum class CheckStatus { Holds, Fails, Unknown, Error };

struct CheckResult {
  CheckStatus status = CheckStatus::Fails;
  // The exception text when status is Error; empty otherwise.
  std::string error;

  bool holds() const { return status == CheckStatus::Holds; }
};

// Runs one raw check and turns its outcome into a CheckResult: a throwing
// check reports Error with its text, so the caller can skip that rule.
template <class Check>
CheckResult guarded_check(Check&& check) noexcept {
  try {
    return {check() ? CheckStatus::Holds : CheckStatus::Fails, {}};
  } catch (const std::exception& e) {
    try {
      return {CheckStatus::Error, e.what()};
    } catch (...) {
      return {CheckStatus::Error, {}};
    }
  } catch (...) {
    return {CheckStatus::Error, {}};
  }
}

// One gated call as the rules see it. Immutable once built, so a pending
// approval can keep it and any thread may re-evaluate rules against it.
class ReviewContext {
 public:
  // `args` that is not an object reads as an empty object. `raw_data` null
  // means nothing was fetched (always so in a preflight).
  ReviewContext(std::string connector, std::string tool, nlohmann::json args,
                nlohmann::json raw_data = nullptr, std::string my_email = {},
                std::set<std::string> session_created_ids = {},
                RawDataForm raw_form = RawDataForm::Mapping, std::vector<CallEffect> outward = {});

  const std::string& connector() const { return connector_; }
  const std::string& tool() const { return tool_; }
  const nlohmann::json& args() const { return args_; }
  const nlohmann::json& raw_data() const { return raw_data_; }
  RawDataForm raw_form() const { return raw_form_; }
  // The attribute `name` of the one fetched record; a null json when
  // raw_data is a mapping, a list, or lacks it.
  const nlohmann::json& record_attribute(std::string_view name) const;
  const std::string& my_email() const { return my_email_; }
  // The part of my_email after its first "@"; empty when it has none.
  const std::string& my_domain() const { return my_domain_; }
  const std::set<std::string>& session_created_ids() const { return session_created_ids_; }
  // What the call's content makes the service do beyond the write, as the
  // connector found it (outward_effects.hpp); empty for a preflight.
  const std::vector<CallEffect>& outward() const { return outward_; }

  // The argument `name`; a null json when absent.
  const nlohmann::json& arg(std::string_view name) const;
  // The argument as text: strings as they are, whole numbers in decimal,
  // anything else (absent, null, lists, ...) as empty text.
  std::string arg_text(std::string_view name) const;
  // The argument as text for a test that falls back to another input when
  // it is empty: "" when absent, null or empty. Any other type throws
  // WrongTypeError, so the rule is skipped instead: `channel_id: ["Cevil"]`
  // must not hand the decision to `channel`.
  std::string arg_text_checked(std::string_view name) const;

 private:
  std::string connector_;
  std::string tool_;
  nlohmann::json args_;
  nlohmann::json raw_data_;
  std::string my_email_;
  std::string my_domain_;
  std::set<std::string> session_created_ids_;
  RawDataForm raw_form_;
  std::vector<CallEffect> outward_;
};

// --- Reading records ------------------------------------------------------

// The field `name` of a record (an object); a null json when the record is
// not an object or lacks the field.
const nlohmann::json& field_of(const nlohmann::json& record, std::string_view name);

// A value read as text: strings as they are, whole numbers in decimal,
// anything else as empty text. Used wherever the rules compare identifiers.
std::string text_of(const nlohmann::json& value);

// True when a value is "non-empty" for a presence test: a non-empty string,
// list or object, true, or any number other than zero. Null, false, "" and
// empty containers are empty.
bool is_non_empty(const nlohmann::json& value);

// The items of raw_data: the elements of a list, else the value itself as a
// list of one (a null raw_data is a list of one absent item).
std::vector<const nlohmann::json*> items_of(const nlohmann::json& raw_data);

// The Drive file inside a record: the "file" entry of an object that has one
// (null when that entry is not an object), else the record itself.
const nlohmann::json& file_from(const nlohmann::json& record);

// The address of one RFC 5322 mailbox ("a@b" or "Name <a@b>"), trimmed and
// lower-cased; empty text unless the text holds exactly one mailbox.
std::string address_of(std::string_view text);
std::string address_of(const nlohmann::json& value);  // "" for non-texts
inline std::string address_of(const std::string& text) {
  return address_of(std::string_view(text));
}
inline std::string address_of(const char* text) { return address_of(std::string_view(text)); }

// The domain of an address text, lower-cased and trimmed. A mailbox with
// angle brackets is parsed for its real address (a quoted display name that
// looks like "<x@trusted.com>" does not count); the address gives the part
// after its "@", or all of it without one. An address with more than one "@"
// and text that cannot be parsed give "".
std::string domain_of(std::string_view text);
std::string domain_of(const nlohmann::json& value);  // "" for non-texts
inline std::string domain_of(const std::string& text) { return domain_of(std::string_view(text)); }
inline std::string domain_of(const char* text) { return domain_of(std::string_view(text)); }

// The address of an attendee: an object's "email", or a text itself; empty
// when missing.
std::string attendee_email(const nlohmann::json& attendee);

// Unicode lower- and upper-casing (ASCII only for text that is not valid
// UTF-8), and trimming of surrounding white space.
std::string lower_text(std::string_view text);
std::string upper_text(std::string_view text);
std::string trim_text(std::string_view text);

// A comma-separated text as its parts, each trimmed, empty parts dropped.
std::vector<std::string> split_comma_list(std::string_view text);

// True when `domain` (already lower-cased) equals `base` or ends with "."
// followed by it. An empty base never matches.
bool domain_within(std::string_view domain, std::string_view base);

}  // namespace corvane::policy
