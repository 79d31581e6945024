// The settings controller inside the daemon: the local web side started the
// way run_app starts it, in a temporary HOME over real HTTP. The state
// stream carries the controller's snapshot and each change once, the MCP
// status tool and tool-list notifications follow the controller, the
// settings routes follow their switch, and the update-check timer stops at
// once when asked.
#include "corvane/daemon/settings_wiring.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "corvane/audit/audit_log.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/daemon/local_web_start.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/web/banner_read.hpp"
#include "corvane/web/http/approval_icons.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "corvane/web/settings/settings_routes.hpp"
#include "corvane/web/web_server.hpp"

namespace corvane::daemon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

class NamedConnector final : public Connector {
 public:
  explicit NamedConnector(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::vector<ToolSpec> tool_specs() const override { return {}; }
  nlohmann::ordered_json call(const std::string&, const json&) override { return nullptr; }

 private:
  std::string name_;
};

// Waits until `done` holds or `timeout` passes; answers `done()`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

// One open /api/state/stream connection, read with deadlines so a stream
// that never sends fails the test instead of hanging it.
// A browser session as its pages present it: the cookie and the origin key.
struct PageSession {
  std::string id;
  std::string origin_key;
};

PageSession page_session(web::LocalSessionStore& sessions) {
  const std::string id = sessions.create();
  return {id, sessions.origin_key(id).value_or("")};
}

class EventStream {
 public:
  EventStream(unsigned short port, const PageSession& session) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    // An event stream carries the key as a parameter.
    const std::string request = "GET /api/state/stream?origin_key=" + session.origin_key +
                                " HTTP/1.1\r\nHost: localhost\r\nCookie: cv_session=" + session.id + "\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
  }

  // The data of the next event named `name` after those already taken, or
  // none when none arrives within `timeout`.
  std::optional<json> next(const std::string& name, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string head = "event: " + name + "\ndata: ";
    for (;;) {
      const auto start = received_.find(head, taken_);
      if (start != std::string::npos) {
        const auto end = received_.find("\n\n", start);
        if (end != std::string::npos) {
          taken_ = end + 2;
          const auto data = start + head.size();
          return json::parse(received_.substr(data, end - data));
        }
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    bool failed = false;
    char chunk[4096];
    socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      failed = static_cast<bool>(ec);
      received_.append(chunk, n);
    });
    io_.restart();
    io_.run_until(deadline);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    return !failed;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string received_;
  std::size_t taken_ = 0;
};

int http_status(unsigned short port, const std::string& target, const PageSession& session) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nCookie: cv_session=" + session.id +
                              "\r\n" + std::string(web::ORIGIN_KEY_HEADER) + ": " + session.origin_key +
                              "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string raw;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(raw), ec);
  return raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0;
}

// A daemon's local web side over a controller built like run_app builds it:
// one built connector (drive) and two recorded failures.
class SettingsWiring : public testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    audit_ = init_audit_logger(audit_dir_.path());
  }
  void TearDown() override {
    stop();
    testing::expect_banner_read_ended();
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  void start(bool settings_enabled) {
    settings_ = {{"web",
                  {{"port", 0}, {"mcp", {{"enabled", true}}}, {"settings", {{"enabled", settings_enabled}}}}},
                 {"update_check", {{"enabled", false}}}};
    write_settings(settings_);
    BuiltConnectors built;
    built.connectors.push_back(std::make_shared<NamedConnector>("drive"));
    built.failures = {{"gmail", "no_org_config"}, {"slack", "not_authenticated"}};
    host_.set_connectors(built.connectors);
    controller_ = build_settings_controller(config_path_, host_, built);
    web_ = maybe_start_web_server(settings_, host_, /*unattended_sessions_enabled=*/true, json::object(),
                                  config_path_, controller_);
    auto loop = web_.server->wait_until_ready();
    ASSERT_TRUE(loop.has_value());
    loop_ = *loop;
  }

  // As run_app's stop does: the server first, then the controller.
  void stop() {
    web_ = StartedWebServer();
    controller_.reset();
    web::set_main_dispatcher({});
  }

  // Settings files are YAML; JSON is YAML too.
  void write_settings(const ordered_json& settings) { testing::write_file(config_path_, settings.dump()); }

  // Runs `fn` on the web server's loop, where the controller's state lives.
  template <class Fn>
  auto on_loop(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(loop_, [&task] { task(); });
    return result.get();
  }

  unsigned short port() const { return web_.server->port(); }

  testing::TempDir audit_dir_;
  std::shared_ptr<AuditLogger> audit_;
  std::filesystem::path config_path_ = home_.path() / "settings.yaml";
  ordered_json settings_;
  ConnectorHost host_;
  std::shared_ptr<web::SettingsController> controller_;
  StartedWebServer web_;
  asio::any_io_executor loop_;
};

// The row whose `field` is `value`.
template <class Json>
const Json& find_row(const Json& rows, const std::string& field, const std::string& value) {
  for (const auto& row : rows) {
    if (row[field] == value) return row;
  }
  static const Json none;
  ADD_FAILURE() << "no row " << value;
  return none;
}
const json& row_of(const json& rows, const std::string& key) { return find_row(rows, "key", key); }
const ordered_json& row_of_name(const ordered_json& rows, const std::string& name) {
  return find_row(rows, "name", name);
}

TEST_F(SettingsWiring, StateStreamSendsTheControllersSnapshotThenEachChangeOnce) {
  start(true);
  EventStream stream(port(), page_session(*web_.server->sessions()));

  const auto first = stream.next("settings");
  ASSERT_TRUE(first.has_value());
  const json expected = on_loop([this] { return web::settings_snapshot_with_icons(*controller_); });
  // Every snapshot is stamped anew; everything else is the controller's.
  const auto unstamped = [](json state) {
    state.erase("revision");
    return state;
  };
  EXPECT_EQ(unstamped(*first), unstamped(expected));
  EXPECT_LT((*first)["revision"].get<std::uint64_t>(), expected["revision"].get<std::uint64_t>());
  // What the start-up built and recorded, with each row's icon.
  EXPECT_EQ(row_of((*first)["connectors"], "drive")["authed"], true);
  EXPECT_EQ(row_of((*first)["connectors"], "gmail")["blocked_by"], "no_org_config");
  EXPECT_EQ(row_of((*first)["connectors"], "slack")["blocked_by"], "not_authenticated");
  for (const auto& row : (*first)["connectors"]) {
    EXPECT_EQ(row["icon_data_uri"], web::icon_data_uri(web::connector_icon_path(row["key"].get<std::string>())))
        << row["key"];
  }
  ASSERT_TRUE(stream.next("approvals").has_value());

  auto pushes = std::make_shared<std::atomic<int>>(0);
  on_loop([this, pushes] {
    controller_->add_change_listener(web::make_change_listener([pushes](const ordered_json&) { ++*pushes; }));
    return 0;
  });

  struct Change {
    std::string name;
    std::function<void()> make;
    std::function<void(const json&)> check;
  };
  const std::vector<Change> changes = {
      {"the rules change on another thread",
       [this] {
         auto changed = settings_;
         changed["web"]["notifications"] = {{"detail", "detailed"}};
         write_settings(changed);
         policy::notify_rules_changed();
       },
       [](const json& state) { EXPECT_EQ(state["general"]["notifications_detail"], "detailed"); }},
      {"an MCP session turns unattended",
       [this] { on_loop([this] { return web_.dispatcher->begin_unattended_session("session-1", "scheduled run"); }); },
       [](const json& state) { EXPECT_TRUE(state["connectors"].is_array()); }},
  };
  int expected_pushes = 0;
  auto revision = expected["revision"].get<std::uint64_t>();
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    const auto pushed = stream.next("settings");
    ASSERT_TRUE(pushed.has_value());
    change.check(*pushed);
    EXPECT_GT((*pushed)["revision"].get<std::uint64_t>(), revision);
    revision = (*pushed)["revision"].get<std::uint64_t>();
    EXPECT_TRUE(row_of((*pushed)["connectors"], "drive")["icon_data_uri"].is_string());
    ++expected_pushes;
    EXPECT_TRUE(eventually([&] { return *pushes >= expected_pushes; }));
  }
  // Each change reached the page once and the listener once.
  EXPECT_FALSE(stream.next("settings", 1500ms).has_value());
  EXPECT_EQ(*pushes, expected_pushes);
}

TEST_F(SettingsWiring, StatusToolAndToolListFollowTheController) {
  start(true);
  const ordered_json status = on_loop([this] { return web_.dispatcher->status("checking setup"); });
  const auto rows = controller_->status_connectors();
  // The page's connectors and Apps Script.
  ASSERT_EQ(status["connectors"].size(), web::ALL_CONNECTORS.size() + 1);
  ASSERT_EQ(rows.size(), web::ALL_CONNECTORS.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto& row = status["connectors"][i];
    EXPECT_EQ(row["name"], rows[i].name);
    EXPECT_EQ(row["authenticated"], rows[i].authenticated);
    EXPECT_EQ(row["blocked_by"], rows[i].blocked_by ? json(*rows[i].blocked_by) : json(nullptr));
  }
  EXPECT_EQ(row_of_name(status["connectors"], "gmail")["blocked_by"], "no_org_config");
  EXPECT_EQ(row_of_name(status["connectors"], "drive")["authenticated"], true);
  EXPECT_EQ(status["setup_complete"], true);

  // A rebuild without any connector builder registered builds nothing: the
  // host, the status tool and the MCP client all learn of it.
  auto broadcasts = std::make_shared<std::atomic<int>>(0);
  on_loop([this, broadcasts] {
    web_.dispatcher->set_tools_changed_broadcaster([broadcasts] { ++*broadcasts; });
    return controller_->refresh_connectors();
  });
  ASSERT_TRUE(eventually([&] { return *broadcasts == 1; }));
  EXPECT_TRUE(host_.connectors()->empty());
  const ordered_json after = on_loop([this] { return web_.dispatcher->status("checking again"); });
  EXPECT_EQ(after["setup_complete"], false);
  EXPECT_EQ(after["next_step"], "open_corvane_companion");
  EXPECT_FALSE(controller_->any_connector_authenticated());
}

TEST_F(SettingsWiring, SettingsPageAndEventsFollowTheirSwitch) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "web.settings.enabled on" : "web.settings.enabled off");
    testing::LogCapture logs;
    start(enabled);
    const PageSession session = page_session(*web_.server->sessions());

    EXPECT_EQ(logs.contains("Web settings active -- same two ways in (http://localhost:" + std::to_string(port()) +
                            "/settings)"),
              enabled);
    EXPECT_EQ(http_status(port(), "/settings", session), enabled ? 200 : 404);
    EventStream stream(port(), session);
    EXPECT_EQ(stream.next("settings", enabled ? 5s : 1500ms).has_value(), enabled);
    EXPECT_TRUE(stream.next("approvals").has_value());
    stop();
  }
}

using SettingsHooks = testing::InstalledLayout;

TEST_F(SettingsHooks, ReachTheDaemonAndTheRegisteredNameClients) {
  struct FakeClient final : policy::ResourceNameClient {};
  auto slack_client = std::make_shared<FakeClient>();
  register_name_client_source("slack", [slack_client](const std::shared_ptr<Connector>&) { return slack_client; });
  const auto hooks = settings_controller_hooks();

  struct Case {
    std::string connector;
    std::shared_ptr<policy::ResourceNameClient> client;
  };
  for (const auto& c : std::vector<Case>{{"slack", slack_client}, {"drive", nullptr}}) {
    SCOPED_TRACE(c.connector);
    EXPECT_EQ(hooks.name_client_for(std::make_shared<NamedConnector>(c.connector)), c.client);
  }
  clear_name_client_sources();
  EXPECT_EQ(hooks.name_client_for(std::make_shared<NamedConnector>("slack")), nullptr);

  // The daemon's own build: with nothing registered, every enabled
  // connector is missing for a reason and a switched-off one is not listed.
  const auto build = hooks.build_connectors({{"connectors", {{"drive", {{"enabled", false}}}}}}, json::object());
  EXPECT_TRUE(build.connectors.empty());
  EXPECT_EQ(build.failures.at("gmail"), "no_org_config");
  EXPECT_FALSE(build.failures.contains("drive"));
  EXPECT_TRUE(hooks.google_sign_in != nullptr);
}

TEST(UpdateCheckTimer, TicksAtOnceThenEveryIntervalOnItsOwnThread) {
  std::atomic<int> ticks{0};
  std::promise<std::string> first_thread;
  {
    UpdateCheckTimer timer(
        [&] {
          if (ticks++ == 0) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            first_thread.set_value(name);
            // A failing check must not end the timer.
            throw std::runtime_error("the release service is down");
          }
        },
        20ms);
    EXPECT_EQ(first_thread.get_future().get(), "update-check-ti");
    EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
    timer.stop();
  }
  const int stopped_at = ticks;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ticks, stopped_at);
}

TEST(UpdateCheckTimer, StopWakesTheLongWaitAtOnce) {
  std::atomic<int> ticks{0};
  UpdateCheckTimer timer([&] { ++ticks; });  // the daemon's interval of six hours
  ASSERT_TRUE(eventually([&] { return ticks == 1; }));
  const auto stopping = std::chrono::steady_clock::now();
  timer.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  EXPECT_EQ(ticks, 1);
  timer.stop();  // a second stop is harmless
}

}  // namespace
}  // namespace corvane::daemon
