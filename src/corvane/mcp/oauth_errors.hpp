// The OAuth error of the org authorization server: an RFC 6749 / RFC 7591
// error code with its description, which the endpoint layer turns into the
// JSON error answer. The description is fixed text of this server, never a
// peer's.
#pragma once

#include <string>
#include <utility>

#include "corvane/errors.hpp"

namespace corvane::web {

class OAuthError : public RuntimeError {
 public:
  OAuthError(std::string code, std::string description, int status = 400)
      : RuntimeError(code + ": " + description),
        code_(std::move(code)),
        description_(std::move(description)),
        status_(status) {}

  const std::string& code() const { return code_; }
  const std::string& description() const { return description_; }
  int status() const { return status_; }

 private:
  std::string code_;
  std::string description_;
  int status_;
};

}  // namespace corvane::web
