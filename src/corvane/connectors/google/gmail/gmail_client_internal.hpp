// What GmailClient's source files share: the client's private state (the
// sign-in base with its per-thread API handle, and the home "~" stands for),
// the mailbox paths and the log.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/connectors/google/gmail/gmail_client.hpp"
#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::connectors {

inline constexpr std::string_view GMAIL_MAILBOX = "/gmail/v1/users/me";

inline const auto& gmail_log() {
  static const auto logger = get_logger("corvane.gmail");
  return logger;
}

inline std::string gmail_path(std::string_view rest) { return std::string(GMAIL_MAILBOX) + std::string(rest); }

inline std::string message_path(const std::string& message_id) {
  return gmail_path("/messages/") + GoogleApi::id_segment(message_id);
}

struct GmailClient::Impl {
  Impl(const nlohmann::json& client_config, std::filesystem::path token_path, const std::string& api_root);

  GoogleClient<GmailClientError> auth;
  std::filesystem::path home;

  GoogleApi& api() { return auth.thread_api(0); }

  // attachments.get's `data` (URL-safe base64), kept whole: an
  // attachment's bytes are what a download hands over.
  std::string attachment_data(const std::string& message_id, const std::string& attachment_id);
  // The same for a body part stored apart, read within what the call may
  // keep; once the call kept all it may, the part is left out (and said so).
  std::string stored_part(const std::string& message_id, const std::string& attachment_id);
};

// The messages Gmail holds in one thread at most.
inline constexpr std::size_t GMAIL_THREAD_MESSAGES = 100;

}  // namespace corvane::connectors
