// Helpers shared by the DriveClient's source files: the error wrapping every
// service call goes through, the Drive paths, and the ranged chunk reader
// behind both the capped review read and the complete download.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/connectors/google/drive/drive_client.hpp"
#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::connectors::drive {

inline constexpr std::string_view FILES_PATH = "/drive/v3/files";

inline const auto& drive_logger() {
  static const auto logger = get_logger("corvane.drive");
  return logger;
}

std::string file_path(const std::string& file_id);

// Runs `call`; any failure but the client's own error (a sign-in failure
// raised while fetching a token) becomes "<prefix><what>", so transport
// failures leave as DriveClientError too.
template <class F>
auto wrapped(const std::string& prefix, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const DriveClientError&) {
    throw;
  } catch (const InvalidValueError&) {
    throw;  // a refused id, before any request: its text is for the caller
  } catch (const RefusalError&) {
    throw;  // raised by the caller's own sink, worded for the assistant
  } catch (const std::exception& e) {
    std::throw_with_nested(DriveClientError(prefix + e.what()));
  }
}

// Reads `path` with Range requests of `chunk` bytes, each piece handed to
// `sink` as it arrives, until the content ends, `sink` returns false or
// `until` passes, which it does at any byte, a stall after the headers
// included. A server that ignores Range answers 200 with everything at
// once. True when the content was read to its end.
bool for_each_chunk(const GoogleApi& api, std::string_view path, const GoogleQuery& query, std::size_t chunk,
                    const std::function<bool(std::string_view)>& sink,
                    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// Reads `path` with Range requests of `chunk` bytes until the content ends,
// more than `stop_past` bytes have arrived, or `until` passes (at any byte).
// A server that ignores Range (exports) answers 200 with everything at
// once, which ends the read. `whole` says whether the content was read to
// its end.
std::string read_in_chunks(const GoogleApi& api, std::string_view path, const GoogleQuery& query, std::size_t chunk,
                           std::size_t stop_past, std::chrono::steady_clock::time_point until, bool& whole);

// `doc`, a Docs answer, once its body, when present, holds body.content as
// a list of records; otherwise UnreadableAnswerError naming Drive.
const nlohmann::json& checked_document(const nlohmann::json& doc);

}  // namespace corvane::connectors::drive
