// A throw-away TLS identity for the HTTPS fakes: a self-signed P-256
// certificate for localhost and 127.0.0.1, valid for a day, that is its own
// CA, so a client told to trust its PEM file verifies the fake as it would
// a real service.
#pragma once

#include <filesystem>

#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

RestFakeTls make_test_tls_identity();

// Writes the identity's certificate (no key) where a client's extra CA
// file setting can name it.
void write_certificate_pem(const RestFakeTls& identity, const std::filesystem::path& path);

}  // namespace corvane::fakes
