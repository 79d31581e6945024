// A request to a service whose success answer is JSON, read as it arrives
// through the bounded answer reader (answer_reader.hpp): the answer is
// never held whole, and one longer than its size cap is refused. The one
// way every service client sends its JSON calls.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "corvane/call/answer_reader.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane {

// What a refusal's body keeps at most: enough for the service's words.
inline constexpr std::size_t REFUSAL_BODY_BYTES = 64 * 1024;

struct JsonAnswer {
  // Status and headers; the body only of an answer other than 2xx (its
  // first REFUSAL_BODY_BYTES).
  HttpResponse response;
  // A 2xx answer's kept value; null for an empty body.
  nlohmann::json value;
  // What the reading left out of it.
  AnswerCuts cuts;
};

// Sends `request` (its body sink and size limit are this function's) on
// `http`. Throws what HttpClient::send throws, and for a 2xx answer what
// AnswerStream::finish throws: AnswerTooLargeError, AnswerNotJsonError,
// JsonTooDeepError. Its texts and notes name the tool call's service, or
// `service` outside a call.
JsonAnswer send_for_json(const HttpClient& http, HttpRequest request, const AnswerBounds& bounds,
                         std::string_view service);

}  // namespace corvane
