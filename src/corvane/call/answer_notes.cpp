/*
 * Gathers, per service, counts of what was left out of the answers to one call, and turns them
 * into sentences. The add method merges each report into the entry with the same service name, and
 * lines renders the entries later without clearing them. Both, like the byte budget, work under
 * one mutex. A thread-local pointer, swapped by the scope object, decides which collection
 * note_further_pages reaches.
 */
#include "corvane/call/answer_notes.hpp"

#include "corvane/call/answer_reader.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane {

struct AnswerNotes::Service {
  std::string name;
  // List name and items left out; a total of 0 means more existed but their number is unknown.
  std::vector<std::pair<std::string, std::size_t>> lists;
  std::size_t members = 0;
  std::size_t texts = 0;
  std::size_t text_bytes = 0;
};

namespace {

thread_local std::shared_ptr<AnswerNotes> t_notes;

std::string count_of(std::size_t n, std::string_view one, std::string_view many) {
  return with_thousands(static_cast<std::int64_t>(n)) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

void AnswerNotes::add(std::string_view service, const AnswerCuts& cuts) {
  // Leaving before an entry is made keeps a service with nothing cut out of lines().
  if (!cuts.any()) return;
  std::lock_guard lock(mutex_);
  std::shared_ptr<Service> entry;
  for (const auto& known : services_) {
    if (known->name == service) entry = known;
  }
  if (!entry) {
    entry = std::make_shared<Service>();
    entry->name = std::string(service);
    services_.push_back(entry);
  }
  for (const auto& [name, count] : cuts.lists) {
    bool merged = false;
    for (auto& [known, total] : entry->lists) {
      if (known == name) {
        // Adding 0 from a stopped page walk leaves a known total unchanged.
        total += count;
        merged = true;
      }
    }
    if (!merged) entry->lists.emplace_back(name, count);
  }
  entry->members += cuts.members;
  entry->texts += cuts.texts;
  entry->text_bytes += cuts.text_bytes;
}

void AnswerNotes::charge(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  kept_ += bytes;
}

std::size_t AnswerNotes::keep_left() const {
  std::lock_guard lock(mutex_);
  // charge() does not clamp, so kept_ can pass the budget; testing first stops the unsigned
  // subtraction from wrapping. With 2,000,000 bytes kept, 97,152 of 2,097,152 remain.
  return kept_ >= CALL_KEEP_BYTES ? 0 : CALL_KEEP_BYTES - kept_;
}

std::vector<std::string> AnswerNotes::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& service : services_) {
    std::vector<std::string> parts;
    for (const auto& [name, count] : service->lists) {
      // A walk over pages that stopped knows only that more were there.
      parts.push_back((count == 0 ? std::string("further items") : count_of(count, "more item", "more items")) +
                      " of " + quote_text(name));
    }
    if (service->members > 0) parts.push_back(count_of(service->members, "more field", "more fields"));
    if (service->texts > 0) {
      parts.push_back(count_of(service->texts, "text", "texts") + " cut short" +
                      (service->text_bytes > 0 ? " (" + count_of(service->text_bytes, "byte", "bytes") + " left out)"
                                               : std::string()));
    }
    std::string line = (service->name.empty() ? std::string("The service") : service->name) +
                       " answered more than Corvane keeps for one call, so part of it is not shown: ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Two parts join as "a, and b", three as "a, b, and c".
      if (i > 0) line += i + 1 == parts.size() ? ", and " : ", ";
      line += parts[i];
    }
    out.push_back(line + ".");
  }
  return out;
}

void note_further_pages(std::string_view service, std::string_view list) {
  const auto notes = current_answer_notes();
  if (!notes) return;
  AnswerCuts cuts;
  cuts.lists.emplace_back(std::string(list), 0);
  notes->add(service, cuts);
}

answer_notes_scope::answer_notes_scope(std::shared_ptr<AnswerNotes> notes) : previous_(std::move(t_notes)) {
  t_notes = std::move(notes);
}

// Restores this thread's pointer, so nested scopes must end in reverse order, on the thread that
// opened them.
answer_notes_scope::~answer_notes_scope() { t_notes = std::move(previous_); }

std::shared_ptr<AnswerNotes> current_answer_notes() { return t_notes; }

}  // namespace corvane
