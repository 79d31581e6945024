#include "corvane/web/http/approving_sign_ins.hpp"

#include <algorithm>

#include "corvane/crypto_util.hpp"

namespace corvane::web {

void ApprovingSignIns::issued(std::string_view code, Row row) {
  std::lock_guard lock(mutex_);
  unseen_.push_back(Entry{++issued_, sha256_hex(code), std::move(row)});
  if (unseen_.size() > LIMIT) unseen_.erase(unseen_.begin());
}

void ApprovingSignIns::opened(std::string_view code, std::string_view session_id) {
  const std::string code_hash = sha256_hex(code);
  std::lock_guard lock(mutex_);
  const auto entry =
      std::find_if(unseen_.begin(), unseen_.end(), [&code_hash](const Entry& e) { return e.code_hash == code_hash; });
  if (entry == unseen_.end()) return;
  opened_.push_back(Opened{sha256_hex(session_id), entry->order});
  // Sessions last a day at most; past the bound the oldest can no longer
  // mark anything seen, which only keeps a sign-in listed longer.
  if (opened_.size() > LIMIT) opened_.erase(opened_.begin());
}

std::vector<ApprovingSignIns::Row> ApprovingSignIns::show(std::string_view viewer_session, bool viewer_confirmed) {
  const std::string viewer = viewer_session.empty() ? std::string() : sha256_hex(viewer_session);
  std::lock_guard lock(mutex_);
  std::vector<Row> rows;
  for (auto it = unseen_.rbegin(); it != unseen_.rend(); ++it) rows.push_back(it->row);
  if (!viewer_confirmed || viewer.empty()) return rows;
  // A confirmed session no approving sign-in opened here marks nothing.
  const auto opened =
      std::find_if(opened_.begin(), opened_.end(), [&viewer](const Opened& o) { return o.session_hash == viewer; });
  if (opened == opened_.end()) return rows;
  std::erase_if(unseen_, [order = opened->order](const Entry& entry) { return entry.order < order; });
  return rows;
}

}  // namespace corvane::web
