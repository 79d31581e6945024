// The Telegram connector's builder and sign-ins for the daemon. The builder
// makes no connection: an unauthorised session shows at the first tool call,
// and the chat directory warms on a thread of its own after start-up.
#include "corvane/daemon/telegram_builders.hpp"

#include "corvane/connectors/telegram/telegram_auth.hpp"
#include "corvane/connectors/telegram/telegram_connector.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/settings/settings_values.hpp"

namespace corvane::daemon {

namespace fs = std::filesystem;
namespace telegram = connectors::telegram;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.daemon"); }

// The web settings and the connector keep separate credential types; this is the one place that
// turns the first into the second, for the builder, the terminal setup and the sign-in hooks
// alike.
telegram::AppCredentials app_of(const web::TelegramAppCredentials& app) { return {app.api_id, app.api_hash}; }

// A step of a sign-in that is no longer open sends the dialog back to its start.
template <typename Step>
std::string closed_as_web_error(Step step) {
  // Only SignInClosedError is translated, its message kept; any other exception passes through
  // unchanged. The step runs before this returns, so callers may capture their arguments by
  // reference.
  try {
    return step();
  } catch (const telegram::SignInClosedError& e) {
    throw web::TelegramSignInClosedError(e.what());
  }
}

// The connector with the start-up warm-up of its chat directory.
class WarmedTelegramConnector final : public connectors::TelegramConnector, public CacheWarming {
 public:
  using TelegramConnector::TelegramConnector;
  // A failed warm-up ends here as a warning, so the connector stays registered and usable even
  // when the session is unauthorised or the service cannot be reached.
  void warm_on_thread() override {
    try {
      client()->ensure_chat_directory_fresh();
    } catch (const std::exception& e) {
      logger()->warn("Background Telegram cache warm failed: {}", e.what());
    }
  }
};

// Names chats in rule descriptions from the first page of the chat list.
class TelegramNameClient final : public policy::ResourceNameClient {
 public:
  // Shares ownership of the client, so it stays alive for as long as names may be asked for.
  explicit TelegramNameClient(std::shared_ptr<telegram::TelegramCorvaneClient> client) : client_(std::move(client)) {}
  nlohmann::json list_chats() override {
    // Starts as an explicit array so that an account without chats gives [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& chat : client_->list_chats()) out.push_back({{"id", chat.id}, {"name", chat.name}});
    return out;
  }

 private:
  std::shared_ptr<telegram::TelegramCorvaneClient> client_;
};

std::shared_ptr<Connector> build_telegram(const ConnectorBuildContext&) {
  // Connector building has checked both before calling.
  const auto app = web::telegram_app_credentials();
  // The check is repeated because app is dereferenced below, which is valid only when it holds
  // credentials.
  if (!app) {
    throw ServiceClientError(
        "Telegram app credentials not available in this build: set CORVANE_TELEGRAM_API_ID and "
        "CORVANE_TELEGRAM_API_HASH in Corvane's environment and restart it");
  }
  auto client = telegram::TelegramCorvaneClient::create(app_of(*app), token_file_path("telegram"),
                                                        user_dir() / "telegram_chat_cache.json");
  // Built as the warmed subclass, so the warm-up travels with the connector although the return
  // type is the plain base.
  auto connector = std::make_shared<WarmedTelegramConnector>(std::move(client));
  logger()->info("Telegram connector registered (chat cache will warm in the background)");
  return connector;
}

}  // namespace

bool telegram_session_exists(const fs::path& session_file) {
  // The session may lie at the path itself or at the path with ".session" appended: for
  // "a/telegram", "a/telegram.session" counts too. With the error code overload, a check that
  // fails reads as no file instead of throwing.
  return connectors::on_token_file(session_file, [session_file] {
    std::error_code ignored;
    return fs::exists(session_file, ignored) || fs::exists(fs::path(session_file.string() + ".session"), ignored);
  });
}

void configure_telegram(const nlohmann::ordered_json& settings) {
  const auto& section = settings_section(settings, "telegram", "telegram");
  telegram::set_tdjson_path(
      setting_text(section, "tdjson_path", telegram::default_tdjson_path().string(), "telegram.tdjson_path"));
}

void register_telegram_builders() {
  register_connector_builder("telegram", build_telegram);
  register_name_client_source("telegram", [](const std::shared_ptr<Connector>& connector)
                                              -> std::shared_ptr<policy::ResourceNameClient> {
    // The cast is to the base connector class, so the warmed subclass matches as well. A null
    // connector or one of another kind gives no name client.
    const auto telegram = std::dynamic_pointer_cast<connectors::TelegramConnector>(connector);
    return telegram ? std::make_shared<TelegramNameClient>(telegram->client()) : nullptr;
  });
  register_telegram_setup([](const web::TelegramAppCredentials& app, const fs::path& session_file, std::istream& in,
                             std::ostream& out) { telegram::authorize_interactive(app_of(app), session_file, in, out); });
}

void add_telegram_sign_in_hooks(web::SettingsControllerHooks& hooks) {
  hooks.telegram_send_code = [](const std::string& phone, const fs::path& session_file,
                                const web::TelegramAppCredentials& app) {
    return telegram::send_code(phone, session_file, app_of(app));
  };
  hooks.telegram_sign_in = [](const std::string& phone, const std::string& code, const std::string& token,
                              const fs::path& session_file, const web::TelegramAppCredentials& app) {
    // One string carries two outcomes: the NEEDS_2FA marker or the finished sign-in's answer. They
    // are split here, so the marker itself never reaches the dialog: it becomes {true, ""}, and
    // any other answer becomes {false, answer}.
    const std::string answer =
        closed_as_web_error([&] { return telegram::sign_in(phone, code, token, session_file, app_of(app)); });
    if (answer == telegram::NEEDS_2FA) return web::TelegramSignInResult{true, ""};
    return web::TelegramSignInResult{false, answer};
  };
  hooks.telegram_sign_in_2fa = [](const std::string& password, const fs::path& session_file,
                                  const web::TelegramAppCredentials& app) {
    // The second step for accounts whose first answer was {true, ""}. A sign-in that closed in
    // between is reported the same way as in the code step.
    return closed_as_web_error([&] { return telegram::sign_in_2fa(password, session_file, app_of(app)); });
  };
}

}  // namespace corvane::daemon
