/*
 * Holds who a call runs for, whether it is unattended and its reason, as state of the current
 * thread. Each scope replaces one value and puts the earlier one back when destroyed, so nested
 * scopes must end in reverse order. Other threads do not see these values; capture() copies all
 * three so they can be carried along.
 */
#include "corvane/call/principal.hpp"

#include <optional>

#include "corvane/platform.hpp"

namespace corvane {

const Principal LOCAL_PRINCIPAL{std::string(LOCAL_PRINCIPAL_ID), "", "", false};
const Principal ANONYMOUS_PRINCIPAL{std::string(ANONYMOUS_PRINCIPAL_ID), "", "", false};

namespace {

// Unset means LOCAL_PRINCIPAL, which keeps threads that never enter a scope
// from copying a principal at start.
struct ThreadContext {
  std::optional<Principal> principal;
  bool unattended = false;
  std::string reason;
};

ThreadContext& thread_context() {
  // Built on a thread's first use, with no principal set.
  thread_local ThreadContext context;
  return context;
}

}  // namespace

Principal current_principal() {
  const auto& principal = thread_context().principal;
  return principal ? *principal : LOCAL_PRINCIPAL;
}

bool is_unattended() { return thread_context().unattended; }

std::string current_reason() { return thread_context().reason; }

principal_scope::principal_scope(Principal principal) {
  auto& slot = thread_context().principal;
  // Remembers unset apart from set, so the outermost scope leaves the slot empty again instead of
  // holding a default principal.
  previous_set_ = slot.has_value();
  if (previous_set_) previous_ = std::move(*slot);
  slot = std::move(principal);
}

principal_scope::~principal_scope() {
  auto& slot = thread_context().principal;
  if (previous_set_) {
    slot = std::move(previous_);
  } else {
    slot.reset();
  }
}

// Passing false inside an unattended scope turns the flag off until this scope ends.
unattended_scope::unattended_scope(bool enabled) : previous_(thread_context().unattended) {
  thread_context().unattended = enabled;
}

unattended_scope::~unattended_scope() { thread_context().unattended = previous_; }

reason_scope::reason_scope(std::string reason) : previous_(std::move(thread_context().reason)) {
  thread_context().reason = std::move(reason);
}

reason_scope::~reason_scope() { thread_context().reason = std::move(previous_); }

CallContext CallContext::capture() {
  return CallContext{current_principal(), is_unattended(), current_reason()};
}

const std::string& program_version() {
  // Computed once, on first use, so the returned reference stays valid.
  static const std::string version = is_bundled() ? std::string(CORVANE_VERSION) : "0.0.0.dev0";
  return version;
}

}  // namespace corvane
