// Tests of the identity-provider client: discovery against a loopback
// provider, the insecure switch, crafted ID tokens, claims to principal and
// the admission policy.
#include "corvane/org/org_identity.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "corvane/crypto_util.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/org/jwt_signer.hpp"
#include "corvane/org/org_mode.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;
using corvane::testing::LoopbackHttpServer;
using corvane::testing::ScopedEnv;

// Every endpoint refusal ends in this text, so PlainHttpNeedsTheSwitch can compare the whole
// message by putting the setting's name and its quoted URL in front. The leading space is part of
// the message; without it the equality check fails.
const std::string INSECURE_TAIL =
    " is not HTTPS -- org mode requires every IdP endpoint to be HTTPS (set CORVANE_DEV_ALLOW_INSECURE_IDP=1 to "
    "bypass for local development against a plain-HTTP test IdP; never set this for a real deployment)";

// A provider whose discovery document is built per test from its own URL.
class Discovery : public ::testing::Test {
 protected:
  // All addresses derive from `base`, so the issuer agrees with the server that answers. The
  // refusal rows copy this valid document and change one field, which leaves that field as the
  // sole cause of the refusal.
  json document(const std::string& base) const {
    return {{"issuer", base},
            {"authorization_endpoint", base + "/auth?prompt=login"},
            {"token_endpoint", base + "/token"},
            {"jwks_uri", base + "/jwks"}};
  }
  // The document is built inside the handler, at request time, from the URL the server really has.
  // `make` is captured by value because callers pass temporary lambdas that are gone before the
  // first request arrives.
  void serve(std::function<json(const std::string&)> make) {
    server_.set_handler([this, make](const LoopbackHttpServer::Request&) {
      return LoopbackHttpServer::Reply{200, {{"Content-Type", "application/json"}}, make(server_.base_url()).dump()};
    });
  }
  // The issuer and the client id are the two values that from_org_config needs before it starts
  // discovery; leaving out either gives std::nullopt, as AbsentWithoutIssuerOrClientId shows.
  json bundle(const std::string& issuer) const {
    return {{"idp", {{"issuer", issuer}, {"client_id", "corvane"}, {"client_secret", "s3cret"}}}};
  }
  corvane::testing::ScopedNoProxy no_proxy_;
  // The loopback provider speaks plain HTTP, so without this switch the client refuses it before
  // sending a request. Being declared before `server_`, the environment is set up before the
  // server starts and restored only after it is gone.
  ScopedEnv insecure_{"CORVANE_DEV_ALLOW_INSECURE_IDP", "1"};
  // Answers 404 until a test installs its own handler, so a test that forgets to do so sees a
  // failing provider rather than a plausible document.
  LoopbackHttpServer server_{[](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::Reply{404}; }};
};

// The bundle's issuer ends in a slash and the document's does not. Both spellings are kept:
// `issuer` as configured, `token_issuer` as the document writes it, because the `iss` claim of a
// token is compared with the latter.
TEST_F(Discovery, BuildsTheConfigFromTheDocument) {
  serve([this](const std::string& base) { return document(base); });
  const auto config = IdpConfig::from_org_config(bundle(server_.base_url() + "/"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->issuer, server_.base_url() + "/");
  EXPECT_EQ(config->token_issuer, server_.base_url()) << "trailing slash tolerated; tokens name the document's";
  EXPECT_EQ(config->token_endpoint, server_.base_url() + "/token");
  EXPECT_EQ(config->client_secret, "s3cret");
  // One request is enough for the whole configuration. Its target also shows that the configured
  // trailing slash is not doubled when the well-known path is appended.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/.well-known/openid-configuration");
}

TEST_F(Discovery, RefusalsNameTheirReason) {
  const struct {
    const char* name;
    std::function<json(const std::string&)> make;
    std::string expected;  // "{base}" stands for the provider's URL
  } cases[] = {
      {"another issuer", [this](const std::string& b) { auto d = document(b); d["issuer"] = b + "/other"; return d; },
       "OIDC discovery document's issuer '{base}/other' does not match the configured issuer '{base}' -- refusing to "
       "trust it"},
      {"empty jwks_uri", [this](const std::string& b) { auto d = document(b); d["jwks_uri"] = ""; return d; },
       "OIDC discovery document is missing a valid 'jwks_uri'"},
      {"numeric token endpoint", [this](const std::string& b) { auto d = document(b); d["token_endpoint"] = 5; return d; },
       "OIDC discovery document is missing a valid 'token_endpoint'"},
      {"a list", [](const std::string&) { return json::array(); }, "OIDC discovery document is not a JSON object"},
  };
  // Each round replaces the handler on the same server, so the rows share one base URL and do not
  // depend on each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.make);
    // The server's URL is known only at run time, hence the placeholder in the table.
    // regex_replace substitutes every occurrence, which the first row needs since it holds two.
    // The braces are escaped because a bare brace is a quantifier in a regular expression.
    const std::string expected = std::regex_replace(c.expected, std::regex("\\{base\\}"), server_.base_url());
    try {
      IdpConfig::from_org_config(bundle(server_.base_url()));
      ADD_FAILURE() << "accepted";
    } catch (const ConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST_F(Discovery, PlainHttpNeedsTheSwitch) {
  serve([this](const std::string& base) { return document(base); });
  // Overrides the fixture's "1" until this test ends. The served document is valid, so the switch
  // is the only thing left that can cause the refusal.
  ScopedEnv off{"CORVANE_DEV_ALLOW_INSECURE_IDP", "0"};
  try {
    IdpConfig::from_org_config(bundle(server_.base_url()));
    ADD_FAILURE() << "accepted";
  } catch (const ConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()), "idp.issuer '" + server_.base_url() + "'" + INSECURE_TAIL);
  }
  // An empty request list proves that the scheme is checked on the configured issuer itself,
  // before anything goes over the plaintext connection.
  EXPECT_TRUE(server_.requests().empty()) << "refused before any request";
}

TEST_F(Discovery, ErrorsOfTheProviderPropagate) {
  // The body is valid JSON here, so the status 500 alone must cause the error. The second handler
  // turns this round: the status is 200 and the body is not JSON.
  server_.set_handler([](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::Reply{500, {}, "{}"}; });
  EXPECT_THROW(IdpConfig::from_org_config(bundle(server_.base_url())), RuntimeError);
  server_.set_handler([](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::Reply{200, {}, "<html>"}; });
  EXPECT_THROW(IdpConfig::from_org_config(bundle(server_.base_url())), RuntimeError);
}

TEST_F(Discovery, ADocumentNestingTooDeepIsRefusedAndTheNextIsRead) {
  // The nested value sits under "issuer", a key the client does read, and 40,000 levels are far
  // beyond the limit of 128 named in the message. The parser has to stop with an ordinary
  // exception rather than exhaust the stack.
  server_.set_handler([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::Reply{200, {}, R"({"issuer": )" + corvane::testing::nested_json_text(40'000) + "}"};
  });
  try {
    IdpConfig::from_org_config(bundle(server_.base_url()));
    ADD_FAILURE() << "accepted";
  } catch (const RuntimeError& e) {
    // Only this part is searched for, because the message carries more text around it.
    EXPECT_NE(std::string(e.what()).find("did not answer with JSON: the JSON nests more than 128 levels deep"),
              std::string::npos)
        << e.what();
  }
  // The same server now hands out a good document, which shows that the earlier refusal leaves no
  // state behind that would spoil a later discovery.
  serve([this](const std::string& base) { return document(base); });
  EXPECT_TRUE(IdpConfig::from_org_config(bundle(server_.base_url())).has_value());
}

// An incomplete section means that no provider is configured and yields std::nullopt, not an
// exception. The rows cover a missing section, a section that is not an object, a missing or empty
// client id, and an empty issuer.
TEST(IdpConfigFromBundle, AbsentWithoutIssuerOrClientId) {
  for (const json& bundle : {json::object(), json{{"idp", "x"}}, json{{"idp", {{"issuer", "https://i"}}}},
                             json{{"idp", {{"issuer", "https://i"}, {"client_id", ""}}}},
                             json{{"idp", {{"issuer", ""}, {"client_id", "c"}}}}}) {
    SCOPED_TRACE(bundle.dump());
    EXPECT_EQ(IdpConfig::from_org_config(bundle), std::nullopt);
  }
}

// The rows fix three rules: letter case does not matter, an unset variable and an empty one both
// count as off, and so do the usual words for "no". A mere test for the variable's presence would
// wrongly accept "0" and "false".
TEST(InsecureIdpSwitch, OnlyATrueValueLiftsTheRule) {
  const struct {
    std::optional<std::string> value;
    bool allowed;
  } cases[] = {{std::nullopt, false}, {"", false},     {"0", false},     {"false", false}, {"False", false},
               {"FALSE", false},      {"off", false},  {"no", false},    {"1", true},      {"true", true},
               {"TRUE", true},        {"Yes", true},   {"on", true},     {"ON", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env{"CORVANE_DEV_ALLOW_INSECURE_IDP", c.value};
    EXPECT_EQ(insecure_idp_allowed(), c.allowed);
  }
}

// Filled in by hand, so the tests that use it need no discovery. The two issuers differ by a
// trailing slash on purpose: a token carrying the configured spelling must be refused, which would
// go unnoticed if both were equal.
IdpConfig test_config() {
  IdpConfig config;
  config.issuer = "https://idp.example.com/";
  config.token_issuer = "https://idp.example.com";
  config.client_id = "corvane";
  config.authorization_endpoint = "https://idp.example.com/auth";
  config.admin_group_claim = "groups";
  config.admin_group_values = {"corvane-admins"};
  return config;
}

TEST(AuthorizationUrl, ParametersInOrderJoinedToTheEndpoint) {
  IdpConfig config = test_config();
  // Compared whole because the order of the parameters is part of what is tested. Values are
  // form-encoded: the spaces in the default scope become "+", and the colon and slashes of the
  // redirect address become percent escapes.
  EXPECT_EQ(build_authorization_url(config, "https://c.example.com/cb", "st", "ch", "no"),
            "https://idp.example.com/auth?response_type=code&client_id=corvane&redirect_uri=https%3A%2F%2Fc.example."
            "com%2Fcb&scope=openid+email+profile&state=st&code_challenge=ch&code_challenge_method=S256&nonce=no");
  // This endpoint already has a query, so the parameters must be joined with "&"; a second "?"
  // would run into the value of `tenant`.
  config.authorization_endpoint = "https://idp.example.com/auth?tenant=a";
  const std::string url =
      build_authorization_url(config, "r", "st", "ch", "no", "openid", {{"prompt", "login"}, {"scope", "openid x"}});
  EXPECT_EQ(url.rfind("https://idp.example.com/auth?tenant=a&response_type=code&", 0), 0u) << url;
  // The extra parameters override by name. "scope" is already present and keeps its position,
  // shown by the "&" after it, while "prompt" is new and goes to the end. Appending both would
  // send two scopes.
  EXPECT_NE(url.find("&scope=openid+x&"), std::string::npos) << "replaced in place";
  EXPECT_EQ(url.substr(url.size() - 13), "&prompt=login");
}

TEST(Pkce, VerifierAndS256Challenge) {
  const PkcePair pair = generate_pkce_pair();
  // The length lies within the 43 to 128 characters that PKCE permits for a verifier.
  EXPECT_EQ(pair.verifier.size(), 86u);
  EXPECT_EQ(pair.challenge, s256_challenge(pair.verifier));
  // RFC 7636, appendix B.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters in
  // base64url without padding; padding would make it 44.
  EXPECT_EQ(pair.challenge.size(), 43u);
  // A second call must give a fresh verifier, since one that repeats would no longer tie a code to
  // a single login.
  EXPECT_NE(generate_pkce_pair().verifier, pair.verifier);
}

TEST(CodeExchange, PostsTheFormWithTheSecretInTheBody) {
  corvane::testing::ScopedNoProxy no_proxy;
  LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::Reply{200, {{"Content-Type", "application/json"}}, R"({"id_token":"t"})"};
  });
  IdpConfig config = test_config();
  config.token_endpoint = server.base_url() + "/token";
  config.client_secret = "s e/cret";
  EXPECT_EQ(exchange_code_for_tokens(config, "the code", "https://c/cb", "ver")["id_token"], "t");
  // Without a secret the field has to be absent from the form altogether, not sent with an empty
  // value; the check on the second request relies on this.
  config.client_secret.clear();
  exchange_code_for_tokens(config, "c", "r", "v");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // The whole body is compared, which fixes the field order and the encoding: "s e/cret" becomes
  // "s+e%2Fcret".
  EXPECT_EQ(requests[0].body,
            "grant_type=authorization_code&code=the+code&redirect_uri=https%3A%2F%2Fc%2Fcb&client_id=corvane&code_"
            "verifier=ver&client_secret=s+e%2Fcret");
  EXPECT_EQ(requests[1].body.find("client_secret"), std::string::npos);

  // The error answer is well-formed JSON, so parsing alone would succeed. The status must turn it
  // into an exception, or the caller would take the error object for a set of tokens.
  server.set_handler([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::Reply{400, {}, R"({"error":"invalid_grant"})"};
  });
  EXPECT_THROW(exchange_code_for_tokens(config, "c", "r", "v"), RuntimeError);
}

// --- ID tokens ----------------------------------------------------------------

constexpr double NOW = 1'800'000'000;

// Tokens are signed and checked against the fixed NOW, which is passed to verify_id_token, so no
// result depends on the machine's clock.
class IdTokens : public ::testing::Test {
 protected:
  // The function-local static creates the keys on first use and shares them among the tests.
  // Signing and jwks() must go through the same object, otherwise no signature would match the
  // published keys.
  static corvane::testing::JwtSigner& signer() {
    static corvane::testing::JwtSigner keys;
    return keys;
  }
  // The valid baseline, issued 10 seconds before NOW and expiring 300 seconds after it. The
  // crafted tokens differ from it in one respect each.
  json claims() const {
    return {{"iss", "https://idp.example.com"}, {"aud", "corvane"}, {"sub", "user-1"},
            {"iat", NOW - 10},                  {"exp", NOW + 300}, {"nonce", "n-1"}};
  }
  json verify(const std::string& token, const std::string& nonce = "n-1") const {
    return verify_id_token(test_config(), token, nonce, signer().jwks(), NOW);
  }
};

TEST_F(IdTokens, AcceptsRs256AndEs256) {
  EXPECT_EQ(verify(signer().sign(claims(), "RS256"))["sub"], "user-1");
  EXPECT_EQ(verify(signer().sign(claims(), "ES256"))["sub"], "user-1");
  json listed = claims();
  // The audience may also be a list; it is enough that the client id is one of its entries, here
  // the second.
  listed["aud"] = {"other", "corvane"};
  EXPECT_EQ(verify(signer().sign(listed))["sub"], "user-1");
}

TEST_F(IdTokens, CraftedTokensAreRefused) {
  // A null value removes the claim instead of storing a JSON null, so rows such as "no iat" test a
  // key that is really absent.
  const auto with = [this](const char* key, json value) {
    json c = claims();
    if (value.is_null()) {
      c.erase(key);
    } else {
      c[key] = std::move(value);
    }
    return c;
  };
  std::string bad_signature = signer().sign(claims());
  // Changes a character near the end but not the last one, whose low bits can be unused in
  // base64url, so that altering it might leave the decoded signature the same. Choosing between
  // 'A' and 'B' guarantees a real change.
  bad_signature[bad_signature.size() - 5] = bad_signature[bad_signature.size() - 5] == 'A' ? 'B' : 'A';
  std::string swapped_payload = signer().sign(claims());
  {
    const std::string other = signer().sign(with("sub", "admin"));
    const auto dot1 = swapped_payload.find('.'), dot2 = swapped_payload.rfind('.');
    // Keeps the first token's header and signature and puts the other's payload between them:
    // "h.p.s" and "h.q.t" give "h.q.s". Each part is genuine, yet the signature does not cover
    // this combination.
    swapped_payload = swapped_payload.substr(0, dot1) + other.substr(other.find('.'), other.rfind('.') - other.find('.')) +
                      swapped_payload.substr(dot2);
  }
  // The final dot leaves an empty signature, so the token still has three parts and names an
  // existing key. It must fail on its algorithm, not on its shape.
  const std::string unsigned_token =
      base64url_encode(R"({"alg":"none","kid":"rsa-1"})") + "." + base64url_encode(claims().dump()) + ".";
  // Time limits have no leeway: a token whose `exp` equals NOW has expired, and an `nbf` one
  // second ahead is too early. The HS256 row keyed with the RSA modulus uses a value anybody can
  // read from the key set, so the algorithm must be refused even where its HMAC would match. The
  // `ec-1` row shows that the algorithm has to suit the key type as well.
  const struct {
    const char* name;
    std::string token;
    std::string nonce;
  } cases[] = {
      {"HS256", signer().sign(claims(), "HS256"), "n-1"},
      {"HS256 keyed with the RSA modulus",
       signer().sign(claims(), "HS256", "rsa-1", signer().jwks()["keys"][0]["n"].get<std::string>()), "n-1"},
      {"none", unsigned_token, "n-1"},
      {"another audience", signer().sign(with("aud", "someone-else")), "n-1"},
      {"no iat", signer().sign(with("iat", nullptr)), "n-1"},
      {"no exp", signer().sign(with("exp", nullptr)), "n-1"},
      {"no sub", signer().sign(with("sub", nullptr)), "n-1"},
      {"a wrong nonce", signer().sign(claims()), "n-2"},
      {"no nonce claim", signer().sign(with("nonce", nullptr)), "n-1"},
      {"expired", signer().sign(with("exp", NOW)), "n-1"},
      {"not valid yet", signer().sign(with("nbf", NOW + 1)), "n-1"},
      {"the configured issuer's spelling", signer().sign(with("iss", "https://idp.example.com/")), "n-1"},
      {"a bad signature", bad_signature, "n-1"},
      {"a payload from another token", swapped_payload, "n-1"},
      {"an unknown key id", signer().sign(claims(), "RS256", "rsa-2"), "n-1"},
      {"an RS256 header on the EC key", signer().sign(claims(), "RS256", "ec-1"), "n-1"},
      {"two parts", "abc.def", "n-1"},
  };
  // AcceptsRs256AndEs256 proves that the unchanged baseline passes, so each refusal here comes
  // from the row's own change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(verify(c.token, c.nonce), RuntimeError);
  }
  // The "a wrong nonce" row already checks that this call throws; the block adds the exact text.
  try {
    verify(signer().sign(claims()), "n-2");
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ID token nonce does not match the one sent in the authorization request");
  }
}

// --- Claims to principal and admission ----------------------------------------

TEST(PrincipalFromClaims, IdsNamesAndAdmin) {
  const std::string long_subject(201, 'a');
  // Computes the expected id independently: "idp-" and the first 32 hex digits of the SHA-256 of
  // the full subject. A subject that is reserved, too long or contains a slash gets such an id.
  const auto hashed = [](const std::string& subject) { return "idp-" + sha256_hex(subject).substr(0, 32); };
  // Hashing touches only the id; the display name keeps the raw subject when nothing better
  // exists. A non-empty `name` or a `preferred_username` comes before the e-mail, and the e-mail
  // before the subject. Admin membership needs an exact, case-sensitive match, and a null group
  // claim simply means no membership.
  const struct {
    const char* name;
    json claims;
    Principal expected;
  } cases[] = {
      {"plain subject", {{"sub", "user42"}, {"email", "a@x.com"}, {"name", "Ann"}}, {"user42", "a@x.com", "Ann", false}},
      {"local", {{"sub", "local"}}, {hashed("local"), "", "local", false}},
      {"anonymous", {{"sub", "anonymous"}}, {hashed("anonymous"), "", "anonymous", false}},
      {"slash", {{"sub", "a/b"}}, {hashed("a/b"), "", "a/b", false}},
      {"201 characters", {{"sub", long_subject}}, {hashed(long_subject), "", long_subject, false}},
      {"preferred_username", {{"sub", "u"}, {"preferred_username", "ann"}, {"email", "a@x.com"}},
       {"u", "a@x.com", "ann", false}},
      {"e-mail as name", {{"sub", "u"}, {"email", "a@x.com"}, {"name", ""}}, {"u", "a@x.com", "a@x.com", false}},
      {"admin list", {{"sub", "u"}, {"groups", {"staff", "corvane-admins"}}}, {"u", "", "u", true}},
      {"admin single string", {{"sub", "u"}, {"groups", "corvane-admins"}}, {"u", "", "u", true}},
      {"admin in another case", {{"sub", "u"}, {"groups", "Corvane-Admins"}}, {"u", "", "u", false}},
      {"groups null", {{"sub", "u"}, {"groups", nullptr}}, {"u", "", "u", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(principal_from_claims(c.claims, test_config()), c.expected);
  }
  EXPECT_EQ(hashed("local").size(), 36u);
  // A missing subject and an empty one are both errors, because there would be nothing to derive a
  // stable id from.
  EXPECT_THROW(principal_from_claims(json{{"email", "a@x.com"}}, test_config()), InvalidValueError);
  EXPECT_THROW(principal_from_claims(json{{"sub", ""}}, test_config()), InvalidValueError);
  // With no claim name configured nobody becomes admin, even though these claims carry the
  // matching group value.
  IdpConfig no_admin = test_config();
  no_admin.admin_group_claim.clear();
  EXPECT_FALSE(principal_from_claims(json{{"sub", "u"}, {"groups", "corvane-admins"}}, no_admin).is_admin);
}

TEST(AuthzPolicy, DomainsAndGroups) {
  const AuthzPolicyConfig domains({"example.com"}, "", {});
  const AuthzPolicyConfig groups({}, "roles", {"staff"});
  const AuthzPolicyConfig both({"example.com"}, "roles", {"staff"});
  // `policy` points at one of the three policies above, which outlive the table. A `refusal` of
  // std::nullopt means that the row must be admitted.
  const struct {
    const char* name;
    const AuthzPolicyConfig* policy;
    std::string email;
    json claims;
    std::optional<std::string> refusal;
  } cases[] = {
      {"allowed domain", &domains, "ann@example.com", json::object(), std::nullopt},
      {"capitals", &domains, "Ann@EXAMPLE.COM", json::object(), std::nullopt},
      {"verified", &domains, "ann@example.com", {{"email_verified", true}}, std::nullopt},
      {"subdomain", &domains, "ann@eu.example.com", json::object(), "is not in an allowed domain"},
      {"no @", &domains, "ann.example.com", json::object(), "is not in an allowed domain"},
      {"last @ counts", &domains, "ann@example.com@evil.com", json::object(), "is not in an allowed domain"},
      {"unverified", &domains, "ann@example.com", {{"email_verified", false}}, "is not in an allowed domain"},
      {"unverified as text", &domains, "ann@example.com", {{"email_verified", "false"}}, "is not in an allowed domain"},
      {"in group", &groups, "", {{"roles", {"staff"}}}, std::nullopt},
      {"group as string", &groups, "", {{"roles", "staff"}}, std::nullopt},
      {"not in group", &groups, "", {{"roles", {"guest"}}}, "is not in a required group"},
      {"domain first", &both, "ann@other.com", {{"roles", {"guest"}}}, "is not in an allowed domain"},
      {"both pass", &both, "ann@example.com", {{"roles", {"staff"}}}, std::nullopt},
  };
  // The domain is what follows the last "@", lowercased and compared whole, so a subdomain does
  // not count. A missing `email_verified` is accepted, while false is refused even when written as
  // text. The "domain first" row fails both rules and gets the domain's message, which fixes the
  // order of the checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Principal principal{"p1", c.email, "P", false};
    try {
      check_authz_policy(principal, c.claims, *c.policy);
      EXPECT_FALSE(c.refusal.has_value()) << "admitted";
    } catch (const AuthorizationDenied& e) {
      // ASSERT is needed here, not EXPECT: it leaves the test before the next line would
      // dereference an empty optional.
      ASSERT_TRUE(c.refusal.has_value()) << e.what();
      EXPECT_EQ(std::string(e.what()), "principal 'p1' (email '" + c.email + "') " + *c.refusal);
    }
  }
  // Needs no assertion, since an exception that escapes fails the test by itself.
  check_authz_policy(Principal{"p", "", "", false}, json::object(), AuthzPolicyConfig());  // disabled admits everyone
}

}  // namespace
}  // namespace corvane
