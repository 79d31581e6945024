// Where a browser sign-in tells the person its address when no browser could
// be opened on this machine (no desktop, a daemon under a service account):
// the sign-in keeps waiting for its usual time, and whoever started it on
// this thread shows the address, so it can be opened in another browser on
// the machine or through a forwarded loopback port. A sign-in started where
// nobody could show the address fails at once instead.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvane {

struct SignInAddress {
  std::string url;                // the provider's page for this run
  int port = 0;                   // the loopback port its redirect comes back to
  std::chrono::milliseconds wait{0};  // how long the sign-in waits for it
  std::string host = "127.0.0.1";  // the loopback host its redirect names
};

using SignInAddressNotice = std::function<void(const SignInAddress& address)>;

// Installs `notice` for the sign-ins run on this thread while it lives; the
// previous one comes back afterwards.
class SignInAddressScope {
 public:
  explicit SignInAddressScope(SignInAddressNotice notice);
  ~SignInAddressScope();
  SignInAddressScope(const SignInAddressScope&) = delete;
  SignInAddressScope& operator=(const SignInAddressScope&) = delete;

 private:
  SignInAddressNotice previous_;
};

// Hands the address to this thread's notice; false when none is installed.
bool tell_sign_in_address(const SignInAddress& address);

// "3 minutes", "1 minute" or "90 seconds".
std::string wait_text(std::chrono::milliseconds wait);

// The lines a terminal shows for `service` ("Slack", "Gmail"), the address
// on a line of its own so it can be copied whole.
std::string sign_in_address_text(const std::string& service, const SignInAddress& address);

}  // namespace corvane
