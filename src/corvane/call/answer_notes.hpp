// What the service answers of one tool call kept and left out. What they
// left out is said to the assistant once beside the call's result, so a
// list kept at its bound never reads as the whole. What they kept is
// counted against CALL_KEEP_BYTES, so a call that reads many answers (a
// page after page, a part after part) keeps no more than one that reads
// one large answer. The dispatcher makes one collection per call and
// enters it on the call's thread; the answer reader adds to whatever
// collection is current. Threads a call hands work to re-enter the same
// collection.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct AnswerCuts;

// What all the answers of one call may keep together, in bytes of memory.
inline constexpr std::size_t CALL_KEEP_BYTES = 2u << 20;

// One call's notes; safe to add to from several threads.
class AnswerNotes {
 public:
  void add(std::string_view service, const AnswerCuts& cuts);
  // Counts `bytes` an answer kept against the call's budget.
  void charge(std::size_t bytes);
  // What the call's answers may still keep (zero once spent).
  std::size_t keep_left() const;
  // One line per service that left something out, in the order first
  // noted: "Gmail answered more than Corvane keeps for one call, so part
  // of it is not shown: 39,900 more items of 'messages'."
  std::vector<std::string> lines() const;

 private:
  struct Service;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Service>> services_;
  std::size_t kept_ = 0;
};

// Makes `notes` the calling thread's collection; nests, and restores the
// previous one on exit.
class answer_notes_scope {
 public:
  explicit answer_notes_scope(std::shared_ptr<AnswerNotes> notes);
  ~answer_notes_scope();
  answer_notes_scope(const answer_notes_scope&) = delete;
  answer_notes_scope& operator=(const answer_notes_scope&) = delete;

 private:
  std::shared_ptr<AnswerNotes> previous_;
};

// None outside a scope.
std::shared_ptr<AnswerNotes> current_answer_notes();

// Notes for the current call that a walk over pages of `list` stopped at
// its bound with further pages left.
void note_further_pages(std::string_view service, std::string_view list);

}  // namespace corvane
