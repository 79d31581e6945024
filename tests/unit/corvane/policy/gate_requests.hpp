// Gate requests and rules shared by the gate's tests and its benchmark.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "corvane/policy/gate.hpp"
#include "corvane/policy/store.hpp"
#include "rule_printer.hpp"
#include "test_support.hpp"

namespace corvane::testing {

using nlohmann::json;

// A Gmail read from a partner domain, its card text free of personal data.
inline policy::GateRequest read_request(std::string details = "Quarterly plan attached", json args = {{"message_id", "m1"}}) {
  policy::GateRequest request;
  request.connector = "gmail";
  request.tool = "gmail_get_message";
  request.tool_name = "Read message";
  request.summary = "Message m1";
  request.sender = "alice@mail.partner.com";
  request.raw_data = {{"sender", "Alice <alice@mail.partner.com>"}, {"labels", {"INBOX"}}};
  request.filtered_data = {{"body", "released"}};
  request.gate = "review";
  request.details_text = std::move(details);
  request.args = args;
  request.call_args = args;
  request.my_email = "me@corp.com";
  return request;
}

}  // namespace corvane::testing
