// Reading a service's JSON answer with memory bounded by what the call
// keeps, however large or deep the answer. The bytes pass a small filter
// that cuts each overlong text before the JSON reader holds it, then a SAX
// reader that builds only what is kept: every list keeps at most the
// records the request asked for (its record lists) or LIST_LIMIT items
// (any other list, at any depth), objects keep at most MEMBER_LIMIT
// members, each text at most TEXT_BYTES, and the whole kept value costs
// about `keep_bytes`; texts past that are cut short. Each answer's bytes are looked at twice (filter and
// reader) and never held whole: a streamed answer is read as it arrives.
//
// What was left out is counted, and said once per call through
// answer_notes.hpp. An answer longer than its size cap is refused with
// AnswerTooLargeError, never read in part as if it were whole.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {

// Items any list keeps at most, unless its request asked for more.
inline constexpr std::size_t ANSWER_LIST_LIMIT = 1000;
// Members any object keeps at most.
inline constexpr std::size_t ANSWER_MEMBER_LIMIT = 1000;
// What the kept value of one answer may cost, in bytes of memory.
inline constexpr std::size_t ANSWER_KEEP_BYTES = 1u << 20;
// What one text of an answer keeps at most. A text is copied several times
// on its way to the assistant and the card, so this, not the answer's
// budget, bounds what one long text costs.
inline constexpr std::size_t ANSWER_TEXT_BYTES = 256u << 10;
// Past the budget, a text of an object that is still open keeps this much,
// so a record read in part keeps its ids and names.
inline constexpr std::size_t ANSWER_SHORT_TEXT = 256;

struct AnswerBounds {
  // The records the request asked for: what its record lists keep (the
  // answer when it is a list, a list member of it, or a list member of an
  // object member of it). None: LIST_LIMIT, like every other list.
  std::optional<std::size_t> records_asked{};
  std::size_t list_limit = ANSWER_LIST_LIMIT;
  std::size_t keep_bytes = ANSWER_KEEP_BYTES;
  std::size_t text_bytes = ANSWER_TEXT_BYTES;
  // The answer's bytes on the wire, at most; a longer one is refused.
  std::size_t size_cap = 64u << 20;
  // Whether what it keeps counts against the call's own budget
  // (CALL_KEEP_BYTES): false only for an answer that is itself the content
  // the call hands over (an attachment's data), kept under `keep_bytes`.
  bool within_call_keep = true;
};

// What an answer keeps once the call's earlier answers kept nearly all
// they may: enough for the ids and names of a page of records.
inline constexpr std::size_t ANSWER_KEEP_FLOOR = 16 * 1024;

// A service's answer longer than its size cap. Its text names the service
// and the cap only, so it may reach the assistant.
class AnswerTooLargeError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

// A success answer that is not JSON; head() is its first bytes, for the
// log.
class AnswerNotJsonError : public InvalidValueError {
 public:
  AnswerNotJsonError(const std::string& reason, std::string head)
      : InvalidValueError(reason), head_(std::move(head)) {}
  const std::string& head() const { return head_; }

 private:
  std::string head_;
};

// "<service> answered with more than <n> MB, which is more than Corvane
// reads for one call, so its answer was not read. Ask for fewer or smaller
// items."
std::string answer_too_large_text(std::string_view service, std::size_t size_cap);

// What a reading left out.
struct AnswerCuts {
  // Per list (named by its member key, "items" when it has none): items
  // left out.
  std::vector<std::pair<std::string, std::size_t>> lists;
  std::size_t members = 0;     // object members left out
  std::size_t texts = 0;       // texts cut short
  std::size_t text_bytes = 0;  // bytes left out of them
  bool any() const { return !lists.empty() || members > 0 || texts > 0; }
};

// The bounded value of a whole answer in hand. Throws JsonTooDeepError for
// an answer nesting deeper than MAX_INPUT_JSON_DEPTH, InvalidValueError
// for one that is not JSON, and AnswerTooLargeError past the size cap.
// Records what was left out for the call (answer_notes.hpp) under
// `service`.
nlohmann::json read_answer(std::string_view text, const AnswerBounds& bounds, std::string_view service);

// The same, also handing back what was left out (tests, and readers that
// say it themselves).
nlohmann::json read_answer(std::string_view text, const AnswerBounds& bounds, std::string_view service,
                           AnswerCuts& cuts);

// One answer read as its bytes arrive: `feed` from the transfer's body
// sink, then `finish`. The reader runs on a thread of its own, a bounded
// way behind the transfer, so the answer is never held whole.
class AnswerStream {
 public:
  AnswerStream(std::string service, AnswerBounds bounds);
  // Ends and waits for the reader when `finish` was not called.
  ~AnswerStream();
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;

  // Hands on the next bytes. False once the answer passed its size cap or
  // the reader stopped (not JSON, too deep): the transfer should end.
  bool feed(std::string_view bytes);
  // The bytes handed on so far.
  std::size_t bytes_fed() const;
  // The first bytes of the answer, for a log line about a broken one.
  std::string head() const;
  // Ends the input and returns the value, or throws as read_answer (an
  // answer that is not JSON as AnswerNotJsonError). An answer with no
  // bytes reads as null.
  nlohmann::json finish();
  // What the finished reading left out.
  const AnswerCuts& cuts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
