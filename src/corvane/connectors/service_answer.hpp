// Typed reading of a service's success answer, shared by every client: the
// answer is an object, a list is a list of objects, and the ids and names a
// record needs are present as text. An answer of another form is refused as
// UnreadableAnswerError naming the service, never read as an empty result;
// optional fields stay each record's own lenient reading.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane::connectors {

// "<service> answered in a form Corvane does not understand."
std::string unreadable_answer_text(std::string_view service);

// Logs `detail` (which field, what it was) and throws UnreadableAnswerError.
[[noreturn]] void refuse_answer(std::string_view service, std::string_view detail);

// Whether a list the service leaves out when it has nothing to list reads
// as empty, or must be there.
enum class WhenAbsent { Empty, Refuse };

// What every item of a list must be: a record, or itself a list (rows).
enum class ListOf { Objects, Lists };

// Reads one answer of `service` ("Gmail"); every call refuses with its text.
class ServiceAnswer {
 public:
  explicit ServiceAnswer(std::string_view service) : service_(service) {}

  // `value` itself as an object.
  const nlohmann::json& object(const nlohmann::json& value) const;
  // The member `key` of `record` as an object.
  const nlohmann::json& object(const nlohmann::json& record, std::string_view key) const;
  // `value` itself as a list whose items are all objects.
  const nlohmann::json& list(const nlohmann::json& value) const;
  // The member `key` of `answer` (an object) as a list whose items are all
  // objects (or all lists); absent or null reads as empty with
  // WhenAbsent::Empty.
  const nlohmann::json& list(const nlohmann::json& answer, std::string_view key, WhenAbsent absent,
                             ListOf items = ListOf::Objects) const;
  // The member `key` of `record` as a non-empty text: an id or name the
  // record cannot do without. With `may_be_blank`, present as text but
  // possibly "" (a name the service lets its owner leave empty).
  const std::string& text(const nlohmann::json& record, std::string_view key, bool may_be_blank = false) const;
  // The same for every item of a list read above.
  void texts_in_each(const nlohmann::json& items, std::string_view key) const;
  // A field a read shows that a record may leave out: absent or null reads
  // as "", a text as itself; any other kind is refused, never read blank.
  std::string optional_text(const nlohmann::json& record, std::string_view key) const;

  [[noreturn]] void refuse(std::string_view detail) const { refuse_answer(service_, detail); }

 private:
  std::string service_;
};

}  // namespace corvane::connectors
