// TelegramConnector: the five Telegram tools on the shared connector frame.
// Two run at once and are audited (the chat list, the directory refresh),
// two content reads wait for review (a chat's recent messages, a search
// across all chats) and one write waits for a person (a text message).
//
// Results pass no privacy filter and calls carry no address, so identity
// scopes never match Telegram calls. A client error reaches the assistant
// as the generic failure text; the connector writes no log line of its own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/telegram/telegram_client.hpp"

namespace corvane::connectors {

// Not final: the daemon adds its start-up directory warm-up to it.
class TelegramConnector : public ConnectorFrame {
 public:
  // Characters of the text a send's summary shows.
  static constexpr std::size_t SUMMARY_TEXT_CHARACTERS = 80;

  explicit TelegramConnector(std::shared_ptr<telegram::TelegramCorvaneClient> client);

  const std::shared_ptr<telegram::TelegramCorvaneClient>& client() const { return client_; }

 private:
  void declare_tools();

  nlohmann::ordered_json list_chats(const ToolCall& call);
  nlohmann::ordered_json refresh_chat_cache(const ToolCall& call);
  nlohmann::ordered_json get_messages(const ToolCall& call);
  nlohmann::ordered_json search_messages(const ToolCall& call);
  nlohmann::ordered_json send_message(const ToolCall& call);

  template <class Op>
  auto fetch_telegram(Op op) {
    return fetch<telegram::TelegramClientError>(std::move(op));
  }

  std::shared_ptr<telegram::TelegramCorvaneClient> client_;
};

}  // namespace corvane::connectors
