// The names people see for the six privacy groups and their categories, in
// the order every settings page lists them. The local settings page and the
// org privacy page both read them, and a group or category outside these
// tables is one no page may write.
#pragma once

#include <string_view>
#include <vector>

namespace corvane {

struct PrivacyCategoryLabel {
  std::string_view key;
  std::string_view label;
};

struct PrivacyGroupLabels {
  std::string_view key;
  std::string_view label;
  std::vector<PrivacyCategoryLabel> categories;  // in page order
};

// The six groups in page order: Gmail, Drive & Sheets, Slack, Contacts,
// Tasks, Confluence.
const std::vector<PrivacyGroupLabels>& privacy_group_labels();

// The group with that key, or nullptr.
const PrivacyGroupLabels* find_privacy_group_labels(std::string_view key);

// The category of that group with that key, or nullptr.
const PrivacyCategoryLabel* find_privacy_category_label(const PrivacyGroupLabels& group, std::string_view key);

}  // namespace corvane
