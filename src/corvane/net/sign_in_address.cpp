/*
 * Passes a sign-in's address to whoever can show it on the same thread, and words the text to
 * show. A scope puts its notice into a thread-local slot, tell_sign_in_address calls what it finds
 * there, and the destructor puts the previous notice back. Nested scopes must therefore end in
 * reverse order, on the thread that opened them.
 */
#include "corvane/net/sign_in_address.hpp"

#include <utility>

namespace corvane {
namespace {

// Per thread: a sign-in runs on the thread that started it (the command
// line's main thread, a settings job's own thread).
thread_local SignInAddressNotice current_notice;

}  // namespace

SignInAddressScope::SignInAddressScope(SignInAddressNotice notice) : previous_(std::move(current_notice)) {
  current_notice = std::move(notice);
}

SignInAddressScope::~SignInAddressScope() { current_notice = std::move(previous_); }

bool tell_sign_in_address(const SignInAddress& address) {
  if (!current_notice) return false;
  current_notice(address);
  return true;
}

std::string wait_text(std::chrono::milliseconds wait) {
  // Cut to whole seconds, and told in minutes only when they divide evenly: 180000 ms gives "3
  // minutes", 90000 ms "90 seconds", 1500 ms "1 second".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (seconds >= 60 && seconds % 60 == 0) {
    const auto minutes = seconds / 60;
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string sign_in_address_text(const std::string& service, const SignInAddress& address) {
  const std::string port = std::to_string(address.port);
  return "No browser could be opened on this machine. To finish the " + service +
         " sign-in, open this address in a browser within " + wait_text(address.wait) + ":\n" + address.url +
         "\nIt sends the browser back to " + address.host + ":" + port +
         ", so use a browser on this machine, or from another computer forward that port first: ssh -L " + port +
         ":127.0.0.1:" + port + " <this machine>\n";
}

}  // namespace corvane
