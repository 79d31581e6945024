// The two small documents for questions that are not approval cards: a
// confirmation (Cancel or a confirming button) and a choice (a list of
// options plus Cancel). They share the card's stylesheet, nonce rule and
// keyboard rules: Escape cancels, and the confirming button answers only to
// a click.
#pragma once

#include <string>
#include <vector>

#include "corvane/approvals/approval_record.hpp"

namespace corvane::web {

inline constexpr int CONFIRM_WIDTH = 440;
inline constexpr int PICKER_WIDTH = 480;

struct ConfirmationText {
  std::string title;
  std::vector<std::string> message_lines;  // empty lines are dropped
  std::string cancel_label;
  std::string confirm_label;
};

struct ChoiceText {
  std::string title;
  std::string prompt;
  std::vector<std::string> options;
  std::string cancel_label = "Cancel";
};

std::string build_confirmation_html(const ConfirmationText& text);
std::string build_choice_html(const ChoiceText& text);

// What a dialog asks, as the label and value pairs its row on the approval
// list shows under Details: the title, then the message lines (a choice:
// the prompt and the options), one per line.
PreviewFields dialog_preview(const ConfirmationText& text);
PreviewFields dialog_preview(const ChoiceText& text);

}  // namespace corvane::web
