// The privacy groups' and categories' page labels.
#include "corvane/privacy/privacy_labels.hpp"

namespace corvane {

// Built once on the first call and never changed, so references and pointers into it stay valid
// for the rest of the process. Group keys must match PRIVACY_GROUPS, because parse_all looks up no
// other names in the settings.
const std::vector<PrivacyGroupLabels>& privacy_group_labels() {
  static const std::vector<PrivacyGroupLabels> groups = {
      {"privacy",
       "Gmail",
       {{"body", "Message body"},
        {"metadata", "Metadata (sender / recipients / date / subject)"},
        {"attachments", "Attachment metadata"},
        {"thread_history", "Thread history"}}},
      {"drive_privacy",
       "Drive & Sheets",
       {{"file_content", "Document content"},
        {"file_metadata", "File metadata (name / owners / dates / sharing)"},
        {"file_list", "File list results"},
        {"folder_structure", "Folder structure"}}},
      {"slack_privacy",
       "Slack",
       {{"message_content", "Message text"},
        {"user_identity", "User identity (names / emails)"},
        {"channel_list", "Channel list"},
        {"thread_content", "Thread replies"},
        {"dm_list", "DM list"},
        {"group_chat_list", "Group chat list"}}},
      {"contacts_privacy", "Contacts", {{"notes", "Contact notes (free-text biography)"}}},
      {"tasks_privacy", "Tasks", {{"notes", "Task notes (free-text)"}}},
      {"confluence_privacy",
       "Confluence",
       {{"search_excerpt", "Search result excerpt"}, {"attachments", "Attachment metadata"}}},
  };
  return groups;
}

// Matches the settings key exactly, not the label: "slack_privacy" is found, "Slack" is not. The
// pointer refers to the static table and must not be freed.
const PrivacyGroupLabels* find_privacy_group_labels(std::string_view key) {
  for (const auto& group : privacy_group_labels()) {
    if (group.key == key) return &group;
  }
  return nullptr;
}

// The group is needed because category keys repeat: "notes" is in both Contacts and Tasks,
// "attachments" in Gmail and Confluence. The pointer lives only as long as `group`.
const PrivacyCategoryLabel* find_privacy_category_label(const PrivacyGroupLabels& group, std::string_view key) {
  for (const auto& category : group.categories) {
    if (category.key == key) return &category;
  }
  return nullptr;
}

}  // namespace corvane
