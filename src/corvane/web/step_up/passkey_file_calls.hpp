// The passkey files' calls a route makes, off the event loop and under the
// local-file stall limit. The passkey, recovery-code and step-up state files
// live in the data directory, which may sit on a disk or network share that
// stops answering; read on the loop, one held read would stop every page,
// the MCP endpoint and the stop. So a route hands its whole step-up work
// (step_up_answer and the like, which read and write those files) to
// with_passkey_files, and answers 503 when it gave nothing for the limit.
//
// It fails closed: a stalled check answers the 503, never "go on", and work
// given up on changes nothing afterwards: it does not start once its request
// was answered, and writes no file from then on (write_authority_json asks
// passkey_write_refused first, and again just before a file's rename), so
// "nothing was changed" stays true; only a rename already issued when the
// limit passed may still land.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "corvane/call/principal.hpp"
#include "corvane/web/http/http_message.hpp"

namespace corvane {
class WorkerPool;
}  // namespace corvane

namespace corvane::web {

// The 503 a JSON route answers when the passkey files did not answer:
// {"error": "passkey_files_not_answering", "message": <one sentence>}, the
// sentence ending "so nothing was <nothing_was>" ("decided", "changed").
HttpResponse passkey_files_stalled_reply(std::string_view nothing_was);
// The same sentence for a page, ending "Reload this page once it answers."
inline constexpr std::string_view PASSKEY_FILES_NOT_READ_TEXT =
    "Corvane could not read its passkeys in time: a file in its data folder does not answer (a disk or network "
    "share that stopped answering, perhaps). Reload this page once it answers.";

// Runs `work` on `pool` (the page pool when null) in a thread of its own
// held to the stall limit, one such work at a time so that the files'
// read-modify-write steps never interleave; resumes with its answer. When
// the work gives nothing for the limit, too many earlier file calls still
// wait on files that stopped answering, or the daemon stops meanwhile,
// resumes with `stalled` instead, and the work changes no file from then
// on. `work` must own what it touches (capture by value). Rethrows what
// `work` throws.
boost::asio::awaitable<std::optional<HttpResponse>> with_passkey_files(
    Principal principal, HttpResponse stalled, std::function<std::optional<HttpResponse>()> work,
    std::shared_ptr<WorkerPool> pool = nullptr);

// True inside work whose request was answered already: its writes must not
// happen. False outside with_passkey_files.
bool passkey_write_refused();

}  // namespace corvane::web
