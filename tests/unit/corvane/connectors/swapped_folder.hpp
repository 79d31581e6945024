// A download whose folder is swapped for a link into the daemon's data
// directory while its card waits: the run shared by the connectors'
// download tests. The save refuses the link; nothing lands in `data`.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "corvane/approvals/approvals.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/fake_approval_ui.hpp"
#include "corvane/call/safe_errors.hpp"

namespace corvane::connectors {

// Creates ~/inbox under `home`, starts `download` (a save into it), swaps
// the folder for a link to `data` once the card shows, allows the card,
// and returns the refusal the assistant reads ("(saved)" when the download
// went through, "(no card)" when none came).
inline std::string refusal_after_a_swap(testing::FakeApprovalUI& ui, PendingApprovalRegistry& registry,
                                        const std::filesystem::path& home, const std::filesystem::path& data,
                                        const std::function<nlohmann::json()>& download) {
  namespace fs = std::filesystem;
  fs::create_directories(data);
  const fs::path inbox = home / "inbox";
  fs::create_directory(inbox);
  const std::size_t shown = ui.cards_shown();
  auto result = std::async(std::launch::async, download);
  if (!ui.wait_for_cards(shown + 1)) return "(no card)";
  fs::remove(inbox);
  fs::create_directory_symlink(data, inbox);
  for (const auto& approval : registry.list_pending()) registry.answer(approval->id, "accept");
  try {
    result.get();
  } catch (const Error& error) {
    return public_message(error);
  }
  return "(saved)";
}

}  // namespace corvane::connectors
