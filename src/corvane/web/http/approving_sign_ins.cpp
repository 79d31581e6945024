#include "corvane/web/http/approving_sign_ins.hpp"

#include <algorithm>

#include "corvane/crypto_util.hpp"

namespace corvane::web {

void ApprovingSignIns::issued(std::string_view code, Row row) {
  std::lock_guard lock(mutex_);
  unseen_.push_back(Entry{sha256_hex(code), "", std::move(row)});
  if (unseen_.size() > LIMIT) unseen_.erase(unseen_.begin());
}

void ApprovingSignIns::opened(std::string_view code, std::string_view session_id) {
  const std::string code_hash = sha256_hex(code);
  std::lock_guard lock(mutex_);
  for (auto& entry : unseen_) {
    if (entry.code_hash == code_hash) entry.session_hash = sha256_hex(session_id);
  }
}

std::vector<ApprovingSignIns::Row> ApprovingSignIns::show(std::string_view viewer_session, bool viewer_confirmed) {
  const std::string viewer = viewer_session.empty() ? std::string() : sha256_hex(viewer_session);
  std::lock_guard lock(mutex_);
  std::vector<Row> rows;
  for (auto it = unseen_.rbegin(); it != unseen_.rend(); ++it) rows.push_back(it->row);
  if (viewer_confirmed && !viewer.empty()) {
    std::erase_if(unseen_, [&viewer](const Entry& entry) { return entry.session_hash != viewer; });
  }
  return rows;
}

}  // namespace corvane::web
