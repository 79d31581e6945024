/*
 * Builds the wording for a settings file call that did not answer. The error's constructor makes a
 * complete message around its own file, while reason_for makes a clause relative to the path a
 * caller asked about, saying "it" when the two are the same. not_answered_text joins that clause
 * to a head that has already named the path, and returns nothing for unrelated failures.
 */
#include "corvane/web/settings/settings_file_calls.hpp"

namespace corvane::web {

namespace {

constexpr std::string_view WHY = "(a disk or network share that stopped answering, perhaps)";

std::string limit_text(std::chrono::milliseconds limit) {
  // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1 second,
  // not 0.
  const auto seconds = (limit.count() + 999) / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

// The base message reads `file` before file_ moves it away, since a base is initialised ahead of
// the members.
FileNotAnsweringError::FileNotAnsweringError(std::filesystem::path file, bool still_held,
                                             std::chrono::milliseconds limit)
    : RefusalError(file.string() + (still_held ? " still does not answer " : " did not answer within " +
                                                                                 limit_text(limit) + " ") +
                   std::string(WHY)),
      file_(std::move(file)),
      still_held_(still_held),
      limit_(limit) {}

std::string FileNotAnsweringError::reason_for(const std::filesystem::path& path) const {
  if (still_held_) {
    const std::string named = path == file_ ? "it" : "Corvane is still waiting on " + file_.string() + ", which";
    return named + " still does not answer " + std::string(WHY);
  }
  const std::string named = path == file_ ? "it" : file_.string();
  return named + " did not answer within " + limit_text(limit_) + " " + std::string(WHY);
}

std::optional<std::string> not_answered_text(const std::exception& error, std::string_view verb,
                                             const std::filesystem::path& path, std::string_view outcome) {
  const std::string head = "Could not " + std::string(verb) + " " + path.string();
  if (const auto* unanswered = dynamic_cast<const FileNotAnsweringError*>(&error)) {
    return head + ": " + unanswered->reason_for(path) + ", so " + std::string(outcome) + "; try again once it answers.";
  }
  if (dynamic_cast<const StalledFilesLimitError*>(&error) != nullptr) {
    return head + ", so " + std::string(outcome) + ": " + error.what();
  }
  return std::nullopt;
}

}  // namespace corvane::web
