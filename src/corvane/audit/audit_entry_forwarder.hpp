// The hook through which an audit logger hands each recorded entry to a
// forwarder (org mode's copy to a central collector). The logger calls it
// after releasing its lock, so a slow collector never holds up the chain;
// the local file stays the record of the decision whatever happens here.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

// How long close() of a logger lets its forwarder drain its queue.
inline constexpr std::chrono::milliseconds FORWARDER_STOP_WAIT{2000};

class AuditEntryForwarder {
 public:
  virtual ~AuditEntryForwarder() = default;

  // Queues one stamped entry, its 26 fields in field order. Must not block;
  // an entry it cannot take is dropped from the forwarded stream only.
  virtual void submit(const nlohmann::ordered_json& payload) = 0;

  // Asks the forwarder to send what it still holds and stop, waiting at
  // most `wait`. Called once, at shutdown.
  virtual void stop(std::chrono::milliseconds wait) = 0;
};

}  // namespace corvane
