// Tests of bundle signing and the trust-on-first-use pin: the signed payload
// is checked against the openssl command-line tool in both directions, and
// each trust decision is checked for its detail and for what it did to the
// pin file.
#include "corvane/org/org_bundle_signing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "test_support.hpp"

// POSIX leaves it to the program to declare this variable; `run` passes it on so that the child
// gets the same environment.
extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The tests compare these details as whole strings, so rewording one in the library means changing
// it here too.
const std::string PINNED_DETAIL = "signature verified against the pinned signing key";
const std::string OTHER_KEY_DETAIL = "signature does not verify against the previously trusted (pinned) signing key";
const std::string UNSIGNED_AFTER_PIN_DETAIL =
    "a signing key is already trusted for this install, but this bundle is unsigned";
const std::string UNSIGNED_DETAIL = "unsigned (no signing key trusted yet)";
const std::string NO_KEY_DETAIL = "carries a signature but no signing_public_key";
const std::string KEY_NOT_BASE64_DETAIL = "signing_public_key is not valid base64";
const std::string OWN_KEY_DETAIL = "signature does not verify against its own embedded signing_public_key";
const std::string NEWLY_PINNED_DETAIL =
    "first signed bundle seen for this install -- its signing key is now pinned (TOFU)";

// Runs a program with arguments (no shell) and returns its exit status, or -1.
int run(const std::vector<std::string>& args) {
  // The spawn call wants a null-terminated array of mutable pointers. They point into `args`,
  // which outlives the call.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // A child ended by a signal has no exit status and is reported as -1, like a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The values are picked to be hard to serialise the same way twice: text outside ASCII, a
// character that needs a surrogate pair, the fraction 0.1, a slash, escaped quotes and a null.
// Each call parses anew, so a test may change its copy.
json sample_bundle() {
  return json::parse(R"({
    "version": 3, "mode": "org",
    "server": {"issuer_url": "https://corvane.example.com", "port": 8443, "trusted_proxies": ["10.0.0.1"]},
    "idp": {"client_secret": "s\u00e9cret \ud83d\ude00", "scopes": ["openid", "email"]},
    "download_delivery": {"link_ttl_seconds": 0.1, "allow_disk_staging": true},
    "rooms": [{"name": "Fjord / \"Main\"", "capacity": null}]})");
}

// Each test gets an empty organisation directory, with no key pinned, and two new key pairs. By
// convention `first_` is the key that gets trusted and `second_` the stranger.
class BundleSigning : public ::testing::Test {
 protected:
  TempDir org_;
  Ed25519KeyPair first_ = generate_keypair();
  Ed25519KeyPair second_ = generate_keypair();

  fs::path pin_path() const { return pinned_public_key_path(org_.path()); }
  // Writes the pin file directly in the library's format, base64 and a line feed, so tests that
  // start from a pinned key do not depend on the first-sight path.
  void pin(const Ed25519KeyPair& key) const { write_file(pin_path(), public_key_b64(key.public_key) + "\n"); }
};

TEST_F(BundleSigning, CanonicalPayloadBytes) {
  const json bundle = json::parse(
      R"({"signature": "c2ln", "b": {"z": 1, "a": [1.0, 1e-05, 2.5E3, "\u00e9\ud83d\ude00\t"]},
          "signing_public_key": "a2V5", "a": "/\u0001", "c": [true, false, null]})");
  // Shows the canonical rules at once: keys sorted at each level, no spaces, and text outside
  // ASCII written as lower-case escapes. Numbers keep their kind, so 1 and 1.0 stay apart, while
  // 2.5E3 becomes 2500.0. `signature` is left out because it cannot cover itself, but
  // `signing_public_key` stays in, so the key is signed as well.
  EXPECT_EQ(canonical_payload(bundle),
            R"({"a":"/\u0001","b":{"a":[1.0,1e-05,2500.0,"\u00e9\ud83d\ude00\t"],"z":1},"c":[true,false,null],)"
            R"("signing_public_key":"a2V5"})");
}

TEST_F(BundleSigning, SignBundleAddsKeyAndSignatureAndLeavesInputAlone) {
  const json bundle = sample_bundle();
  const json signed_bundle = sign_bundle(bundle, first_.private_key);
  // `bundle` is compared with a newly parsed sample to show that signing worked on a copy.
  EXPECT_EQ(bundle, sample_bundle());
  EXPECT_EQ(signed_bundle.at("signing_public_key"), base64_encode(first_.public_key));
  // An Ed25519 signature is always 64 bytes.
  EXPECT_EQ(base64_decode_strict(signed_bundle.at("signature").get<std::string>())->size(), 64u);
  EXPECT_EQ(first_.private_key.public_key_raw(), first_.public_key);
  EXPECT_THROW(public_key_b64(std::string(31, 'k')), InvalidValueError);
  EXPECT_THROW(sign_bundle(json::array(), first_.private_key), InvalidValueError);

  // Re-signing replaces the other signer's fields; the result is the second key's.
  const json resigned = sign_bundle(signed_bundle, second_.private_key);
  EXPECT_EQ(resigned.at("signing_public_key"), public_key_b64(second_.public_key));
  // Had the first signer's key or signature survived the second signing, this check against the
  // embedded key would fail.
  const auto trust = verify_and_maybe_pin(resigned, org_.path());
  EXPECT_TRUE(trust.ok()) << trust.detail();
  EXPECT_TRUE(trust.newly_pinned());
  EXPECT_EQ(load_pinned_public_key(org_.path()), second_.public_key);
}

// A bundle signed by an outside tool over canonical_payload is accepted, and
// our signature verifies in that tool: the payload and signature bytes are
// the standard ones, not only self-consistent.
TEST_F(BundleSigning, InteroperatesWithOpensslCommandLine) {
  TempDir work;
  const std::string key_pem = (work / "key.pem").string();
  const std::string pub_der = (work / "pub.der").string();
  ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key_pem}), 0)
      << "the openssl command-line tool is needed for this test";
  ASSERT_EQ(run({"openssl", "pkey", "-in", key_pem, "-pubout", "-outform", "DER", "-out", pub_der}), 0);
  const std::string der = read_file(pub_der);
  ASSERT_EQ(der.size(), 44u);
  // The DER form is 12 bytes of header followed by the 32-byte raw key, 44 in all, so the key is
  // the tail.
  const std::string raw_public_key = der.substr(der.size() - 32);

  json bundle = sample_bundle();
  // The key has to go in before the payload is taken, because the payload includes it. The
  // signature is added last and is not part of the payload.
  bundle["signing_public_key"] = public_key_b64(raw_public_key);
  write_file(work / "payload.bin", canonical_payload(bundle));
  // Ed25519 signs the message itself and not a digest of it, which is why the tool is told to take
  // the input raw.
  ASSERT_EQ(run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_pem, "-in",
                 (work / "payload.bin").string(), "-out", (work / "sig.bin").string()}),
            0);
  bundle["signature"] = base64_encode(read_file(work / "sig.bin"));

  // Asked before `verify_and_maybe_pin`, since that call writes the pin and the answer would then
  // be false.
  EXPECT_TRUE(would_pin_new_key(bundle, org_.path()));
  const auto trust = verify_and_maybe_pin(bundle, org_.path());
  EXPECT_TRUE(trust.ok()) << trust.detail();
  EXPECT_EQ(trust.detail(), NEWLY_PINNED_DETAIL);
  EXPECT_EQ(read_file(pin_path()), public_key_b64(raw_public_key) + "\n");

  // The other direction: our signature checked by openssl against our key.
  const json ours = sign_bundle(sample_bundle(), first_.private_key);
  // The explicit length of 12 keeps the final zero byte, which a plain C string would drop. Joined
  // to the 32-byte key it gives the same 44-byte form as above.
  static const std::string SPKI_ED25519_PREFIX("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  write_file(work / "ours.der", SPKI_ED25519_PREFIX + first_.public_key);
  write_file(work / "ours.sig", *base64_decode_strict(ours.at("signature").get<std::string>()));
  write_file(work / "ours.bin", canonical_payload(ours));
  const auto openssl_verify = [&](const std::string& payload) {
    return run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey",
                (work / "ours.der").string(), "-sigfile", (work / "ours.sig").string(), "-in",
                (work / payload).string()});
  };
  EXPECT_EQ(openssl_verify("ours.bin"), 0);
  json tampered = ours;
  // Only the payload changes, from version 3 to 4, while the signature file stays the same, so the
  // tool has to refuse it.
  tampered["version"] = 4;
  write_file(work / "tampered.bin", canonical_payload(tampered));
  EXPECT_NE(openssl_verify("tampered.bin"), 0);
}

// Decisions on an install that has never pinned a key.
TEST_F(BundleSigning, FirstSightDecisions) {
  const json good = sign_bundle(sample_bundle(), first_.private_key);
  // Each change is made to a copy of the signed bundle without signing again, so the signature
  // still belongs to the unchanged content.
  const auto with = [&](const std::function<void(json&)>& change) {
    json bundle = good;
    change(bundle);
    return bundle;
  };
  struct Case {
    std::string name;
    json bundle;
    bool ok;
    std::string detail;
    // Also the expected value of `is_signed` and `newly_pinned`: on a first sight all three are
    // true only for a bundle whose signature verified.
    bool pins;
  };
  // A bundle counts as unsigned, and passes, only when both fields are missing or empty. A key
  // without a signature is refused, so stripping the signature alone does not turn a signed bundle
  // into an acceptable unsigned one. A key of 31 bytes is valid base64 and therefore fails later,
  // at verification, with a different detail.
  const std::vector<Case> cases = {
      {"unsigned", sample_bundle(), true, UNSIGNED_DETAIL, false},
      {"empty signature fields", with([](json& b) { b["signature"] = ""; b["signing_public_key"] = ""; }), true,
       UNSIGNED_DETAIL, false},
      {"validly signed", good, true, NEWLY_PINNED_DETAIL, true},
      {"no embedded key", with([](json& b) { b.erase("signing_public_key"); }), false, NO_KEY_DETAIL, false},
      {"embedded key not text", with([](json& b) { b["signing_public_key"] = 5; }), false, NO_KEY_DETAIL, false},
      {"embedded key not base64", with([](json& b) { b["signing_public_key"] = "not base64!"; }), false,
       KEY_NOT_BASE64_DETAIL, false},
      {"embedded key 31 bytes",
       with([&](json& b) { b["signing_public_key"] = base64_encode(first_.public_key.substr(0, 31)); }), false,
       OWN_KEY_DETAIL, false},
      {"key without signature", with([](json& b) { b.erase("signature"); }), false, OWN_KEY_DETAIL, false},
      {"signature outside the alphabet",
       with([](json& b) { b["signature"] = "*" + b["signature"].get<std::string>().substr(1); }), false,
       OWN_KEY_DETAIL, false},
      {"value changed after signing", with([](json& b) { b["server"]["port"] = 8444; }), false, OWN_KEY_DETAIL,
       false},
      {"key swapped after signing",
       with([&](json& b) { b["signing_public_key"] = public_key_b64(second_.public_key); }), false,
       OWN_KEY_DETAIL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory of its own for each case, or the key pinned by the validly signed one would
    // change the decision for those after it.
    TempDir org;
    EXPECT_EQ(would_pin_new_key(c.bundle, org.path()), c.pins);
    // `would_pin_new_key` has just answered and must not have written anything.
    EXPECT_FALSE(fs::exists(pinned_public_key_path(org.path())));
    const auto trust = verify_and_maybe_pin(c.bundle, org.path());
    EXPECT_EQ(trust.ok(), c.ok);
    EXPECT_EQ(trust.detail(), c.detail);
    EXPECT_EQ(trust.is_signed(), c.pins);
    EXPECT_EQ(trust.newly_pinned(), c.pins);
    EXPECT_EQ(fs::exists(pinned_public_key_path(org.path())), c.pins);
  }
}

// Decisions once the first key is pinned: only its signatures pass, and the
// pin is never replaced.
TEST_F(BundleSigning, PinnedDecisions) {
  pin(first_);
  const json good = sign_bundle(sample_bundle(), first_.private_key);
  const auto with = [&](const std::function<void(json&)>& change) {
    json bundle = good;
    change(bundle);
    return bundle;
  };
  // Reordered, re-indented, a number written differently, and a key that
  // occurs twice with the signed value last: the same parsed bundle.
  ordered_json reordered;
  // `ordered_json` keeps insertion order, so walking backwards reverses the top-level keys. The
  // plain `json` type would sort them again.
  for (auto it = good.rbegin(); it != good.rend(); ++it) reordered[it.key()] = ordered_json(*it);
  std::string rewritten = reordered.dump(7);
  // The space after the colon matches what `dump` writes when it is given an indent.
  const std::string ttl = R"("link_ttl_seconds": 0.1)";
  const auto ttl_at = rewritten.find(ttl);
  ASSERT_NE(ttl_at, std::string::npos);
  // Replaces the last three characters of the match, "0.1", with another spelling of the same
  // number. This has to come before the insertion below, which would shift the position found.
  rewritten.replace(ttl_at + ttl.size() - 3, 3, "1.0E-1");
  // Goes in right after the opening brace, so "local" comes before the real "mode". The parser
  // keeps the last of two equal keys, which leaves "org", the signed value.
  rewritten.insert(1, R"("mode": "local",)");
  const json reparsed = json::parse(rewritten);

  struct Case {
    std::string name;
    json bundle;
    bool ok;
    std::string detail;
  };
  // With a key pinned, an unsigned bundle no longer passes, and neither does one correctly signed
  // by another key. Changing the embedded key fails too: the check uses the pinned key, and the
  // embedded one is part of the signed payload.
  const std::vector<Case> cases = {
      {"signed by the pinned key", good, true, PINNED_DETAIL},
      {"re-indented and reordered", reparsed, true, PINNED_DETAIL},
      {"unsigned", sample_bundle(), false, UNSIGNED_AFTER_PIN_DETAIL},
      {"signed by a second key", sign_bundle(sample_bundle(), second_.private_key), false, OTHER_KEY_DETAIL},
      {"value changed", with([](json& b) { b["idp"]["client_secret"] = "other"; }), false, OTHER_KEY_DETAIL},
      {"key added", with([](json& b) { b["authz"] = json::object(); }), false, OTHER_KEY_DETAIL},
      {"embedded key changed",
       with([&](json& b) { b["signing_public_key"] = public_key_b64(second_.public_key); }), false,
       OTHER_KEY_DETAIL},
      {"signature not base64", with([](json& b) { b["signature"] = "%%%%"; }), false, OTHER_KEY_DETAIL},
  };
  // All the cases share one directory on purpose: if any of them replaced the pin, the check at
  // the end of the loop would fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(would_pin_new_key(c.bundle, org_.path()));
    const auto trust = verify_and_maybe_pin(c.bundle, org_.path());
    EXPECT_EQ(trust.ok(), c.ok);
    EXPECT_EQ(trust.detail(), c.detail);
    EXPECT_EQ(trust.is_signed(), c.ok);
    EXPECT_FALSE(trust.newly_pinned());
    EXPECT_EQ(load_pinned_public_key(org_.path()), first_.public_key);
  }
}

TEST_F(BundleSigning, WouldPinChangesNothingAndPinIsOwnerOnly) {
  const json bundle = sign_bundle(sample_bundle(), first_.private_key);
  EXPECT_EQ(load_pinned_public_key(org_.path()), std::nullopt);
  EXPECT_TRUE(would_pin_new_key(bundle, org_.path()));
  // Asked twice, because a first call that pinned the key would turn the second answer to false.
  EXPECT_TRUE(would_pin_new_key(bundle, org_.path()));
  EXPECT_FALSE(fs::exists(pin_path()));

  EXPECT_TRUE(verify_and_maybe_pin(bundle, org_.path()).newly_pinned());
  // Mode 0600 keeps other accounts from replacing the trusted key or reading it.
  EXPECT_EQ(testing::mode_of(pin_path()), 0600u);
  EXPECT_EQ(read_file(pin_path()), public_key_b64(first_.public_key) + "\n");
  EXPECT_FALSE(would_pin_new_key(bundle, org_.path()));

  // A second load of the same bundle verifies without pinning again.
  const auto again = verify_and_maybe_pin(bundle, org_.path());
  EXPECT_EQ(again.detail(), PINNED_DETAIL);
  EXPECT_FALSE(again.newly_pinned());
}

TEST_F(BundleSigning, PinFileWithoutLineFeedIsRead) {
  write_file(pin_path(), public_key_b64(first_.public_key));
  // The line feed is optional on reading, so a pin file written by hand without one still counts.
  EXPECT_EQ(load_pinned_public_key(org_.path()), first_.public_key);
}

TEST_F(BundleSigning, FailedPinWriteIsNotTrusted) {
  // An organisation "directory" that is a file: the pin cannot be written.
  const fs::path not_a_dir = org_ / "org";
  write_file(not_a_dir, "x");
  const json bundle = sign_bundle(sample_bundle(), first_.private_key);
  // The failure has to reach the caller as an exception. A result with `ok()` true would accept a
  // bundle whose key was never stored, and the next bundle, from any signer, would again be a
  // first sight.
  EXPECT_THROW(verify_and_maybe_pin(bundle, not_a_dir), fs::filesystem_error);
  EXPECT_EQ(read_file(not_a_dir), "x");
}

// A pin file that exists but is broken refuses every bundle; it must never
// read as "no key pinned", or a self-signed bundle would replace the pin.
TEST_F(BundleSigning, CorruptPinFileRefuses) {
  const std::string corrupt = " does not hold the base64 text of a 32-byte Ed25519 public key";
  const std::string unreadable = " cannot be read (not a regular file)";
  const std::string tail =
      "; an administrator must delete or repair it before any organisation bundle can be trusted.";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string problem;
  };
  const std::string key_text = public_key_b64(first_.public_key);
  // The text is copied into the returned function, which runs long after the argument is gone.
  const auto content = [](std::string text) { return [text](const fs::path& p) { write_file(p, text); }; };
  // One line feed at the end is all that is tolerated, so a second one, a carriage return or a
  // leading blank makes the file corrupt. The dangling link matters because `fs::exists` follows
  // links and would report the file as missing, which must not be taken for "no key pinned".
  const std::vector<Case> cases = {
      {"empty", content(""), corrupt},
      {"only a line feed", content("\n"), corrupt},
      {"not base64", content("not a key\n"), corrupt},
      {"31 bytes", content(base64_encode(std::string(31, 'k')) + "\n"), corrupt},
      {"33 bytes", content(base64_encode(std::string(33, 'k')) + "\n"), corrupt},
      {"two line feeds", content(key_text + "\n\n"), corrupt},
      {"carriage return", content(key_text + "\r\n"), corrupt},
      {"leading blank", content(" " + key_text + "\n"), corrupt},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, unreadable},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
       unreadable},
  };
  // Correctly signed by its own embedded key, so on an install without a pin it would be accepted
  // and pinned.
  const json self_signed = sign_bundle(sample_bundle(), second_.private_key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir org;
    const fs::path path = pinned_public_key_path(org.path());
    c.make(path);
    // A directory or a dangling link has no text to read, so the empty string stands for it both
    // here and in the comparison after the calls.
    const std::string before = fs::is_regular_file(path) ? read_file(path) : "";
    const std::string expected = "The pinned organisation signing key file " + path.string() + c.problem + tail;
    // Reading, verifying and predicting must each refuse with the same message, since a lenient
    // answer from any one of them would hide the broken pin.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { load_pinned_public_key(org.path()); },
             [&] { verify_and_maybe_pin(self_signed, org.path()); },
             [&] { would_pin_new_key(self_signed, org.path()); },
         }) {
      // Caught by hand because `EXPECT_THROW` checks only the type, and the whole message matters
      // here: it names the file, the problem and who has to repair it.
      try {
        call();
        ADD_FAILURE() << "a broken pin file was accepted";
      } catch (const ConfigurationError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
    // After all three calls the broken file still holds what it did before; the library neither
    // repairs nor replaces it.
    EXPECT_EQ(fs::is_regular_file(path) ? read_file(path) : "", before);
  }

  // Unreadable by permissions; root reads regardless, so only as a user.
  if (::geteuid() != 0) {
    TempDir org;
    const fs::path path = pinned_public_key_path(org.path());
    write_file(path, key_text + "\n");
    // The file is a valid pin, so only its permissions can cause the refusal. Deleting it
    // afterwards needs rights on the directory and not on the file.
    fs::permissions(path, fs::perms::none);
    try {
      load_pinned_public_key(org.path());
      ADD_FAILURE() << "an unreadable pin file was accepted";
    } catch (const ConfigurationError& e) {
      // Unlike the directory and link cases, the message gives no reason in brackets, because the
      // file is a regular one.
      EXPECT_EQ(std::string(e.what()), "The pinned organisation signing key file " + path.string() +
                                           " cannot be read" + tail);
    }
  }
}

}  // namespace
}  // namespace corvane
