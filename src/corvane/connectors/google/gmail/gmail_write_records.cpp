// JSON forms of the Gmail write records.
#include "corvane/connectors/google/gmail/gmail_write_records.hpp"

namespace corvane::connectors {

using nlohmann::ordered_json;

// Each to_json fills an ordered_json, which keeps keys in insertion order, so the order of the
// assignments is the order of the output. Every key is written even when its value is empty: a
// draft without an id still carries "draft_id" as an empty string.
ordered_json NewDraft::to_json() const {
  ordered_json out = ordered_json::object();
  out["draft_id"] = draft_id;
  out["to"] = to;
  out["subject"] = subject;
  return out;
}

ordered_json ReplyDraft::to_json() const {
  ordered_json out = ordered_json::object();
  out["draft_id"] = draft_id;
  out["thread_id"] = thread_id;
  out["to"] = to;
  out["cc"] = cc;
  out["subject"] = subject;
  return out;
}

ordered_json GmailLabel::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  out["type"] = type;
  return out;
}

ordered_json GmailFilter::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["criteria"] = criteria;
  out["action"] = action;
  return out;
}

}  // namespace corvane::connectors
