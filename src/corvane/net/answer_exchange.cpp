/*
 * Feeds a 2xx body to an AnswerStream while it downloads, then takes the finished value from it;
 * any other answer keeps its body in the response.
 */
#include "corvane/net/answer_exchange.hpp"

#include <memory>
#include <string>

#include "corvane/call/call_budget.hpp"

namespace corvane {

JsonAnswer send_for_json(const HttpClient& http, HttpRequest request, const AnswerBounds& bounds,
                         std::string_view service) {
  // Inside a tool call the call's own service is named, as the person knows it.
  const std::string named = call_service().empty() ? std::string(service) : call_service();
  auto stream = std::make_shared<AnswerStream>(named, bounds);
  request.body_sink = [stream](std::string_view bytes) { return stream->feed(bytes); };
  // Zero sets no sink deadline, so running out of time throws instead of returning half an answer.
  request.sink_time_limit = std::chrono::milliseconds(0);
  request.max_response_bytes = REFUSAL_BODY_BYTES;
  JsonAnswer answer;
  answer.response = http.send(request);
  if (answer.response.status >= 200 && answer.response.status <= 299) {
    answer.response.body.clear();
    // Only a feed() that returned false can have set this; finish() reports the outcome.
    answer.response.cut_short = false;
    answer.value = stream->finish();
    answer.cuts = stream->cuts();
  }
  return answer;
}

}  // namespace corvane
