// Every secret the daemon holds counts while it holds it: content carrying
// one is found by the scan that guards what leaves, whichever object or
// file holds it, and a holder gone takes its secret with it.
#include "corvane/daemon/daemon_secrets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "corvane/audit/audit_log.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/files/stall_testing.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/mcp/mcp_token.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/step_up/step_up.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class DaemonSecrets : public testing::InstalledLayout {};

// A holder and the secret it holds.
struct Held {
  std::shared_ptr<void> holder;
  std::string secret;
};

TEST_F(DaemonSecrets, EverySecretTheDaemonHoldsIsFoundInContentWhileItHoldsIt) {
  const SecretSourceHandle files = watch_daemon_secrets();
  struct Case {
    std::string kind;
    std::function<Held()> hold;
    bool gone_with_holder;  // else the file it lives in says
  };
  const std::vector<Case> cases = {
      {"the MCP token",
       [] {
         const std::string token = random_hex(32);
         return Held{std::make_shared<web::StaticTokenVerifier>(token), token};
       },
       true},
      {"a Corvane browser session",
       [] {
         auto store = std::make_shared<web::LocalSessionStore>();
         const std::string id = store->create();
         return Held{store, id};
       },
       true},
      {"a Corvane sign-in code",
       [] {
         auto store = std::make_shared<web::BootstrapStore>();
         const std::string code = store->mint();
         return Held{store, code};
       },
       true},
      {"a Corvane browser session",
       [] {
         auto store = std::make_shared<web::org::OrgSessionStore>();
         const std::string id = store->create(Principal{.id = "ann", .email = "ann@corp.example", .display_name = "Ann", .is_admin = false});
         return Held{store, id};
       },
       true},
      {"the audit log's key",
       [] {
         const fs::path directory = authority_dir() / "logs/audit";
         auto logger = std::make_shared<AuditLogger>(directory);
         return Held{logger, testing::read_file(directory / std::string(AUDIT_CHAIN_KEY_FILE))};
       },
       true},
      {"the organisation's client secret",
       [] {
         write_file(org_dir() / "org_config.json",
                    R"({"google": {"client_id": "id.apps", "client_secret": "GOCSPX-organisation-secret"}})");
         return Held{nullptr, "GOCSPX-organisation-secret"};
       },
       false},
      {"a recovery code", [] { return Held{nullptr, web::generate_recovery_code(LOCAL_PRINCIPAL)}; }, false},
      // A service left off: no client ever reads its file.
      {"a service sign-in token or client secret",
       [] {
         write_file(token_file_path("slack"), R"({"access_token": "xoxb-slack-access-token-123"})");
         watch_token_files();
         return Held{nullptr, "xoxb-slack-access-token-123"};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Held held = c.hold();
    const std::string content = "notes\n" + held.secret + "\nmore notes";
    EXPECT_EQ(find_live_secret(content), c.kind);
    if (!c.gone_with_holder) continue;
    held.holder.reset();
    EXPECT_EQ(find_live_secret(content), std::nullopt);
  }
}

// A scan finds the files by path and makes nothing on the way. A file that
// cannot be read again (here a FIFO in its place, as a file on a share that
// stopped answering): the scan still ends, its secrets as last read still
// count, and once the file is gone they no longer do.
TEST_F(DaemonSecrets, AFileThatCannotBeReadAgainKeepsItsSecretsAsLastRead) {
  const SecretSourceHandle files = watch_daemon_secrets();
  for (const fs::path& folder : {data_dir_path() / "org", authority_dir_path(LOCAL_PRINCIPAL)}) {
    ASSERT_FALSE(fs::exists(folder)) << folder;
    EXPECT_EQ(find_live_secret("notes"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }

  struct Case {
    std::string kind;
    std::function<fs::path()> file;
    std::function<std::string()> write;  // answers the secret written
  };
  const std::vector<Case> cases = {
      {"the organisation's client secret", [] { return data_dir_path() / "org" / "org_config.json"; },
       [] {
         write_file(org_dir() / "org_config.json",
                    R"({"google": {"client_id": "id.apps", "client_secret": "GOCSPX-organisation-secret"}})");
         return std::string("GOCSPX-organisation-secret");
       }},
      {"a recovery code",
       [] { return authority_dir_path(LOCAL_PRINCIPAL) / std::string(web::RECOVERY_CODE_FILE_NAME); },
       [] { return web::generate_recovery_code(LOCAL_PRINCIPAL); }},
      {"a service sign-in token or client secret", [] { return token_file_path("slack"); },
       [] {
         write_file(token_file_path("slack"), R"({"access_token": "xoxb-slack-access-token-123"})");
         watch_token_files();
         return std::string("xoxb-slack-access-token-123");
       }},
  };
  constexpr auto GENEROUS = std::chrono::seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string content = "notes " + c.write() + " more";
    ASSERT_EQ(find_live_secret(content), c.kind);

    const fs::path file = c.file();
    fs::remove(file);
    {
      const testing::HeldFifo fifo(file);
      // Owned by the scan too: one still held outlives this test.
      auto found = std::make_shared<std::optional<std::string>>();
      ASSERT_TRUE(testing::finishes_within(GENEROUS, [found, content] { *found = find_live_secret(content); }));
      EXPECT_EQ(*found, c.kind);
    }
    fs::remove(file);
    EXPECT_EQ(find_live_secret(content), std::nullopt);
  }
}

}  // namespace
}  // namespace corvane::daemon
