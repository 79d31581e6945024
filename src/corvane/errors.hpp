// The project's error hierarchy. Every failure is an exception carrying a
// complete sentence; the kind alone decides whether that sentence may leave
// the process (see public_message in safe_errors.hpp).
//
//   Error
//   ├── InvalidValueError        bad input or configuration (shown)
//   │   ├── ConfigurationError
//   │   └── PrivacyFilterConfigError
//   ├── LookupFailureError       a missing key or index (shown)
//   ├── WrongTypeError           a value of the wrong type (shown)
//   └── RuntimeError             plain runtime failure (never shown: it may
//       │                        wrap a service's own text)
//       └── RefusalError         named refusals, composed from fixed text (shown)
//           ├── GateDeniedError, TooManyPendingApprovalsError,
//           └── TooManyPrincipalsError, InsecurePermissionsError,
//               PrivilegeSeparationError
//
// Exceptions thrown by libraries or the standard library are none of these
// and never show their text to a client.
#pragma once

#include <stdexcept>

namespace corvane {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidValueError : public Error {
 public:
  using Error::Error;
};

class LookupFailureError : public Error {
 public:
  using Error::Error;
};

class WrongTypeError : public Error {
 public:
  using Error::Error;
};

// A plain runtime failure. Connectors wrap a service client's failure in one,
// so its text is never trusted to reach a client.
class RuntimeError : public Error {
 public:
  using Error::Error;
};

// Base of the named refusals: fixed texts that may reach the assistant or
// the person.
class RefusalError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A present but broken install configuration; the daemon refuses to start.
class ConfigurationError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// A value of the person's settings file that cannot be used; the start
// refusal adds which file to mend.
class SettingsValueError : public ConfigurationError {
 public:
  using ConfigurationError::ConfigurationError;
};

class PrivacyFilterConfigError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

class GateDeniedError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

class TooManyPendingApprovalsError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

class TooManyPrincipalsError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

class InsecurePermissionsError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

class PrivilegeSeparationError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

}  // namespace corvane
