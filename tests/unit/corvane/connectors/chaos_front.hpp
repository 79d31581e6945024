// A loopback front before a service fake that answers as a careless or
// hostile service would: it forwards each request to the fake and changes
// the fake's JSON answer on the way back, either growing every list in it
// (at any depth) by many copies of its first item, or padding one text of
// one record so the answer reaches a given size. The changed answer is
// written as it is made and never held, so the test process holds little
// more than the fake's own answer: what a test measures of the client's
// memory stays the client's.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "fakes/rest_fake.hpp"

namespace corvane::testing {

class ChaosFront {
 public:
  enum class Mode { pass, grow, pad };

  // Forwards to `upstream` ("http://127.0.0.1:PORT"); speaks HTTPS with
  // `tls` (and then trusts `upstream_ca_file` for an HTTPS upstream).
  explicit ChaosFront(std::string upstream, std::optional<fakes::RestFakeTls> tls = std::nullopt,
                      std::optional<std::string> upstream_ca_file = std::nullopt);
  ~ChaosFront();
  ChaosFront(const ChaosFront&) = delete;
  ChaosFront& operator=(const ChaosFront&) = delete;

  std::string base_url() const;

  // grow: every list of every JSON answer gets `amount` more items (fewer,
  // all lists alike, where that would pass `size_cap`). pad: the next JSON
  // answer only gets one text padded so that it holds `amount` bytes.
  void set_mode(Mode mode, std::size_t amount, std::size_t size_cap = 0);
  // JSON answers changed since the mode was set.
  std::size_t changed() const;
  // The most items one list gained since the mode was set.
  std::size_t most_grown() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing
