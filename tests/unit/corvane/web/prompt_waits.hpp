// Waiting, in tests, for prompts running on other threads to show their
// documents, instead of sleeping a fixed time and hoping they blocked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "corvane/approvals/approvals.hpp"

namespace corvane::testing {

// The pending approvals once `count` of them have their document attached,
// which is the last thing a prompt does before it blocks.
inline std::vector<ApprovalPtr> wait_for_documents(const PendingApprovalRegistry& registry, std::size_t count) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    auto pending = registry.list_pending();
    const bool ready = pending.size() == count &&
                       std::all_of(pending.begin(), pending.end(), [](const auto& a) { return !a->html().empty(); });
    if (ready) return pending;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no prompt attached its document in time";
  return {};
}

}  // namespace corvane::testing
