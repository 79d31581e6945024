// The HTTPS audit sender against a real TLS server on loopback, with a
// certificate made for the test. It lives with the daemon's tests because
// their executable links the TLS server library.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "corvane/audit/audit_forwarder.hpp"
#include "corvane/errors.hpp"
#include "corvane/loopback_http_server.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

namespace chr = std::chrono;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::LogCapture;

// A self-signed P-256 certificate for localhost and 127.0.0.1.
struct TestCertificate {
  // Both handles are owned here and released in the destructor.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("key or certificate allocation failed");
    // The stored version counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Offsets are seconds from now: valid from one hour ago until one day ahead, so a small clock
    // difference does not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // Issuer and subject are the same name, which lets this one certificate act as its own CA when
    // a client is given the PEM file.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : std::vector<std::pair<int, const char*>>{
             {NID_basic_constraints, "critical,CA:TRUE"}, {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      if (extension == nullptr) throw std::runtime_error("certificate extension failed");
      // X509_add_ext stores a copy, so the extension is still ours to free.
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above. A field changed afterwards would make it invalid.
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  // Writes the certificate without its private key, which is all a client needs to trust the
  // server.
  void write_pem(const fs::path& path) const {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr || PEM_write_X509(file, cert) != 1) throw std::runtime_error("PEM write failed");
    std::fclose(file);
  }
};

// An HTTPS/1.1 server on 127.0.0.1 answering every request with `status`
// and closing; records what it received.
class TlsCollector {
 public:
  struct Request {
    std::string head;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  // The context takes its own references to the certificate and key. The thread starts last, once
  // the context, listening socket and port that it uses are set.
  explicit TlsCollector(const TestCertificate& certificate) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr || SSL_CTX_use_certificate(context_, certificate.cert) != 1 ||
        SSL_CTX_use_PrivateKey(context_, certificate.key) != 1) {
      throw std::runtime_error("TLS server context failed");
    }
    const testing::LoopbackListener listener = testing::listen_on_loopback("TlsCollector");
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { run(); });
  }
  // The thread uses the listener and the context until its loop ends, so it must be joined before
  // either is released.
  ~TlsCollector() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/intake"; }
  void set_status(int status) { status_ = status; }
  // Returns a copy made under the lock, so a test can examine it while the server thread appends
  // more.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time, so requests are stored in the order they are served. The 20
  // ms poll limit lets an idle loop notice stop_ without needing another connection.
  void run() {
    while (!stop_) {
      pollfd descriptor{listener_, POLLIN, 0};
      if (::poll(&descriptor, 1, 20) <= 0) continue;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      SSL* ssl = SSL_new(context_);
      // SSL_set_fd does not pass ownership of the socket to the SSL object, so the socket is
      // closed separately after SSL_free.
      SSL_set_fd(ssl, connection);
      // A client that rejects the certificate fails the handshake, so serve is skipped and no
      // request is recorded.
      if (SSL_accept(ssl) == 1) serve(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(connection);
    }
  }

  void serve(SSL* ssl) {
    std::string data;
    std::size_t header_end = 0;
    // An orderly close (0) and an error (negative) both become -1, so the reader sees a single end
    // signal.
    const auto read_some = [ssl](char* buffer, std::size_t size) -> long {
      const int got = SSL_read(ssl, buffer, static_cast<int>(size));
      return got <= 0 ? -1 : got;
    };
    if (!testing::read_http_request(read_some, [] { return true; }, data, header_end)) return;
    Request request;
    request.head = data.substr(0, header_end);
    request.headers = testing::parse_header_lines(request.head);
    // header_end is the offset of the blank line's "\r\n\r\n", and the body starts after those
    // four bytes.
    request.body = data.substr(header_end + 4);
    {
      // The request is stored before the reply is written. Once a send has its answer, requests()
      // already includes it, and tests need no waiting.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // Read once, so the status line and the choice of a Location header agree even if a test
    // changes the status meanwhile.
    const int status = status_;
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n";
    // The target is on this same server, so a client that followed the redirect would show up as
    // one more request.
    if (status == 302) reply += "Location: " + url() + "/elsewhere\r\n";
    reply += "Connection: close\r\n\r\n";
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  // Set by the test thread and read by the server thread, hence atomic, like stop_.
  std::atomic<int> status_{200};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// Member order matters: ca_file_ is built from dir_, and collector_ from certificate_. SetUp then
// writes the PEM file before a test body asks for a sender.
class AuditForwardingHttps : public ::testing::Test {
 protected:
  void SetUp() override { certificate_.write_pem(ca_file_); }

  AuditSender sender(const std::string& token_env = "CORVANE_TEST_AUDIT_TOKEN") {
    return make_http_sender(collector_.url(), token_env, {.extra_ca_file = ca_file_});
  }

  testing::ScopedNoProxy no_proxy_;
  testing::TempDir dir_;
  fs::path ca_file_ = dir_.path() / "ca.pem";
  TestCertificate certificate_;
  TlsCollector collector_{certificate_};
};

// The ordered type keeps the fields as listed. The summary holds a two-byte UTF-8 character, so
// the body check also covers escaping.
ordered_json entry(std::string event_id) {
  return ordered_json{{"timestamp", "2026-02-11T12:00:00.000123+00:00"},
                      {"summary", "caf\xc3\xa9"},
                      {"decision", "approved"},
                      {"event_id", std::move(event_id)}};
}

TEST_F(AuditForwardingHttps, PostsTheEntryInFieldOrderWithTheBearerToken) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::optional<std::string> authorization;  // none: the header is absent
  };
  // An empty variable counts as an unset one: the header is left out, not sent with a bare
  // "Bearer".
  const std::vector<Case> cases = {
      {"token set", "s3cret-token", "Bearer s3cret-token"},
      {"token unset", std::nullopt, std::nullopt},
      {"token empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv token("CORVANE_TEST_AUDIT_TOKEN", c.token);
    // The collector lives through all the cases, so each one compares with the count at its start:
    // 0, 1, then 2.
    const std::size_t before = collector_.requests().size();
    sender()(entry("ev-1"));
    const auto requests = collector_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_TRUE(request.head.starts_with("POST /intake HTTP/1.1\r\n")) << request.head;
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.body,
              R"({"timestamp": "2026-02-11T12:00:00.000123+00:00", "summary": "caf\u00e9", "decision": "approved", )"
              R"("event_id": "ev-1"})");
    const auto authorization = request.headers.find("authorization");
    if (c.authorization) {
      ASSERT_NE(authorization, request.headers.end());
      EXPECT_EQ(authorization->second, *c.authorization);
    } else {
      EXPECT_EQ(authorization, request.headers.end());
    }
  }
}

// A rotated token applies to the next send without building a new sender.
TEST_F(AuditForwardingHttps, TheTokenIsReadAtEverySend) {
  // Built before the loop sets the variable, so the sender has to look the token up by name when
  // it is called.
  const AuditSender send = sender();
  for (const std::string token : {"first", "second"}) {
    testing::ScopedEnv env("CORVANE_TEST_AUDIT_TOKEN", token);
    send(entry("ev"));
    EXPECT_EQ(collector_.requests().back().headers.at("authorization"), "Bearer " + token);
  }
}

TEST_F(AuditForwardingHttps, StatusesOfThreeHundredAndAboveFail) {
  // 299 is the highest status that passes. 302 is refused although it is no error status, because
  // the limit is 300.
  for (const int status : {200, 204, 299, 302, 404, 500}) {
    SCOPED_TRACE(status);
    collector_.set_status(status);
    const std::size_t before = collector_.requests().size();
    if (status < 300) {
      EXPECT_NO_THROW(sender()(entry("ev")));
    } else {
      try {
        sender()(entry("ev"));
        ADD_FAILURE() << "no failure";
      } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "audit forwarding endpoint returned HTTP " + std::to_string(status));
      }
    }
    // A redirect is not followed.
    EXPECT_EQ(collector_.requests().size(), before + 1);
  }
}

// Through the forwarder: the failure names the entry, the token never
// reaches the log, and the next entry still goes.
TEST_F(AuditForwardingHttps, FailuresAreLoggedWithoutTheTokenAndSendingGoesOn) {
  LogCapture logs;
  testing::ScopedEnv token("CORVANE_TEST_AUDIT_TOKEN", "s3cret-token");
  AuditForwarder forwarder(sender());
  collector_.set_status(302);
  forwarder.submit(entry("ev-302"));
  // The log is examined only after stop, which allows up to five seconds for the submitted entry
  // to be tried.
  forwarder.stop(chr::seconds(5));
  EXPECT_TRUE(logs.contains(
      "Audit forwarding failed (entry ev-302 already recorded locally): audit forwarding endpoint returned HTTP 302"));

  collector_.set_status(500);
  // The first forwarder has been stopped, so the second half uses a fresh one. Two entries are
  // queued to show that a failed first does not hold back the next.
  AuditForwarder second(sender());
  second.submit(entry("ev-500"));
  second.submit(entry("ev-next"));
  second.stop(chr::seconds(10));
  ASSERT_TRUE(second.stopped());
  EXPECT_TRUE(logs.contains(
      "Audit forwarding failed (entry ev-500 already recorded locally): audit forwarding endpoint returned HTTP 500"));
  EXPECT_TRUE(logs.contains("(entry ev-next already recorded locally)"));
  // One request each for ev-302, ev-500 and ev-next, so a failed entry is not sent again.
  EXPECT_EQ(collector_.requests().size(), 3u);
  // The capture spans both forwarders, so this searches the lines logged for all three failures.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cret-token"), std::string::npos) << line;
}

// Certificate verification stays on: without the test CA the send fails.
TEST_F(AuditForwardingHttps, AnUntrustedCertificateFails) {
  // Same server and address as the other tests, but without extra_ca_file, so nothing vouches for
  // the self-signed certificate.
  const AuditSender untrusting = make_http_sender(collector_.url(), "");
  try {
    untrusting(entry("ev"));
    ADD_FAILURE() << "no failure";
  } catch (const HttpClientError& e) {
    // The failure arises in the HTTP client before there is a status, so the exception type
    // differs from that of a refused status.
    EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr("certificate"));
  }
  // The entry must not leave the process before the server's certificate has been verified.
  EXPECT_TRUE(collector_.requests().empty());
}

}  // namespace
}  // namespace corvane
