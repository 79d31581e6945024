// Org mode's copy of the audit log to a central collector: a bounded queue
// drained by one background thread that hands each entry to a sender (syslog
// over UDP or TCP, or an HTTPS POST). Best effort and off the decision path:
// submit never blocks or waits for the network, a full queue or a failed
// send drops the entry from the forwarded stream only, and nothing is
// retried or written to disk. The local hash-chained file stays the record.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/audit/audit_entry_forwarder.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane {

class AuditForwardingConfig;

inline constexpr std::size_t AUDIT_FORWARD_QUEUE_CAPACITY = 1000;
inline constexpr std::chrono::milliseconds AUDIT_FORWARD_SEND_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds AUDIT_FORWARD_POLL_INTERVAL{500};
inline constexpr int SYSLOG_PRIORITY = 134;  // facility local0, severity informational
inline constexpr std::string_view SYSLOG_APP_NAME = "corvane";

// Delivers one payload (an entry's 26 fields in field order) or throws with
// a sentence saying why not. Runs only on the forwarder's thread.
using AuditSender = std::function<void(const nlohmann::ordered_json& payload)>;

class AuditForwarder final : public AuditEntryForwarder {
 public:
  // Starts the "audit-forwarder" thread. It is detached: it never keeps the
  // process alive, and what is still queued at exit is lost.
  explicit AuditForwarder(AuditSender sender, std::size_t capacity = AUDIT_FORWARD_QUEUE_CAPACITY);
  // Asks the thread to stop without waiting for it.
  ~AuditForwarder() override;
  AuditForwarder(const AuditForwarder&) = delete;
  AuditForwarder& operator=(const AuditForwarder&) = delete;

  // AuditEntryForwarder
  void submit(const nlohmann::ordered_json& payload) override;
  // The thread sends what is still queued, then ends; this waits at most
  // `wait` for that. Answers through stopped() whether it ended in time.
  void stop(std::chrono::milliseconds wait = FORWARDER_STOP_WAIT) override;

  // True once the thread has ended.
  bool stopped() const;

 private:
  struct State;
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// The sender for the configuration's kind. Throws InvalidValueError for a
// missing syslog host, a missing or non-https URL, or an unknown kind.
AuditSender build_sender(const AuditForwardingConfig& config);

// Syslog over "udp" (one IPv4 datagram per entry) or TCP (any other
// protocol: one connection per entry, octet-counted frame). The host is
// resolved for every message, so a changed address applies at once.
AuditSender make_syslog_sender(std::string host, int port, std::string protocol);

// One JSON POST per entry; the bearer token is read from the environment
// variable `token_env` (none when empty) at every send. `client_options`
// lets tests trust a loopback server's certificate; verification stays on.
AuditSender make_http_sender(std::string url, std::string token_env, HttpClientOptions client_options = {});

// The RFC 5424 message for a payload: "<134>1 TIMESTAMP HOST corvane PID
// MSGID - " and the payload as sorted, ASCII-only JSON.
std::string syslog_message(const nlohmann::ordered_json& payload);

// The payload's decision reduced to letters, digits, "_" and "-" and cut to
// SYSLOG_MSGID_MAX characters; "-" when nothing remains.
inline constexpr std::size_t SYSLOG_MSGID_MAX = 32;
std::string syslog_msgid(std::string_view decision);

}  // namespace corvane
