// Writes the HTTPS fakes' throw-away TLS identity (test_certificate.hpp)
// for a whole-daemon test whose server runs outside C++: the org-mode
// identity provider serves HTTPS from Node with this certificate and key,
// and the daemon trusts the certificate through tls.extra_ca_file.
// Usage: test_tls_identity CERTIFICATE_PEM KEY_PEM; both files are written
// owner-only. Exits 0 on success, 1 on a failed write, 2 on misuse.
#include <exception>
#include <iostream>

#include "corvane/files/secure_files.hpp"
#include "fakes/test_certificate.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: test_tls_identity CERTIFICATE_PEM KEY_PEM\n";
    return 2;
  }
  try {
    const auto identity = corvane::fakes::make_test_tls_identity();
    corvane::atomic_write_text(argv[1], identity.certificate_pem);
    corvane::atomic_write_text(argv[2], identity.private_key_pem);
  } catch (const std::exception& e) {
    std::cerr << "test_tls_identity: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
