// Every file the daemon keeps, damaged three ways (cut short, a torn last
// line, garbage), then its store started over it and made to write it again:
// whatever was readable is still known, also after one more start, and the
// damaged bytes are still there under the set-aside name.
#include "corvane/files/kept_files.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "corvane/audit/audit_log.hpp"
#include "corvane/connectors/slack/slack_client.hpp"
#include "corvane/connectors/telegram/telegram_auth.hpp"
#include "corvane/connectors/telegram/telegram_client.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/daemon/startup_records.hpp"
#include "corvane/mcp/mcp_token.hpp"
#include "corvane/mcp/oauth_client_registry.hpp"
#include "corvane/org/sealed_refresh_store.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/policy/compat.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"
#include "corvane/connectors/telegram_test_paths.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/slack_fake.hpp"
#include "corvane/layout_fixture.hpp"
#include "full_disk.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// A way to spoil a file: `apply` takes the whole content and returns the damaged bytes, leaving
// the writing to the test.
struct Damage {
  std::string name;
  std::function<std::string(const std::string&)> apply;
};

// For a file of 100 bytes, the first keeps bytes 0 to 59, the second drops the last two, so that
// more than a final newline is lost, and the third overwrites bytes 50 to 79 and leaves the last
// 20 as they were.
const std::vector<Damage> DAMAGES = {
    {"cut short", [](const std::string& whole) { return whole.substr(0, whole.size() * 3 / 5); }},
    {"torn last line", [](const std::string& whole) { return whole.substr(0, whole.size() - 2); }},
    {"garbage", [](std::string whole) {
       // The size stays the same, so a store cannot notice this damage by length alone.
       std::fill(whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2),
                 whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 4 / 5), '\x01');
       return whole;
     }},
};

// One kept file and its store.
struct Scenario {
  fs::path file;
  // Writes the file whole through its store; the records it holds, in file order.
  std::function<std::vector<std::string>()> seed;
  // A store started anew over the file: which of `records` it knows.
  std::function<std::set<std::string>(const std::vector<std::string>& records)> known;
  // Makes a store started anew write the file again.
  std::function<void()> write_again;
  bool kept_in_place = false;  // never rewritten when readable, so never set aside
  // A file that does not parse refuses the write (naming the file) and stays.
  bool refuses_unparsable = false;
  // Any bytes of its size are whole (a key): garbage that keeps the size
  // cannot be told from it.
  bool any_bytes_of_its_size = false;
};

// The records whose whole text stands before the damage: each ends where
// the next begins, the last where the file ends, so this never claims more
// than was readable. Records are quoted where the file quotes them.
std::set<std::string> readable(const std::string& whole, const std::string& damaged,
                               const std::vector<std::string>& records) {
  // The length of the common start of both texts. For a cut it is the damaged size, for garbage
  // the place of the first overwritten byte; whatever stands after that counts as lost, even bytes
  // that are still right.
  std::size_t intact = 0;
  while (intact < whole.size() && intact < damaged.size() && whole[intact] == damaged[intact]) ++intact;
  // The quoted form is tried first so that "old-1" is not found inside "old-10". The bare text
  // serves files that do not quote their records, such as the keys of the settings file.
  const auto locate = [&whole](const std::string& record, std::size_t from) {
    const std::size_t quoted = whole.find('"' + record + '"', from);
    return quoted != std::string::npos ? quoted : whole.find(record, from);
  };
  std::set<std::string> out;
  std::size_t from = 0;
  // With records starting at 10, 40 and 70 in a file of 100 bytes cut at 60, the first ends at 40
  // and counts; the second would end at 70 and the third at 100, so neither does. The search only
  // moves forward, which is why the records must come in file order.
  for (std::size_t i = 0; i < records.size(); ++i) {
    from = locate(records[i], from);
    const std::size_t end = i + 1 < records.size() ? locate(records[i + 1], from + 1) : whole.size();
    // A next record that is not found makes `end` npos, which is larger than any intact length, so
    // the current one is not claimed. The second test keeps out a record that was itself not
    // found.
    if (end <= intact && from != std::string::npos) out.insert(records[i]);
  }
  return out;
}

// The copies are looked for in the file's own directory, which must exist: the iterator throws
// otherwise.
std::vector<fs::path> set_aside_copies(const fs::path& file) {
  std::vector<fs::path> out;
  const std::string prefix = file.filename().string() + ".unreadable-";
  for (const auto& item : fs::directory_iterator(file.parent_path())) {
    if (item.path().filename().string().rfind(prefix, 0) == 0) out.push_back(item.path());
  }
  return out;
}

// Clears what an earlier round left, so that the next one starts without the file and can count
// its own copies. The journal goes too, as it could otherwise give back records the new file does
// not hold.
void remove_with_copies(const fs::path& file) {
  // On a first round the store may not have created its directory yet, and listing it would throw.
  if (!fs::exists(file.parent_path())) return;
  for (const auto& copy : set_aside_copies(file)) fs::remove(copy);
  fs::remove(file);
  fs::remove(fs::path(file).replace_extension(".journal"));
}

// Names channels C0 to C9.
class ChannelNames : public policy::ResourceNameClient {
 public:
  // Ten channels are offered but the seeding asks for only six of them, which leaves C9 as a name
  // that still has to be looked up and stored when the file is to be written again.
  json list_channels() override {
    json out = json::array();
    for (int i = 0; i < 10; ++i) out.push_back({{"id", "C" + std::to_string(i)}, {"name", "channel-" + std::to_string(i)}});
    return out;
  }
};

// This is 2026-02-11 08:53:20 UTC, the same day as the timestamp that entry() gives its audit
// entries.
constexpr auto NOW = std::chrono::sys_seconds(std::chrono::seconds(1'770'800'000));

// Holds the fakes and the clock that the stores run on, and builds one Scenario for each kept
// file. The helpers open a new store on each call, so what they report comes from the disk and not
// from the memory of the store that wrote it.
class KeptFiles : public testing::InstalledLayout {
 protected:
  // The ids U1 to U3 and C1 to C3 are the records that the two Slack scenarios return from their
  // seeding, so both places have to change together.
  KeptFiles() {
    fake_.add_user("U1", "ann", "Ann Archer", "ann@example.com");
    fake_.add_user("U2", "bob", "Bob Baker");
    fake_.add_user("U3", "cy", "Cy Cole");
    fake_.add_conversation({{"id", "C1"}, {"name", "general"}}, {"U1"});
    fake_.add_conversation({{"id", "C2"}, {"name", "random"}}, {"U2"});
    fake_.add_conversation({{"id", "C3"}, {"name", "sales"}}, {"U3"});
    connectors::telegram::set_tdjson_path(testing::fake_tdjson_path());
  }
  // The library path is not part of the fixture and would outlast it, so it is cleared for the
  // tests that follow.
  ~KeptFiles() override { connectors::telegram::set_tdjson_path({}); }

  fs::path dir() const { return dir_.path(); }

  // The registry is opened over whatever the file holds, so calling this on a damaged file is both
  // the new start and the next write.
  static void register_clients(const fs::path& file, const std::string& prefix, int count) {
    web::OAuthClientRegistry registry(file, system_clock());
    for (int i = 0; i < count; ++i) registry.register_client({{"client_id", prefix + std::to_string(i)}});
  }
  static std::set<std::string> clients_known(const fs::path& file, const std::vector<std::string>& ids) {
    web::OAuthClientRegistry registry(file, system_clock());
    std::set<std::string> out;
    for (const auto& id : ids) {
      if (registry.get(id)) out.insert(id);
    }
    return out;
  }
  static void put_tokens(const fs::path& file, const std::string& prefix, int count) {
    SealedRefreshStore store(file);
    // The expiry is an hour ahead of the real clock, so no token runs out between the seeding and
    // the last look.
    const double expires = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    for (int i = 0; i < count; ++i) {
      SealedRefreshRecord record;
      record.client_id = "client";
      record.subject = "p1";
      store.put(prefix + std::to_string(i), "p1", expires, record);
    }
  }

  // Each client shares clock_ and the two cache files with the ones before it, so a new client
  // sees the time already advanced and the names already stored.
  std::shared_ptr<connectors::slack::SlackClient> slack() {
    connectors::slack::SlackClientOptions options;
    options.api_root = rest_.base_url();
    options.clock = clock_;
    options.user_cache_file = dir() / "slack_user_cache.json";
    options.channel_cache_file = dir() / "slack_channel_cache.json";
    return connectors::slack::SlackClient::create(fake_.token(), options);
  }
  void refresh_slack() {
    // Eight days on, the names taken from the cache files are old enough to be fetched again.
    // Without the jump a client that still has fresh names would have no reason to write.
    clock_->advance(8 * 86400.0);
    auto client = slack();
    client->ensure_directories_fresh();
    // The refresh runs in the background, so the cache files may be read or damaged only after it
    // ends. A failed ASSERT leaves just this helper; the test itself goes on.
    ASSERT_TRUE(client->wait_for_background_refreshes(std::chrono::seconds(60)));
  }
  // The fake session is written before the client is created, as the client is opened on that
  // file. The chat cache beside it is left alone, so a new client starts from what the last one
  // stored.
  std::shared_ptr<connectors::telegram::TelegramCorvaneClient> telegram() {
    testing::write_fake_session(dir() / "telegram.session");
    return connectors::telegram::TelegramCorvaneClient::create({12345678, "0123456789abcdef0123456789abcdef"},
                                                               dir() / "telegram.session",
                                                               dir() / "telegram_chat_cache.json", clock_);
  }

  // The fixed week sends every entry to 2026-W07.jsonl, the file that the week scenario damages.
  // The random request id is what tells one entry from another there.
  static AuditEntry entry(std::string summary) {
    AuditEntry e;
    e.timestamp = "2026-02-11T12:00:00.000000+00:00";
    e.week = "2026-W07";
    e.request_id = random_hex(6);
    e.connector = "gmail";
    e.tool = "gmail_get_message";
    e.summary = std::move(summary);
    e.decision = "approved";
    return e;
  }

  // Builds the scenarios under the names of their kept files. The closures run after this function
  // has returned, so they hold the local paths by value; they also use the fixture through `this`
  // and must not outlive it.
  std::map<std::string, Scenario> scenarios() {
    std::map<std::string, Scenario> out;
    // The page reads the file, changes one value and writes it back.
    const fs::path settings = dir() / "settings.yaml";
    out[std::string(SETTINGS_FILE.name)] = {
        settings,
        [=] {
          // An ordered object keeps the keys in the order they were added, so the returned list
          // matches their order in the file. The colon belongs to each record because the key
          // stands in the YAML text as `aaa_key:`.
          nlohmann::ordered_json values = nlohmann::ordered_json::object();
          std::vector<std::string> keys;
          for (char c = 'a'; c <= 'h'; ++c) {
            keys.push_back(std::string(3, c) + "_key:");
            values[std::string(3, c) + "_key"] = "a value long enough that a cut lands inside one line " + std::string(1, c);
          }
          policy::write_settings_file(settings, values);
          return keys;
        },
        [=](const std::vector<std::string>& keys) {
          // Each value ends in the letter of its key, so `aaa_key:` counts only if its value still
          // ends in "a": a key whose value was cut is not taken for known. A file that does not
          // parse gives an empty set.
          std::set<std::string> out;
          try {
            const auto values = load_yaml_file(settings);
            for (const auto& key : keys) {
              const auto found = values.find(key.substr(0, key.size() - 1));
              if (found != values.end() && found->is_string() && found->get<std::string>().ends_with(key.substr(0, 1))) {
                out.insert(key);
              }
            }
          } catch (const std::exception&) {
          }
          return out;
        },
        [=] {
          // The load is part of the write, so a file that does not parse throws here before
          // anything is written. The flags after this closure say so: not kept in place, but
          // refusing the unparsable.
          auto values = load_yaml_file(settings);
          values["zzz_changed"] = true;
          policy::write_settings_file(settings, values);
        },
        false, true};
    out[std::string(DEPLOYMENT_ID_FILE.name)] = {
        dir() / "deployment_id",
        [this] { return std::vector<std::string>{daemon::get_or_create_deployment_id(dir())}; },
        [this](const std::vector<std::string>& ids) {
          // Asking for the id already replaces an unreadable one. The new id is random and does
          // not match the start of the old one, so the set comes back empty.
          const std::string id = daemon::get_or_create_deployment_id(dir());
          return ids.front().starts_with(id) ? std::set<std::string>{ids.front()} : std::set<std::string>{};
        },
        [this] { daemon::get_or_create_deployment_id(dir()); }};
    const fs::path handoff = dir() / "handoff";
    // With a single record the readable part must reach the end of the file, so any damage leaves
    // nothing that has to survive. What is tested here is the copy kept aside and the new file.
    out[std::string(MCP_TOKEN_FILE.name)] = {
        handoff / "mcp_token",
        [=] { return std::vector<std::string>{web::load_or_create_mcp_token(handoff)}; },
        [=](const std::vector<std::string>& tokens) {
          return web::load_or_create_mcp_token(handoff) == tokens.front() ? std::set<std::string>{tokens.front()}
                                                                         : std::set<std::string>{};
        },
        [=] { web::load_or_create_mcp_token(handoff); }};

    const fs::path names = dir() / "resource_name_cache.json";
    // The closures below hold `channels` by reference, so the resource type it refers to has to
    // outlive the scenarios.
    const auto& channels = *policy::resource_type("slack", "channels");
    out[std::string(RESOURCE_NAMES_FILE.name)] = {
        names,
        [=, this, &channels] {
          policy::ResourceNameResolver resolver(names, clock_);
          ChannelNames client;
          std::vector<std::string> keys;
          for (int i = 0; i < 6; ++i) {
            resolver.resolve(channels, "C" + std::to_string(i), &client);
            keys.push_back(policy::resource_cache_key(channels, "C" + std::to_string(i)));
          }
          return keys;
        },
        [=, this, &channels](const std::vector<std::string>&) {
          policy::ResourceNameResolver resolver(names, clock_);
          std::set<std::string> out;
          // All ten channels are asked for, not only the six that were seeded, so the check right
          // after the seeding also fails if a name nobody resolved is in the cache.
          for (int i = 0; i < 10; ++i) {
            if (resolver.cached_name(channels, "C" + std::to_string(i))) {
              out.insert(policy::resource_cache_key(channels, "C" + std::to_string(i)));
            }
          }
          return out;
        },
        [=, this, &channels] {
          policy::ResourceNameResolver resolver(names, clock_);
          ChannelNames client;
          // C9 is not among the seeded names, so it cannot be answered from the cache and the
          // resolver has to store something new.
          resolver.resolve(channels, "C9", &client);
        }};

    const fs::path clients = dir() / "oauth_clients.json";
    const auto client_ids = [](int from, int count) {
      std::vector<std::string> ids;
      for (int i = from; i < from + count; ++i) ids.push_back("old-" + std::to_string(i));
      return ids;
    };
    // The 257th registration finds the journal full and compacts it.
    out[std::string(OAUTH_CLIENTS_FILE.name)] = {
        clients,
        [=] {
          register_clients(clients, "old-", 257);
          // With the journal gone only the snapshot can answer for old-0 to old-255, so a loss in
          // the damaged snapshot cannot be hidden by the journal.
          fs::remove(fs::path(clients).replace_extension(".journal"));
          // The snapshot lists its clients sorted by id.
          std::vector<std::string> ids = client_ids(0, 256);
          // The sort is by text, which puts old-10 before old-2. In numeric order readable() would
          // look for records behind the place it has already passed.
          std::sort(ids.begin(), ids.end());
          return ids;
        },
        [=](const std::vector<std::string>& ids) { return clients_known(clients, ids); },
        [=] { register_clients(clients, "new-", 257); }};
    // Six registrations stay far below the number that fills the journal, so they remain in it in
    // the order they were made and need no sorting. The next write makes 257 more, enough to have
    // the journal compacted and not merely appended to.
    out[std::string(OAUTH_CLIENTS_JOURNAL.name)] = {
        fs::path(clients).replace_extension(".journal"),
        [=] {
          register_clients(clients, "old-", 6);
          return client_ids(0, 6);
        },
        [=](const std::vector<std::string>& ids) { return clients_known(clients, ids); },
        [=] { register_clients(clients, "new-", 257); }};

    const fs::path refresh = dir() / "oauth_refresh.json";
    out[std::string(OAUTH_REFRESH_FILE.name)] = {
        refresh,
        [=] {
          put_tokens(refresh, "token-", 6);
          std::vector<std::string> ids;
          // The file names each token by its SHA-256 digest, so the digests are the records that
          // readable() can find in its text.
          for (int i = 0; i < 6; ++i) ids.push_back(sha256_hex("token-" + std::to_string(i)));
          return ids;
        },
        [=](const std::vector<std::string>& ids) {
          SealedRefreshStore store(refresh);
          std::set<std::string> out;
          // The store is asked by token and a digest cannot be turned back into one, so the six
          // tokens are tried in turn and reported by their digests. That is also why `ids` goes
          // unused.
          for (int i = 0; i < 6; ++i) {
            const std::string token = "token-" + std::to_string(i);
            if (store.get(token)) out.insert(sha256_hex(token));
          }
          (void)ids;
          return out;
        },
        [=] { put_tokens(refresh, "later-", 1); }};

    // Adds passkeys numbered upwards from `from`. The seeding uses 0 to 4 and the later write 10,
    // so the write adds a credential and does not repeat a stored one.
    const auto passkeys = [](int from, int count) {
      for (int i = from; i < from + count; ++i) {
        web::WebAuthnCredential credential;
        credential.credential_id = "credential-" + std::to_string(i);
        credential.public_key = "key-" + std::to_string(i);
        web::add_credential(LOCAL_PRINCIPAL, credential);
      }
    };
    out[std::string(PASSKEYS_FILE.name)] = {
        authority_dir(LOCAL_PRINCIPAL) / web::CREDENTIALS_FILE_NAME,
        [=] {
          passkeys(0, 5);
          std::vector<std::string> ids;
          for (int i = 0; i < 5; ++i) ids.push_back("credential-" + std::to_string(i));
          return ids;
        },
        [](const std::vector<std::string>&) {
          std::set<std::string> out;
          for (const auto& credential : web::list_credentials(LOCAL_PRINCIPAL)) out.insert(credential.credential_id);
          return out;
        },
        [=] { passkeys(10, 1); }};
    // One record each: readable only whole.
    out[std::string(RECOVERY_CODE_FILE.name)] = {
        authority_dir(LOCAL_PRINCIPAL) / web::RECOVERY_CODE_FILE_NAME,
        [] {
          web::generate_recovery_code(LOCAL_PRINCIPAL);
          // The code itself is not a record here: "salt" stands for the whole entry, and it counts
          // as known when the store says that a recovery code exists.
          return std::vector<std::string>{"salt"};
        },
        [](const std::vector<std::string>&) {
          return web::has_recovery_code(LOCAL_PRINCIPAL) ? std::set<std::string>{"salt"} : std::set<std::string>{};
        },
        [] { web::generate_recovery_code(LOCAL_PRINCIPAL); }};
    out[std::string(STEP_UP_STATE_FILE.name)] = {
        authority_dir(LOCAL_PRINCIPAL) / web::STEP_UP_STATE_FILE_NAME,
        [] {
          // The order matters: the notice is expected after a true observation followed by a false
          // one. The later write repeats only the false one.
          web::observe_step_up_requirement(LOCAL_PRINCIPAL, true, true);
          web::observe_step_up_requirement(LOCAL_PRINCIPAL, false, false);
          return std::vector<std::string>{"disabled_notice"};
        },
        [](const std::vector<std::string>&) {
          return web::step_up_disabled_notice(LOCAL_PRINCIPAL) ? std::set<std::string>{"disabled_notice"}
                                                               : std::set<std::string>{};
        },
        [] { web::observe_step_up_requirement(LOCAL_PRINCIPAL, false, false); }};

    const fs::path token = dir() / "gmail_token.json";
    out[std::string(TOKEN_FILE.name)] = {
        token,
        [=] {
          connectors::save_token_text(token, json{{"refresh_token", "r-1"}, {"token", "a-1"}}.dump());
          return std::vector<std::string>{"r-1"};
        },
        [=](const std::vector<std::string>&) {
          const auto text = connectors::read_token_text(token);
          // The last argument turns parse exceptions off: missing or broken text gives a discarded
          // value, which is not an object, and so an empty set.
          const json record = json::parse(text.value_or(""), nullptr, false);
          return record.is_object() ? std::set<std::string>{record.value("refresh_token", "")} : std::set<std::string>{};
        },
        [=] { connectors::save_token_text(token, json{{"refresh_token", "r-2"}}.dump()); }};

    // Serves both Slack files, telling users from channels by the first letter of the id. A name
    // that is empty or merely repeats the id means that the client did not know it.
    const auto slack_known = [this](const std::vector<std::string>& ids) {
      auto client = slack();
      std::set<std::string> out;
      for (const auto& id : ids) {
        const std::string name = id[0] == 'U' ? client->resolve_user_name(id) : client->resolve_channel_name(id);
        if (!name.empty() && name != id) out.insert(id);
      }
      return out;
    };
    out[std::string(SLACK_USERS_FILE.name)] = {
        dir() / "slack_user_cache.json",
        [this] {
          // One refresh writes the user file and the channel file alike, so both scenarios seed
          // and rewrite in the same way and differ only in the file that gets damaged.
          refresh_slack();
          return std::vector<std::string>{"U1", "U2", "U3"};
        },
        slack_known, [this] { refresh_slack(); }};
    out[std::string(SLACK_CHANNELS_FILE.name)] = {
        dir() / "slack_channel_cache.json",
        [this] {
          refresh_slack();
          return std::vector<std::string>{"C1", "C2", "C3"};
        },
        slack_known, [this] { refresh_slack(); }};

    out[std::string(TELEGRAM_CHATS_FILE.name)] = {
        dir() / "telegram_chat_cache.json",
        [this] {
          telegram()->ensure_chat_directory_fresh();
          // The ids are taken from the file just written, so the scenario does not depend on which
          // chats the fake library lists.
          const json file = json::parse(read_file(dir() / "telegram_chat_cache.json"));
          std::vector<std::string> ids;
          for (const auto& [id, name] : file["chats"].items()) ids.push_back(id);
          return ids;
        },
        [this](const std::vector<std::string>& ids) {
          auto client = telegram();
          std::set<std::string> out;
          for (const auto& id : ids) {
            // The file keeps the chat ids as text while the client takes numbers, hence the
            // conversion.
            if (!client->get_chat_name(std::stoll(id)).empty()) out.insert(id);
          }
          return out;
        },
        [this] {
          clock_->advance(8 * 86400.0);
          telegram()->ensure_chat_directory_fresh();
        }};

    const fs::path audit = dir() / "audit";
    out[std::string(AUDIT_CHAIN_STATE.name)] = {
        audit / std::string(AUDIT_CHAIN_STATE_FILE),
        [=] {
          AuditLogger logger(audit);
          logger.record(entry("first"));
          // The logger is closed before the state file is read, so no open logger can write it
          // again while the test damages it.
          logger.close();
          return std::vector<std::string>{"last_hash"};
        },
        [=](const std::vector<std::string>&) {
          const json state = json::parse(read_file(audit / std::string(AUDIT_CHAIN_STATE_FILE)), nullptr, false);
          return state.is_object() && state.contains("last_hash") ? std::set<std::string>{"last_hash"}
                                                                  : std::set<std::string>{};
        },
        [=] {
          AuditLogger logger(audit);
          logger.record(entry("after"));
          logger.close();
        }};
    // Opening a logger is enough to create the key file, so seeding and writing again do just
    // that. No records are listed, which leaves the copy kept aside and the replaced file as the
    // things to check.
    Scenario key{audit / std::string(AUDIT_CHAIN_KEY_FILE),
                 [=] {
                   AuditLogger logger(audit);
                   return std::vector<std::string>{};
                 },
                 [](const std::vector<std::string>&) { return std::set<std::string>{}; },
                 [=] { AuditLogger logger(audit); }};
    key.any_bytes_of_its_size = true;
    out[std::string(AUDIT_CHAIN_KEY.name)] = key;
    out[std::string(AUDIT_WEEK_FILE.name)] = {
        audit / "2026-W07.jsonl",
        [=] {
          AuditLogger logger(audit);
          std::vector<std::string> ids;
          for (int i = 0; i < 4; ++i) ids.push_back(logger.record(entry("entry " + std::to_string(i))).request_id);
          return ids;
        },
        [=](const std::vector<std::string>& ids) {
          // The text is searched and not parsed, so an id on a torn line may count as known. That
          // does no harm: the test asks only that the readable entries are among those known.
          const std::string text = read_file(audit / "2026-W07.jsonl");
          std::set<std::string> out;
          for (const auto& id : ids) {
            if (text.find(id) != std::string::npos) out.insert(id);
          }
          return out;
        },
        [=] { AuditLogger(audit).record(entry("after")); },
        true};
    return out;
  }

  testing::TempDir dir_;
  fakes::RestFake rest_;
  // Built on rest_, so rest_ has to stay declared before it: members are initialized in the order
  // of their declaration.
  fakes::SlackFake fake_{rest_};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.0, NOW);
};

// Runs each kept file through each damage: seed it, spoil the bytes, start the store over them,
// have it write, and start it once more. Only the records that readable() finds before the damage
// have to survive; a store may know more than these.
TEST_F(KeptFiles, ADamagedFileIsKeptAsideAndWhatWasReadableSurvivesItsNextWrite) {
  auto all = scenarios();
  for (const KeptFile& kind : KEPT_FILES) {
    SCOPED_TRACE(std::string(kind.name));
    const auto found = all.find(std::string(kind.name));
    // The loop goes over the program's own list of kept files, so a file added there fails here
    // until it has a scenario.
    ASSERT_NE(found, all.end()) << "a kept file without a damage scenario";
    const Scenario& scenario = found->second;
    for (const Damage& damage : DAMAGES) {
      SCOPED_TRACE(damage.name);
      if (scenario.any_bytes_of_its_size && damage.name == "garbage") continue;
      remove_with_copies(scenario.file);
      const std::vector<std::string> records = scenario.seed();
      const std::string whole = read_file(scenario.file);
      // Before any damage the store must know exactly the seeded records. Otherwise a loss
      // reported further down could come from the scenario and not from the damage.
      ASSERT_EQ(scenario.known(records), std::set<std::string>(records.begin(), records.end()));

      const std::string damaged = damage.apply(whole);
      write_file(scenario.file, damaged);
      const std::set<std::string> expected = readable(whole, damaged, records);
      // A damage after which the file still parses does not throw: the write then goes through,
      // and the checks after this block apply as they do to the other files.
      if (scenario.refuses_unparsable) {
        // Its reading and its write are one step.
        try {
          scenario.write_again();
        } catch (const std::exception& e) {
          EXPECT_NE(std::string(e.what()).find(scenario.file.string()), std::string::npos) << e.what();
          // A refused write must leave the damaged bytes where they are for a person to repair, so
          // no copy is expected and the remaining checks are skipped.
          EXPECT_EQ(read_file(scenario.file), damaged);
          continue;
        }
      } else {
        // This is the first start over the damaged file, and it may already set the file aside and
        // replace it. The write that follows comes from another new store.
        const std::set<std::string> known = scenario.known(records);
        for (const auto& record : expected) EXPECT_TRUE(known.contains(record)) << record << " lost at the start";
        scenario.write_again();
      }
      const std::set<std::string> after = scenario.known(records);
      for (const auto& record : expected) EXPECT_TRUE(after.contains(record)) << record << " lost by the write";
      if (scenario.kept_in_place) {
        EXPECT_EQ(read_file(scenario.file).substr(0, damaged.size()), damaged);
        continue;
      }
      EXPECT_NE(read_file(scenario.file), damaged) << "the store did not write the file again";
      const auto copies = set_aside_copies(scenario.file);
      // By now the store has been started several times since the damage, yet there must be one
      // copy: starting over a file already repaired may not set it aside again.
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_file(copies.front()), damaged);
      // The notices are not tied to one file and may still list earlier rounds, so it is enough
      // that one of them names this copy.
      const auto notices = kept_file_notices();
      EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [&](const std::string& notice) {
        return notice.find(copies.front().string()) != std::string::npos;
      }));
    }
  }
}

// With no room for the copy, the store is told (it must not write over the
// file), and no copy cut short is left beside it under the kept name.
TEST(KeptFilesOnAFullDisk, ACopyThatCouldNotBeMadeIsNotLeftBehind) {
  testing::TempDir dir;
  testing::FullDisk disk(dir.path() / "full");
  CORVANE_SKIP_WITHOUT_FULL_DISK(disk);
  const fs::path file = disk.path() / "oauth_clients.json";
  // The object is never closed, so it cannot parse, and the 64 KiB of blanks make its copy too
  // large for any room that is left on the disk.
  const std::string damaged = "{\"clients\": {\"c1\": {\"client_id\": \"c1\"}, \"c2\": " + std::string(64 * 1024, ' ');
  write_file(file, damaged);
  // The disk is filled only after the damaged file is on it, so the file is whole and it is the
  // copy that finds no room.
  disk.fill();
  try {
    read_kept_json(file, OAUTH_CLIENTS_FILE, 1, "the clients read from it are kept");
    // Reached only when no error was thrown, which would let a store write over the only copy of
    // the damaged bytes.
    ADD_FAILURE() << "the damaged file was said to be kept";
  } catch (const UnreadableKeptFileError& e) {
    EXPECT_NE(std::string(e.what()).find("nor keep a copy of it aside (No space left on device)"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(set_aside_copies(file).empty());
  EXPECT_EQ(read_file(file), damaged);
}

// A sign-in the disk cannot take names the file the person knows, never the
// hidden temporary file the write began, says what to do, and leaves the
// earlier sign-in as it was.
TEST(SignInOnAFullDisk, NamesTheTokenFileAndWhatToDo) {
  testing::TempDir dir;
  testing::FullDisk disk(dir.path() / "full");
  CORVANE_SKIP_WITHOUT_FULL_DISK(disk);
  const fs::path token = disk.path() / "token.json";
  const std::string before = json{{"refresh_token", "r-1"}}.dump();
  write_file(token, before);
  disk.fill();
  try {
    // The long token makes the new text much larger than the stored one, so it cannot fit into the
    // little space the old file takes up.
    connectors::save_token_text(token, json{{"refresh_token", "r-2"}, {"token", std::string(8192, 'a')}}.dump());
    ADD_FAILURE() << "the sign-in was said to be saved";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not save the sign-in to " + token.string() +
                                         ": No space left on device. Free some space on its disk, then sign in "
                                         "again.");
  }
  // The old text must be there byte for byte, which rules out a write that empties the token file
  // before it finds the disk full.
  EXPECT_EQ(read_file(token), before);
  for (const auto& entry : fs::directory_iterator(disk.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace corvane
