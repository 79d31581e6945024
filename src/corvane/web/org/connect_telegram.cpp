// Telegram's sign-in as /connect form posts: the phone number, the login
// code and, for an account with two-step verification, its password. Each
// post checks the anti-forgery value and the origin before anything else
// and ends with 303 to /connect, where the box shows the next step or the
// failure's text.
//
// The steps are the Telegram module's, each with its own TDLib instance
// kept between steps; they block, so they run on worker threads. Before a
// step the person's live connectors are dropped, so their Telegram client
// lets go of the session directory, which the sign-in then takes.
#include "corvane/web/org/connect_internal.hpp"

#include "corvane/connector_model/connector_registry.hpp"
#include "corvane/connectors/telegram/telegram_auth.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/settings/settings_controller_hooks.hpp"

namespace corvane::web::org {
namespace {

namespace asio = boost::asio;
namespace telegram = corvane::connectors::telegram;

std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
}

// The form's fields; the query decoder reads a form body the same way.
HttpRequest form_of(const HttpRequest& request) {
  HttpRequest form;
  form.target = "/?" + request.body;
  parse_request_target(form);
  return form;
}

std::optional<telegram::AppCredentials> app_credentials() {
  try {
    if (const auto app = telegram_app_credentials()) return telegram::AppCredentials{app->api_id, app->api_hash};
  } catch (const InvalidValueError&) {
  }
  return std::nullopt;
}

HttpResponse back_to_connect() { return connect_no_store(HttpResponse::redirect(303, "/connect")); }

// The signed-in person behind a form post that passed both checks, or the
// answer that ends it.
struct FormPost {
  std::optional<Principal> person;
  std::optional<HttpResponse> refusal;
  HttpRequest form;
};
FormPost checked_post(ConnectApp& app, const HttpRequest& request) {
  FormPost post;
  post.form = form_of(request);
  if (!check_csrf(request, post.form.query_param("csrf"))) {
    post.refusal = plain_no_store(401, "Unauthorized.");
  } else if (!check_origin(request)) {
    post.refusal = plain_no_store(403, "Cross-origin request rejected.");
  } else if (!(post.person = authenticated(request, *app.options.sessions))) {
    post.refusal = connect_login_redirect();
  }
  return post;
}

// Runs one blocking step on a worker thread in the person's scope, after
// dropping their live connectors; the step's exception is rethrown where it
// is awaited. A plain function, so no temporary of the awaiting coroutine's
// co_await expression is destroyed twice (GCC 12).
template <class Step>
auto run_step(ConnectApp& app, const Principal& person, Step step) {
  app.options.registry->evict(person.id);
  return on_workers(*app.options.workers, CallContext{person, false, ""}, std::move(step));
}

std::filesystem::path session_file(const ConnectSetup& setup, const std::string& principal_id) {
  auto file = setup.token_file(principal_id, "telegram");
  // TDLib creates the session under credentials/, which must exist first.
  secure_mkdir(file.parent_path(), 0700);
  return file;
}

}  // namespace

TelegramState TelegramAuthStore::get(const std::string& principal_id, double now) {
  std::lock_guard lock(mutex_);
  auto found = states_.find(principal_id);
  if (found == states_.end() || now - found->second.created_at > lifetime_) {
    TelegramState fresh;
    fresh.created_at = now;
    found = states_.insert_or_assign(principal_id, fresh).first;
  }
  return found->second;
}

void TelegramAuthStore::set(const std::string& principal_id, TelegramState state) {
  std::lock_guard lock(mutex_);
  states_.insert_or_assign(principal_id, std::move(state));
}

void TelegramAuthStore::clear(const std::string& principal_id) {
  std::lock_guard lock(mutex_);
  states_.erase(principal_id);
}

asio::awaitable<HttpResponse> telegram_start(ConnectAppPtr app, HttpRequest& request) {
  FormPost post = checked_post(*app, request);
  if (post.refusal) co_return std::move(*post.refusal);
  const Principal person = *post.person;
  const std::string phone = trimmed(post.form.query_param("phone").value_or(""));
  const double now = app->now();
  const auto credentials = app_credentials();
  if (!credentials || phone.empty()) {
    const std::string error = credentials ? "Enter a phone number." : std::string(TELEGRAM_UNAVAILABLE);
    app->telegram.set(person.id, {"phone", "", "", error, now});
    co_return back_to_connect();
  }
  auto step = [setup = app->setup, person, phone, app_keys = *credentials] {
    return telegram::send_code(phone, session_file(*setup, person.id), app_keys);
  };
  try {
    const std::string hash = co_await run_step(*app, person, std::move(step));
    app->telegram.set(person.id, {"code", phone, hash, "", app->now()});
  } catch (const std::exception& e) {
    app->telegram.set(person.id, {"phone", "", "", e.what(), app->now()});
  }
  co_return back_to_connect();
}

asio::awaitable<HttpResponse> telegram_code(ConnectAppPtr app, HttpRequest& request) {
  FormPost post = checked_post(*app, request);
  if (post.refusal) co_return std::move(*post.refusal);
  const Principal person = *post.person;
  TelegramState state = app->telegram.get(person.id, app->now());
  if (state.step != "code") co_return back_to_connect();
  const std::string code = trimmed(post.form.query_param("code").value_or(""));
  const auto credentials = app_credentials();
  if (code.empty() || !credentials) {
    state.error = code.empty() ? "Enter the verification code." : std::string(TELEGRAM_UNAVAILABLE);
    app->telegram.set(person.id, std::move(state));
    co_return back_to_connect();
  }
  auto step = [setup = app->setup, person, state, code, app_keys = *credentials] {
    return telegram::sign_in(state.phone, code, state.phone_code_hash, session_file(*setup, person.id), app_keys);
  };
  try {
    const std::string answer = co_await run_step(*app, person, std::move(step));
    if (answer == telegram::NEEDS_2FA) {
      app->telegram.set(person.id, {"password", state.phone, "", "", app->now()});
    } else {
      app->telegram.clear(person.id);
      app->options.registry->evict(person.id);
    }
  } catch (const std::exception& e) {
    state.error = e.what();
    app->telegram.set(person.id, std::move(state));
  }
  co_return back_to_connect();
}

asio::awaitable<HttpResponse> telegram_2fa(ConnectAppPtr app, HttpRequest& request) {
  FormPost post = checked_post(*app, request);
  if (post.refusal) co_return std::move(*post.refusal);
  const Principal person = *post.person;
  TelegramState state = app->telegram.get(person.id, app->now());
  if (state.step != "password") co_return back_to_connect();
  const std::string password = trimmed(post.form.query_param("password").value_or(""));
  const auto credentials = app_credentials();
  if (password.empty() || !credentials) {
    state.error = password.empty() ? "Enter your two-step verification password." : std::string(TELEGRAM_UNAVAILABLE);
    app->telegram.set(person.id, std::move(state));
    co_return back_to_connect();
  }
  auto step = [setup = app->setup, person, password, app_keys = *credentials] {
    return telegram::sign_in_2fa(password, session_file(*setup, person.id), app_keys);
  };
  try {
    co_await run_step(*app, person, std::move(step));
    app->telegram.clear(person.id);
    app->options.registry->evict(person.id);
  } catch (const std::exception& e) {
    state.error = e.what();
    app->telegram.set(person.id, std::move(state));
  }
  co_return back_to_connect();
}

asio::awaitable<HttpResponse> telegram_cancel(ConnectAppPtr app, HttpRequest& request) {
  FormPost post = checked_post(*app, request);
  if (post.refusal) co_return std::move(*post.refusal);
  app->telegram.clear(post.person->id);
  co_return back_to_connect();
}

}  // namespace corvane::web::org
