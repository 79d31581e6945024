// call/: One tool call as every layer sees it: who it runs for (and the stores
// kept per principal), the time it may spend, its cancellation, and what its
// failure may tell whoever asked. It also reads a service's JSON answer with
// bounded memory and keeps what the call's answers kept and left out
// (answer_notes), to be said once beside the call's result.
//
// Who a call runs for, and the three per-call values that follow it onto
// other threads: the current principal, the unattended flag and the stated
// reason. Deep code never takes the principal as an argument; it asks for
// the current one, which the web and MCP surfaces set around each request.
//
// The values live in thread-local storage. Work handed to another thread
// carries them along through CallContext (capture on the sending side,
// call_context_scope on the receiving side); bind_call_context wraps both.
// Coroutine code must not read them across a suspension point.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// An immutable identity; only `id` keys storage, state and authorization.
struct Principal {
  std::string id;
  std::string email;
  std::string display_name;
  bool is_admin = false;

  bool operator==(const Principal&) const = default;
};

inline constexpr std::string_view LOCAL_PRINCIPAL_ID = "local";
inline constexpr std::string_view ANONYMOUS_PRINCIPAL_ID = "anonymous";

// The one person of local mode and the default current principal.
extern const Principal LOCAL_PRINCIPAL;
// What a surface resolves a request to when nobody is signed in.
extern const Principal ANONYMOUS_PRINCIPAL;

Principal current_principal();
bool is_unattended();
std::string current_reason();

// Scope guards: entering sets the value, leaving restores exactly the value
// that was in force before, also when the scoped code threw. They nest.
class principal_scope {
 public:
  explicit principal_scope(Principal principal);
  ~principal_scope();
  principal_scope(const principal_scope&) = delete;
  principal_scope& operator=(const principal_scope&) = delete;

 private:
  Principal previous_;
  bool previous_set_;
};

class unattended_scope {
 public:
  explicit unattended_scope(bool enabled);
  ~unattended_scope();
  unattended_scope(const unattended_scope&) = delete;
  unattended_scope& operator=(const unattended_scope&) = delete;

 private:
  bool previous_;
};

class reason_scope {
 public:
  explicit reason_scope(std::string reason);
  ~reason_scope();
  reason_scope(const reason_scope&) = delete;
  reason_scope& operator=(const reason_scope&) = delete;

 private:
  std::string previous_;
};

// The three values as plain data, for carrying them to another thread.
struct CallContext {
  Principal principal;
  bool unattended = false;
  std::string reason;

  static CallContext capture();
};

// Enters all three values of a captured context at once.
class call_context_scope {
 public:
  explicit call_context_scope(const CallContext& context)
      : principal_(context.principal),
        unattended_(context.unattended),
        reason_(context.reason) {}

 private:
  principal_scope principal_;
  unattended_scope unattended_;
  reason_scope reason_;
};

// Wraps `fn` so that, wherever it runs, it runs under the context of the
// thread that called bind_call_context.
template <class Fn>
auto bind_call_context(Fn fn) {
  return [context = CallContext::capture(), fn = std::move(fn)](auto&&... args) mutable -> decltype(auto) {
    call_context_scope scope(context);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

// The version of this program: the release version in an installed build,
// "0.0.0.dev0" when run from a source tree.
const std::string& program_version();

}  // namespace corvane
