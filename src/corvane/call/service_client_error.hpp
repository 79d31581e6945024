// The two failure kinds every service client shares: its own error (one
// sentence, possibly quoting the service) and a file it needs that is not
// there. Connector building records exactly these per connector; anything
// else a client throws is a fault that stops the build.
#pragma once

#include "corvane/errors.hpp"

namespace corvane {

// Base of GmailClientError, SlackClientError, JiraClientError and the rest.
// A RuntimeError: the text may quote the service and never reaches a client.
class ServiceClientError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A file the client needs (a token file) does not exist. Clients that read
// through std::filesystem may let a filesystem_error with ENOENT escape
// instead; connector building treats both alike.
class MissingFileError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The service refused a sign-in's refresh token (revoked, or spent by a
// rotation whose new token never reached the file): only a new sign-in
// helps. Its fixed text says so and how, so it reaches the assistant
// through any client's wrapper.
class SignInRefusedError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

// A success answer that is not of the form the service documents: not an
// object, a list that is no list, a record without the id or name it needs.
// Its text is fixed and names only the service, so it may reach the
// assistant, which must neither take a broken answer for an empty result
// nor blame itself for an id the service sent. What was wrong goes to the
// log where the answer is read.
class UnreadableAnswerError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

// A write that stopped part-way, or that the service refused because the
// target changed after its approval card was built. The client words it
// itself from what it sent and what it knows was written, never with the
// service's text, so it may reach the assistant: the assistant has to
// learn what the failed write left behind. The cause goes to the log.
class WriteNotCompletedError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

}  // namespace corvane
