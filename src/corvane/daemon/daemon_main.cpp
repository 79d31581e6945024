// corvane-app's main and its composition root. main runs the start-up gates
// in a fixed order (identity before settings, settings before logging,
// logging before anything that can fail in a way worth a log line); run_app
// builds the long-lived objects, serves until the shutdown signal and tears
// down in reverse.
//
// Signals: SIGINT and SIGTERM are blocked in every thread (the mask is set
// before run_app starts any) and taken by one sigwait thread, which only
// sets the shutdown signal; nothing runs inside a signal handler.
#include "corvane/daemon/daemon_main.hpp"

#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "corvane/audit/audit_forwarder.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/call/cancel_token.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/daemon/command_line.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/daemon_paths.hpp"
#include "corvane/daemon/daemon_secrets.hpp"
#include "corvane/daemon/instance_lock.hpp"
#include "corvane/daemon/local_web_start.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/daemon/settings_file.hpp"
#include "corvane/daemon/settings_keys.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/daemon/startup_records.hpp"
#include "corvane/daemon/start_deadline.hpp"
#include "corvane/daemon/std_streams.hpp"
#include "corvane/daemon/stop_sequence.hpp"
#include "corvane/daemon/telegram_builders.hpp"
#include "corvane/errors.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/org/org_mode.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/platform/windows_service.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/policy/scopes.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/settings/settings_values.hpp"
#include "corvane/control/control_channel_clients.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "corvane/web/web_server.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr auto LOOP_READY_TIMEOUT = std::chrono::seconds(5);
// The log file's last lines: waited for this long at most, since the file
// may be on a mount that stopped answering.
constexpr std::chrono::seconds LOG_DRAIN_AT_EXIT{2};
// Longer than a stop takes (stop_sequence.hpp), so a restart takes over.
constexpr auto STOPPING_INSTANCE_WAIT = std::chrono::seconds(20);
constexpr auto STOPPING_INSTANCE_POLL = std::chrono::milliseconds(100);
// How often a renewed sign-in that a full disk refused is tried again.
constexpr auto UNSAVED_TOKEN_RETRY_INTERVAL = std::chrono::seconds(5);

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.daemon"); }

// tls.extra_ca_file: a CA every outgoing HTTPS client trusts besides the
// system's store (the loopback services of whole-daemon tests).
void trust_extra_ca_file(const ordered_json& config) {
  const auto& tls = settings_section(config, "tls", "tls");
  const std::string file = setting_text(tls, "extra_ca_file", "", "tls.extra_ca_file");
  set_default_extra_ca_file(file.empty() ? std::nullopt : std::optional<std::filesystem::path>(file));
}

// The shutdown signal: set once, never cleared.
struct ShutdownSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  int signal_number = 0;  // the signal that set it, 0 for request_shutdown
  std::string cause;      // what request_shutdown_for was told
};

ShutdownSignal& shutdown_signal() {
  static ShutdownSignal s;
  return s;
}

void set_shutdown(int signal_number, std::string cause = {}) {
  auto& s = shutdown_signal();
  {
    std::lock_guard lock(s.mutex);
    if (!s.set) {
      s.signal_number = signal_number;
      s.cause = std::move(cause);
    }
    s.set = true;
  }
  s.changed.notify_all();
}

// Blocks until the shutdown signal is set; returns the log line saying why.
std::string wait_for_shutdown() {
  auto& s = shutdown_signal();
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&s] { return s.set; });
  if (s.signal_number == SIGINT) return "Interrupted; shutting down";
  if (s.signal_number == SIGTERM) return "Terminated (SIGTERM); shutting down";
  if (!s.cause.empty()) return s.cause + "; shutting down";
  return "Asked to stop; shutting down";
}

// Turns SIGINT and SIGTERM into the shutdown signal on a thread of its own.
// The mask stays blocked afterwards: a signal arriving during the stop
// sequence must not kill the process half-way through it.
class SignalWatcher {
 public:
  SignalWatcher() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  ~SignalWatcher() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void run() {
    pthread_setname_np(pthread_self(), "signal-watch");
    for (;;) {
      int received = 0;
      if (sigwait(&set_, &received) != 0) continue;
      if (stopping_) return;
      set_shutdown(received);
    }
  }

  sigset_t set_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

fs::path default_config_path() { return authority_root(data_root()) / "config" / "settings.yaml"; }

// Org mode with forwarding enabled sends a copy of every entry to the
// organisation's collector. A broken section stops the start like any other
// broken bundle value; a sender that cannot be built only costs the copy,
// since the local log stays the record.
std::shared_ptr<AuditEntryForwarder> start_audit_forwarding(const nlohmann::json& org_config, bool org_mode) {
  if (!org_mode) return nullptr;
  const auto config = AuditForwardingConfig::from_org_config(org_config);
  if (!config.enabled()) return nullptr;
  try {
    auto forwarder = std::make_shared<AuditForwarder>(build_sender(config));
    log()->info("Audit-log forwarding enabled ({})", config.kind());
    return forwarder;
  } catch (const std::exception& e) {
    log()->error("Could not start audit-log forwarding -- continuing without it: {}", e.what());
    return nullptr;
  }
}

bool unattended_sessions_enabled(const nlohmann::json& org_config) {
  const ordered_json bundle = org_config;
  const auto& section = settings_section(bundle, "unattended_sessions", "unattended_sessions");
  return setting_truth(section, "enabled", false, "unattended_sessions.enabled");
}

// Only a separated install refuses an unconfirmed session's approvals; on
// any other the fallback link approves like a confirmed one, and saying
// otherwise sends the person after a companion they do not need.
std::string fallback_link_notice(bool separated) {
  if (separated) {
    const std::string companion =
        is_bundled() ? std::string("Corvane's companion app")
                     : "Corvane's companion (`" + program_command("corvane-companion") + " --serve`)";
    return "Printing a view-only link instead: it will show you what is waiting, but approving from it will be "
           "refused. Start " + companion + " and run this again for one that can approve.\n";
  }
  return "Printing an unconfirmed link instead: it will show you what is waiting, and since this install is not "
         "privilege-separated, approving from it works too.\n";
}

// The running daemon's own answer decides, whatever settings file this
// process would have read.
std::string settings_way(const std::string& base_url) {
  if (web::settings_page_served(base_url).value_or(true)) {
    return "Settings is one click away in the page's own navigation.";
  }
  return settings_page_off_advice(daemon_command(), web::default_settings_file().string() +
                                                        " (unless Corvane was started with --config)");
}

// A folder Corvane could not create, worded for the person rather than as
// the library's "filesystem error: cannot create directories: …". Any other
// failure on a file keeps its own text, which names the file.
std::string folder_failure(const fs::filesystem_error& e) {
  const fs::path folder = e.path1();
  if (folder.empty() || std::string_view(e.what()).find("create director") == std::string_view::npos) return e.what();
  fs::path existing = folder.parent_path();
  std::error_code ec;
  while (!existing.empty() && existing != existing.root_path() && !fs::exists(existing, ec)) {
    existing = existing.parent_path();
  }
  std::string reason = e.code().message();
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  const bool refused = e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted ||
                       e.code() == std::errc::read_only_file_system;
  return "Corvane needs the folder " + folder.string() +
         " for its settings, sign-ins and logs, and could not create or use it (" + reason + "). " +
         (refused ? "Make " + existing.string() + " writable for this user" : "Check " + existing.string()) +
         ", or start Corvane with a HOME it can write to.";
}

// Log lines of the start's first steps, before the settings file names the
// log file, go to standard error alone.
class StandardErrorLog {
 public:
  StandardErrorLog() : sink_(std::make_shared<spdlog::sinks::stderr_sink_mt>()) { add_log_sink(sink_); }
  ~StandardErrorLog() { remove_log_sink(sink_); }
  StandardErrorLog(const StandardErrorLog&) = delete;
  StandardErrorLog& operator=(const StandardErrorLog&) = delete;

 private:
  spdlog::sink_ptr sink_;
};

void keep_from_tracers() {
#if defined(__linux__)
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

// A key no setting reads keeps its setting at the default without a word;
// each is named, in the log and on standard error, with its nearest match.
void warn_of_unknown_settings(const ordered_json& config, const std::string& config_path) {
  for (const auto& unknown : unknown_settings(config)) {
    log()->warn("The settings file {} holds {}, which no setting reads, so it is ignored. Did you mean {}?",
                resolve_path(config_path).string(), unknown.key, unknown.nearest);
  }
}

// A settings value the start cannot use, with the file to mend it in.
std::string settings_refusal(const SettingsValueError& e, const std::string& config_path) {
  std::string path;
  try {
    path = resolve_path(config_path).string();
  } catch (const std::exception&) {
    path = config_path;
  }
  return std::string(e.what()) + " Mend it in " + path + ", then start Corvane again.";
}

// The tidying walks the whole data directory: a folder in it that does not
// answer (a mount of its own that stopped answering) would hold the walk,
// and the start, for good. Given up on at the stall limit, the start goes
// on untidied; the walk ends on its own whenever the folder answers.
void remove_files_of_interrupted_writes() {
  const fs::path root = data_root();
  try {
    const auto removed = within_data_file_stall_limit("data directory", root.string(),
                                                      [root] { return remove_orphaned_temporaries(root); });
    for (const auto& orphan : removed) log()->info("Removed {}, left by an interrupted write", orphan.string());
  } catch (const DataFileStalledError& stalled) {
    log()->warn("Could not look for the files interrupted writes left behind: {}", stalled.what());
  }
}

int report_fatal(const std::string& text) {
  log()->error("Fatal error: {}", text);
  std::cerr << "Fatal error: " << text << "\n";
  return 1;
}

}  // namespace

void request_shutdown() { set_shutdown(0); }
void request_shutdown_for(std::string cause) { set_shutdown(0, std::move(cause)); }

int run_print_sign_in_link() { return run_print_sign_in_link(std::cout, std::cerr); }

// Runs before logging is set up, so everything it has to say is printed.
// Only the link goes to `out`, so a script can take it as the one line there.
int run_print_sign_in_link(std::ostream& out, std::ostream& err) {
  try {
    const auto base_url = web::read_base_url();
    if (!base_url) {
      err << "Corvane does not appear to be running in local mode -- there is no sign-in link to mint. "
             "(Organization mode signs in through its own /login page instead.)\n";
      return 1;
    }
    std::string code;
    try {
      code = web::mint_console_bootstrap_code();
    } catch (const web::ControlChannelError& e) {
      err << "This link was not confirmed: " << e.what() << "\n";
      try {
        code = web::mint_bootstrap_code();
      } catch (const std::exception& fallback) {
        err << "Could not mint a sign-in link at all: " << fallback.what() << "\n";
        return 1;
      }
      err << fallback_link_notice(is_enabled());
    } catch (const std::exception& e) {
      // Nothing answered at the channel's address, or it could not be resolved.
      err << "Could not reach Corvane's control channel: " << e.what() << "\n";
      return 1;
    }
    out << *base_url << "/approvals?bootstrap=" << code << "\n";
    out.flush();
    err << "Open this on this machine within ten minutes -- it is consumed by the first visit, successful or "
           "not. "
        << settings_way(*base_url) << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << "Fatal error: " << e.what() << "\n";
    return 1;
  }
}

namespace {

int start(const CommandLine& command, StartDeadline& deadline);

// A start held by its data directory: said once, on standard error and in
// the log, and the process ends. The start's thread stays in the kernel;
// nothing waits for it. `consequence` ends the sentence.
[[noreturn]] void end_stalled_start(const StartDeadline& deadline,
                                    std::string_view consequence = "Corvane cannot start") {
  const auto seconds = (deadline.limit().count() + 999) / 1000;
  const std::string text = fmt::format(
      "Fatal error: Corvane's data directory {} gave nothing for {} seconds (a disk or network share that stopped "
      "answering), so {}.",
      deadline.directory().string(), seconds, consequence);
  std::cerr << text << std::endl;
  log_to_file_only(text, spdlog::level::err);
  // The log file may be on that very disk: a short wait at most.
  (void)drain_log_file(std::chrono::seconds(1));
  std::_Exit(1);
}

// The daemon starts, serves and stops on a thread of its own while the
// process's main thread only waits for it. A file call that a mount which
// stopped answering holds cannot be interrupted, not even by the end of the
// process; a main thread held so would keep the process from ending, while
// any other thread is left behind by it. The main thread so stays free to
// end a start that its data directory holds.
int run_off_the_main_thread(const CommandLine& command) {
  // Blocked here: the stop signals must reach the daemon's watcher, never
  // end this thread's process by their default action.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  StartDeadline deadline(local_file_stall_limit());
  int status = 1;
  std::exception_ptr failure;
  std::thread daemon([&] {
    pthread_setname_np(pthread_self(), "daemon-main");
    // Until run_app's watcher takes them, the stop signals end the start by
    // their default action, as on any program that has not started yet.
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    try {
      status = start(command, deadline);
    } catch (...) {
      failure = std::current_exception();
    }
    deadline.finished();
  });
  if (!deadline.wait()) end_stalled_start(deadline);
  daemon.join();
  if (failure) std::rethrow_exception(failure);
  return status;
}

// The link request reads the discovery files and reaches the control
// channel, all under the data directory: on a mount that stopped answering
// it runs on in the kernel, and the main thread gives up at the stall
// limit, as a start does, instead of being held there itself.
int print_sign_in_link_off_the_main_thread() {
  StartDeadline deadline(local_file_stall_limit());
  int status = 1;
  std::thread request([&] {
    pthread_setname_np(pthread_self(), "sign-in-link");
    try {
      deadline.watch(data_dir_path());
      status = run_print_sign_in_link();
    } catch (const std::exception& e) {
      std::cerr << "Configuration error: " << e.what() << "\n";
    }
    deadline.finished();
  });
  if (!deadline.wait()) end_stalled_start(deadline, "no sign-in link could be minted");
  request.join();
  return status;
}

}  // namespace

int main(const std::vector<std::string>& args) {
  // Whatever ends the program, the log file gets its last lines (a
  // refusal's among them), waited for a moment at most.
  struct DrainLogAtExit {
    ~DrainLogAtExit() { (void)drain_log_file(LOG_DRAIN_AT_EXIT); }
  } drain_at_exit;
  ensure_std_streams();
  auto parsed = parse_command_line(args, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& command = std::get<CommandLine>(parsed);
  // Inside the service the daemon starts over with no arguments, so the
  // default settings path applies; a service stop is an ordinary shutdown.
  if (command.windows_service) return platform::run_service([] { return main({}); }, request_shutdown);
  if (command.print_sign_in_link) return print_sign_in_link_off_the_main_thread();

  return run_off_the_main_thread(command);
}

int run_app(ordered_json config, const std::string& config_path, const std::function<void()>& started) {
  SignalWatcher signals;  // first: every thread started below inherits the mask
  // Set at the stop; declared before everything the stop tears down, so it
  // also watches their destruction.
  std::optional<StopDeadline> stop_deadline;

  InstanceLock lock(data_root() / LOCK_FILE_NAME);
  if (!lock.acquire()) {
    if (!InstanceLock::holder_is_stopping(lock.path())) {
      log()->info("Another instance is already running; exiting.");
      std::cerr << "Corvane daemon is already running.\n";
      return 0;
    }
    // A stop ends within its own deadline: this start takes over after it.
    log()->info("Another instance is still stopping; waiting for it to end.");
    std::cerr << "Corvane is still stopping; this start waits for it to end.\n";
    const auto until = std::chrono::steady_clock::now() + STOPPING_INSTANCE_WAIT;
    while (!lock.acquire()) {
      if (std::chrono::steady_clock::now() >= until) {
        log()->error("Another instance was still stopping after {} seconds; exiting.", STOPPING_INSTANCE_WAIT.count());
        std::cerr << "Corvane is still stopping. Start it again once it has ended.\n";
        return 1;
      }
      std::this_thread::sleep_for(STOPPING_INSTANCE_POLL);
    }
  }

  // Only now: a temporary file of a daemon still running is its own.
  remove_files_of_interrupted_writes();

  const fs::path resolved = resolve_path(config_path);
  set_settings_file_for_texts(resolved);
  policy::init_config_path(resolved);
  config = migrate_settings_to_policy_v2(std::move(config), resolved);
  policy::set_policy_v2_store_rules(policy::compile_rules_from_config(config));
  warn_unheld_rules(*policy::get_policy_v2_store_rules(), resolved);
  warn_unusable_rule_entries(config, resolved);
  init_pii_detection(read_pii_detection_settings(config));

  const nlohmann::json org_config = load_org_config();
  const bool org = resolve_mode(org_config) == "org";
  // Before any connector runs: an uninitialised principal then reads "block".
  if (org) set_privacy_mode_org(true);
  // Its folders may be mounts of their own that stopped answering.
  within_data_file_stall_limit("folders in", data_root().string(), [org] { check_storage_permissions(org); });
  init_privacy_filter(config, org);
  for (const auto& warning : check_consistency_warnings()) log()->warn("{}", warning);

  auto forwarder = start_audit_forwarding(org_config, org);
  auto audit = init_audit_logger(authority_root(data_root(), /*migrate_audit_log=*/true) / "logs" / "audit",
                                 get_or_create_deployment_id(data_root()),
                                 compute_security_config_hash(nlohmann::json(config)), forwarder);
  std::jthread pending_export = start_pending_audit_export(audit);
  const SecretSourceHandle daemon_secrets = watch_daemon_secrets();
  log_org_config_bundle_hash(org_config);

  BuiltConnectors built = build_connectors(config, org_config);
  if (built.connectors.empty()) log()->warn("No connectors could be initialized; daemon still starting.");
  const bool unattended = unattended_sessions_enabled(org_config);
  ConnectorHost host(built.connectors);
  // The resolved path: a relative --config names a file under the data
  // root, not under whatever directory the daemon was started from.
  auto controller = build_settings_controller(resolved, host, built);

  StartedWebServer web = maybe_start_web_server(config, host, unattended, org_config, resolved, controller);
  std::optional<boost::asio::any_io_executor> loop;
  if (web.server && !org) loop = web.server->wait_until_ready(LOOP_READY_TIMEOUT);
  log()->info("Startup complete");
  if (started) started();
  if (loop) {
    warm_connector_caches(built.connectors, *loop);
  } else if (web.server && !org) {
    log()->warn("Web server event loop not ready in time; skipping background cache warm");
  }

  // The controller's work runs on its own thread.
  UpdateCheckTimer update_timer(
      [controller] { web::call_on_main([controller] { controller->on_update_check_timer(); }); });
  // A renewed sign-in a full disk refused is written as soon as there is room.
  UpdateCheckTimer token_retry([] { connectors::save_unsaved_tokens(); }, UNSAVED_TOKEN_RETRY_INTERVAL,
                               "token-retry");

  log()->info("{}", wait_for_shutdown());
  stop_deadline.emplace(STOP_DEADLINE);
  lock.mark_stopping();
  pending_export.request_stop();  // ends with the server's own stop, not after it
  const bool calls_ended = stop_serving(web, update_timer);
  if (pending_export.joinable()) pending_export.join();
  token_retry.stop();
  // The last chance: no call refreshes any more. Its writes wait on their
  // files under the stall limit, not cut short by this stop.
  const std::size_t unsaved = [] {
    stop_tidying_scope tidying;
    return connectors::save_unsaved_tokens();
  }();
  if (unsaved > 0) {
    log()->error("{} renewed sign-in(s) could not be saved before Corvane stopped, so they are lost; sign in again "
                 "with Authenticate\u2026 in Settings (the warnings above name each file and why).",
                 unsaved);
  }
  // Every person's logger, not only the local one: each keeps its own chain.
  close_audit_loggers();
  lock.release();
  if (!calls_ended) {
    // A thread still blocked in the system (a read on a hung mount) uses
    // what the teardown below would destroy; every call is answered and
    // the audit closed, so the process ends without it.
    log()->warn("Some calls' threads were still blocked when the daemon stopped; ending without them.");
    (void)drain_log_file(LOG_DRAIN_AT_EXIT);
    spdlog::shutdown();
    std::_Exit(0);
  }
  (void)drain_log_file(LOG_DRAIN_AT_EXIT);
  return 0;
}

namespace {

// Everything from the separation gates on, on the daemon's own thread:
// `deadline` learns the data directory as soon as it is known, before
// anything touches it, and when the start finished.
int start(const CommandLine& command, StartDeadline& deadline) {
  // Before logging is set up, refusals are printed only. Nothing may be
  // created or re-tightened before the layout check: a refused start leaves
  // no settings file or log behind, and a loosened folder is reported
  // rather than quietly repaired.
  try {
    check_runtime_identity();
    if (!is_enabled() && !command.first_sign_in_flag()) {
      StandardErrorLog early;  // the enforcement's reasons, with no log file yet
      enforce_separation();
      // An enable that just succeeded made this a separated install: the
      // same gates as on any separated start.
      if (is_enabled()) check_runtime_identity();
    }
    // Where the data lives is settled now; nothing has touched it yet.
    deadline.watch(data_dir_path());
    if (is_enabled()) {
      // Other programs of the service account aside, nobody may trace this
      // process or read its memory.
      keep_from_tracers();
      check_separated_layout();
    }
  } catch (const std::exception& e) {
    std::cerr << "Configuration error: " << e.what() << "\n";
    return 1;
  }
  // From here on the data root stays what the gates left it; taking it
  // creates the folder, whose failure is a refusal like the settings'.
  std::optional<DataRootPin> data_root_pin;
  std::string config_path;
  ordered_json config;
  try {
    data_root_pin.emplace();
    config_path = command.config ? *command.config : default_config_path().string();
    config = load_config(config_path);
    check_web_numbers(config);
  } catch (const SettingsValueError& e) {
    std::cerr << "Configuration error: " << settings_refusal(e, config_path) << "\n";
    return 1;
  } catch (const fs::filesystem_error& e) {
    std::cerr << "Configuration error: " << folder_failure(e) << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Configuration error: " << e.what() << "\n";
    return 1;
  }
  try {
    setup_logging(config);
    warn_of_unknown_settings(config, config_path);
    configure_telegram(config);
    trust_extra_ca_file(config);
  } catch (const fs::filesystem_error& e) {
    std::cerr << "Fatal error: " << folder_failure(e) << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Fatal error: " << e.what() << "\n";
    return 1;
  }

  try {
    if (auto flag = command.first_sign_in_flag()) {
      const nlohmann::json org_config = load_org_config();
      return run_sign_in(*flag, org_config, std::cerr, settings_page_served(config, org_config));
    }
    if (auto notice = dev_unseparated_notice()) log()->warn("{}", *notice);
    return run_app(std::move(config), config_path, [&deadline] { deadline.finished(); });
  } catch (const UnreadableKeptFileError& e) {
    // A file the daemon keeps that it could not read: the administrator's to mend.
    log()->error("Configuration error: {}", e.what());
    std::cerr << "Configuration error: " << e.what() << "\n";
    return 1;
  } catch (const SettingsValueError& e) {
    const std::string text = settings_refusal(e, config_path);
    log()->error("Configuration error: {}", text);
    std::cerr << "Configuration error: " << text << "\n";
    return 1;
  } catch (const fs::filesystem_error& e) {
    return report_fatal(folder_failure(e));
  } catch (const std::exception& e) {
    return report_fatal(e.what());
  } catch (...) {
    return report_fatal("an unknown failure ended the start-up");
  }
}

}  // namespace

}  // namespace corvane::daemon
