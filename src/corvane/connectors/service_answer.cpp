// The refusal of an answer of the wrong form: the detail to the log, the
// fixed sentence to whoever called.
#include "corvane/connectors/service_answer.hpp"

#include "corvane/logging/logging.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

using nlohmann::json;

namespace {

// Tests for the discarded value first, since a failed parse yields neither null nor any real kind.
// The last return is reached by elimination, so a message can say "an object" where rows were
// wanted.
std::string_view kind_of(const json& value) {
  if (value.is_discarded()) return "no JSON";
  if (value.is_null()) return "null";
  if (value.is_string()) return "a text";
  if (value.is_boolean()) return "true or false";
  if (value.is_number()) return "a number";
  if (value.is_array()) return "a list";
  return "an object";
}

// Static, so the reference list() hands out for an absent member stays valid after the call.
const json& empty_list() {
  static const json value = json::array();
  return value;
}

}  // namespace

std::string unreadable_answer_text(std::string_view service) {
  return std::string(service) + " answered in a form Corvane does not understand.";
}

void refuse_answer(std::string_view service, std::string_view detail) {
  static const auto log = get_logger("corvane.connectors");
  log->warn("{} answer refused: {}", service, detail);
  throw UnreadableAnswerError(unreadable_answer_text(service));
}

const json& ServiceAnswer::object(const json& value) const {
  if (!value.is_object()) refuse("the answer is " + std::string(kind_of(value)) + ", not an object");
  return value;
}

// Checks `record` itself through the one-argument overload first, so `find` runs on an object. A
// member that is there but null is reported as "null", a missing one as "absent".
const json& ServiceAnswer::object(const json& record, std::string_view key) const {
  object(record);
  const auto found = record.find(key);
  if (found == record.end() || !found->is_object()) {
    refuse("\"" + std::string(key) + "\" is " + (found == record.end() ? "absent" : std::string(kind_of(*found))) +
           ", not an object");
  }
  return *found;
}

const json& ServiceAnswer::list(const json& value) const {
  if (!value.is_array()) refuse("the answer is " + std::string(kind_of(value)) + ", not a list");
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Items count from 0: in [{}, 5] the refusal reads "item 1 is a number".
    if (!value[i].is_object()) refuse("item " + std::to_string(i) + " is " + std::string(kind_of(value[i])));
  }
  return value;
}

const json& ServiceAnswer::list(const json& answer, std::string_view key, WhenAbsent absent, ListOf items) const {
  object(answer);
  const auto found = answer.find(key);
  // Null counts as absent in both modes; under WhenAbsent::Refuse it is reported as "absent" too.
  if (found == answer.end() || found->is_null()) {
    if (absent == WhenAbsent::Empty) return empty_list();
    refuse("\"" + std::string(key) + "\" is absent");
  }
  if (!found->is_array()) refuse("\"" + std::string(key) + "\" is " + std::string(kind_of(*found)) + ", not a list");
  for (std::size_t i = 0; i < found->size(); ++i) {
    // One item of the wrong kind refuses the whole list; nothing is skipped, so a caller never
    // works on a shortened list.
    if (items == ListOf::Objects ? !(*found)[i].is_object() : !(*found)[i].is_array()) {
      refuse("\"" + std::string(key) + "\" item " + std::to_string(i) + " is " + std::string(kind_of((*found)[i])));
    }
  }
  return *found;
}

// Returns a reference into `record`, which must outlive its use.
const std::string& ServiceAnswer::text(const json& record, std::string_view key, bool may_be_blank) const {
  object(record);
  const auto found = record.find(key);
  // The order matters: `get_ref` throws on another kind, so it runs only once the member is known
  // to be text.
  if (found == record.end() || !found->is_string() ||
      (!may_be_blank && found->get_ref<const std::string&>().empty())) {
    // A text gets here only by being empty, hence "empty" for that case.
    refuse("\"" + std::string(key) + "\" is " +
           (found == record.end() ? std::string("absent")
                                  : found->is_string() ? std::string("empty") : std::string(kind_of(*found))));
  }
  return found->get_ref<const std::string&>();
}

std::string ServiceAnswer::optional_text(const json& record, std::string_view key) const {
  object(record);
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return {};
  if (!found->is_string()) refuse("\"" + std::string(key) + "\" is " + std::string(kind_of(*found)));
  return found->get<std::string>();
}

// An empty list passes; the first item lacking the text refuses them all.
void ServiceAnswer::texts_in_each(const json& items, std::string_view key) const {
  for (const json& item : items) text(item, key);
}

}  // namespace corvane::connectors
