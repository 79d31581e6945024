// The sign-ins that can approve, kept listed on the security page until the
// person has seen them. A flood of other sign-ins (or of anything else in
// the audit log) must never push one out of sight: whoever got a session
// that can release writes is what the person most needs to see.
//
// "Seen" means shown to a session a person confirmed at the companion after
// the sign-in was issued: never the session the sign-in itself opened, nor
// one confirmed earlier, so whoever holds an approving session cannot make
// its own sign-in, or any later one, vanish by looking at the page. Codes and
// session ids are kept only as hashes. In memory, as codes and sessions are.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::web {

class ApprovingSignIns {
 public:
  // One sign-in as the page lists it.
  struct Row {
    std::string summary;
    std::string timestamp;  // ISO 8601, UTC, as the audit entry has it
  };

  // Past this many unseen sign-ins the oldest goes: each needed a person's
  // confirmation at the desktop, so this is never reached in use.
  static constexpr std::size_t LIMIT = 500;

  // A code that can approve was issued.
  void issued(std::string_view code, Row row);
  // The code opened this session.
  void opened(std::string_view code, std::string_view session_id);
  // The sign-ins not yet seen, newest first. Shown to a session a person
  // confirmed (`viewer_confirmed`), each issued before the sign-in that
  // opened the viewer counts as seen from now on.
  std::vector<Row> show(std::string_view viewer_session, bool viewer_confirmed);

 private:
  struct Entry {
    std::uint64_t order;  // of issue
    std::string code_hash;
    Row row;
  };
  // A session an approving sign-in opened, with that sign-in's order.
  struct Opened {
    std::string session_hash;
    std::uint64_t order;
  };
  std::mutex mutex_;
  std::uint64_t issued_ = 0;
  std::vector<Entry> unseen_;  // oldest first
  std::vector<Opened> opened_;  // oldest first, at most LIMIT
};

}  // namespace corvane::web
