// The download link route: session, origin, token, claim, audit, file.
#include "corvane/web/org/routes_downloads.hpp"

#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/policy/rule_literal.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web::org {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_downloads"); }

// Each answer the handler returns passes through here, from the login redirect to the file itself,
// so no cache keeps a one-time download or a stale refusal.
HttpResponse no_store(HttpResponse response) {
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// Malformed token text and a failed claim both answer with this one response, which keeps the two
// cases indistinguishable to the caller.
HttpResponse not_found() { return no_store(HttpResponse::text(404, "Not found.")); }

// The parameter is unsigned so that bytes from 0x80 up compare as large values and fall through to
// false; explicit ranges keep the answer independent of the locale.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A failed write is only logged: the file has left the store either way.
void audit_served(const Principal& principal, const ClaimedDownload& file) {
  try {
    // One reading of the clock feeds both the timestamp and the week label, so an entry written at
    // a week's boundary can't carry two different weeks.
    const auto now = system_clock()->now();
    AuditEntry entry;
    entry.timestamp = iso_utc_timestamp(now);
    entry.week = iso_week_label(now);
    entry.summary = staged_download_summary(file.name, file.data.size());
    entry.sender = principal.id;
    entry.decision = std::string(STAGED_DOWNLOAD_SERVED);
    get_audit_logger()->record(std::move(entry));
  } catch (const std::exception& error) {
    log()->warn("Audit log write failed for staged download claim: {}", error.what());
  }
}

// The options pointer is taken by value, so the coroutine frame keeps the session store and the
// workers alive while the claim runs elsewhere.
asio::awaitable<HttpResponse> serve_download(std::shared_ptr<DownloadRouteOptions> options, HttpRequest& request) {
  const auto principal = authenticated(request, *options->sessions);
  // No next parameter: the token never travels in another URL.
  if (!principal) co_return no_store(HttpResponse::redirect(302, "/login"));
  if (!check_origin(request)) co_return no_store(HttpResponse::text(403, "Cross-origin request rejected."));
  // Text that yields no token ends here, before any worker thread is taken.
  auto token = token_from_link_text(request.path_params["token"]);
  if (!token) co_return not_found();

  // Runs in the person's scope, so the entry lands in their own log.
  const CallContext context{*principal, false, ""};
  // The closure owns its token and principal and shares the staging store, because it runs on
  // another thread and must not depend on the request.
  auto claim = [staging = options->staging, token = std::move(*token),
                principal = *principal]() -> std::optional<ClaimedDownload> {
    DownloadStagingStore& store = staging ? *staging : get_download_staging_store();
    auto file = store.claim(token, principal.id);
    // The summary needs the data's size, so the entry is written before the handler moves the
    // bytes into the response.
    if (file) audit_served(principal, *file);
    return file;
  };
  std::optional<ClaimedDownload> file = co_await on_workers(*options->workers, context, std::move(claim));
  if (!file) co_return not_found();

  // Only the data is moved out; the name is still intact for the header below.
  HttpResponse response = HttpResponse::text(200, std::move(file->data), file->mime_type);
  response.headers.set("Content-Disposition", content_disposition(file->name));
  response.headers.set("X-Content-Type-Options", "nosniff");
  co_return no_store(std::move(response));
}

}  // namespace

// Builds both forms in one pass over the bytes. For a name of a, a double quote and é (C3 A9), the
// fallback is a\"? and the extended form a%22%C3%A9.
std::string content_disposition(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string fallback;
  std::string extended;
  for (const char raw : name) {
    const auto c = static_cast<unsigned char>(raw);
    if (c >= 0x80) {
      // One "?" per character: UTF-8's continuation bytes add none.
      if ((c & 0xC0) != 0x80) fallback += '?';
    } else if (c < 0x20 || c == 0x7F) {
      // Carriage returns and line feeds land here too, so a file name can't break out of its
      // header line.
      fallback += '?';
    } else {
      if (c == '"' || c == '\\') fallback += '\\';
      fallback += raw;
    }
    if (unreserved(c)) {
      extended += raw;
    } else {
      extended += '%';
      // The high four bits pick the first digit and the low four the second: 0xC3 gives C, then 3.
      extended += HEX[c >> 4];
      extended += HEX[c & 0x0F];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + extended;
}

std::string staged_download_summary(std::string_view name, std::size_t size) {
  return "Staged download claimed: " + policy::literal_text(name) + " (" + std::to_string(size) + " bytes)";
}

std::vector<Route> download_routes(DownloadRouteOptions options) {
  // Missing parts fail when the routes are built, not at somebody's first download.
  if (!options.sessions) throw InvalidValueError("The download route needs the session store.");
  if (!options.workers) throw InvalidValueError("The download route needs worker threads.");
  auto shared = std::make_shared<DownloadRouteOptions>(std::move(options));
  Route route;
  route.methods = {"GET"};
  route.pattern = "/downloads/{token}";
  route.handler = [shared](HttpRequest& request) { return serve_download(shared, request); };
  return {std::move(route)};
}

}  // namespace corvane::web::org
